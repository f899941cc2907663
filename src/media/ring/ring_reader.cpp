// Readers: the next video or audio frame of a reader slot, starting at an
// I-frame, skipping ahead when late, and the wait for a given frame.
#include "media/ring/ring_buffer_internal.h"

#include <algorithm>

using namespace ring;

namespace
{

Ring_Buffer_Node_S* handed(INT_T channel, INT_T user, Ring_Buffer_Node_S* view)
{
    if (trace_on()) {
        PR_TRACE("channel:%d user:%d node index %d, seqNo %d, timestamp %lld", channel, user,
                 static_cast<int>(view->index), static_cast<int>(view->seqNo),
                 static_cast<long long>(view->timestamp));
    }
    return view;
}

// Common entry of the readers: checks, a set-up channel, a usable slot.
Ring_Buffer_User_S* reader_entry(INT_T channel, INT_T lo, INT_T hi, INT_T user, Ring_Buffer_S*& ch)
{
    if (!channel_in_range(channel, lo, hi) || !user_in_range(user)) {
        return nullptr;
    }
    ch = inited_channel(channel, true);
    return ch == nullptr ? nullptr : user_begin(*ch, user);
}

Ring_Buffer_Node_S* take_started(Ring_Buffer_S& ch, INT_T channel, INT_T user, Ring_Buffer_User_S& u,
                                 const NodeSnap& s, bool logIt)
{
    u.status = E_SEND_NORMAL;
    if (logIt) {
        PR_INFO("user %d get latest I frame success, node %d seqNo %d channel %d", user,
                static_cast<int>(s.index), static_cast<int>(s.seqNo), channel);
    }
    return take_node(ch, channel, u, s);
}

// A late video reader moves to the first I-frame at or after the head.
// Reading the newest I-frame (not only the head) catches one in a burst.
Ring_Buffer_Node_S* video_skip(Ring_Buffer_S& ch, INT_T channel, INT_T user, Ring_Buffer_User_S& u,
                               bool delivered)
{
    NodeSnap h;
    if (!read_head(ch, h)) {
        return nullptr;
    }
    const uint32_t had = u.seqNo;
    u.nodeIndex = h.index;
    u.seqNo = h.seqNo;
    u.start = h.start;
    for (;;) {
        if (wait_must_end(u)) {
            return nullptr;
        }
        const uint64_t li = ch.latestIframe.load(std::memory_order_acquire);
        NodeSnap s;
        if (head_seq(li) != 0 && seq_diff(head_seq(li), h.seqNo) >= 0 &&
            !(delivered && head_seq(li) == had) && read_node(ch, head_index(li), head_seq(li), s)) {
            PR_DEBUG("user %d skip to latest I frame, node %d seqNo %d channel %d", user,
                     static_cast<int>(s.index), static_cast<int>(s.seqNo), channel);
            return take_node(ch, channel, u, s);
        }
        sleep_ms(5);
    }
}

// The I-frame a new video reader starts at without waiting: one of the last
// 3 * fps - 1 frames behind the head h; false when none is.
bool start_behind(const Ring_Buffer_S& ch, const NodeSnap& h, NodeSnap& out)
{
    const uint32_t back = std::min(3 * ch.fps - 1, ch.nodeNum - 1);
    for (uint32_t k = 1; k <= back; ++k) {
        NodeSnap s;
        if (!read_node(ch, index_back(ch, h.index, k), seq_back(h.seqNo, k), s) ||
            bytes_reused(ch, s.start)) {
            break;
        }
        if (s.type == E_VIDEO_I_FRAME) {
            out = s;
            return true;
        }
    }
    return false;
}

// A new video reader: the head I-frame, else one of the last 3 * fps - 1
// frames, else the next I-frame to come.
Ring_Buffer_Node_S* video_start(Ring_Buffer_S& ch, INT_T channel, INT_T user, Ring_Buffer_User_S& u)
{
    NodeSnap h;
    if (!read_head(ch, h)) {
        return nullptr;
    }
    u.nodeIndex = h.index;
    u.seqNo = h.seqNo;
    u.start = h.start;
    PR_DEBUG("user %d get latest frame node type %d", user, static_cast<int>(h.type));
    if (h.type == E_VIDEO_I_FRAME) {
        return take_started(ch, channel, user, u, h, true);
    }
    if (NodeSnap s; start_behind(ch, h, s)) {
        return take_started(ch, channel, user, u, s, false);
    }
    if (ch.requestIframeCB != nullptr) {
        PR_NOTICE("user %d request I frame from channel %d to speed up", user, channel);
        ch.requestIframeCB(channel);
    }
    for (;;) {
        if (wait_must_end(u)) {
            return nullptr;
        }
        NodeSnap s;
        const int r = step_next(ch, u, s);
        if (r == 0) {
            sleep_ms(10);
            continue;
        }
        if (r < 0) { // lapped while waiting: go on from the head
            if (!read_head(ch, s)) {
                continue;
            }
            u.nodeIndex = s.index;
            u.seqNo = s.seqNo;
            u.start = s.start;
        }
        if (s.type == E_VIDEO_I_FRAME) {
            return take_started(ch, channel, user, u, s, true);
        }
    }
}

// A late audio reader jumps to the newest frame, whatever it is.
Ring_Buffer_Node_S* audio_jump(Ring_Buffer_S& ch, INT_T channel, INT_T user, Ring_Buffer_User_S& u,
                               bool delivered)
{
    NodeSnap h;
    if (!read_head(ch, h) || (delivered && h.seqNo == u.seqNo) ||
        (u.syncFloor != 0 && seq_diff(h.syncSeq, u.syncFloor) < 0)) {
        return nullptr;
    }
    PR_DEBUG("user %d skip to latest audio frame, node %d seqNo %d channel %d", user,
             static_cast<int>(h.index), static_cast<int>(h.seqNo), channel);
    u.syncFloor = 0;
    return take_node(ch, channel, u, h);
}

using SkipFn = Ring_Buffer_Node_S* (*)(Ring_Buffer_S&, INT_T, INT_T, Ring_Buffer_User_S&, bool);

// Reads of a reader that has a position (anchored or running); the same for
// video and audio but for how a late reader catches up.
Ring_Buffer_Node_S* read_on(Ring_Buffer_S& ch, INT_T channel, INT_T user, Ring_Buffer_User_S& u,
                            BOOL_T isRetry, SkipFn skip)
{
    NodeSnap s;
    if (u.status == E_SEND_SYNC) {
        u.status = E_SEND_NORMAL;
        if (!is_delayed(ch, u) && read_node(ch, u.nodeIndex, u.seqNo, s)) {
            return handed(channel, user, take_node(ch, channel, u, s));
        }
        return skip(ch, channel, user, u, false);
    }
    if (is_delayed(ch, u)) {
        return skip(ch, channel, user, u, true);
    }
    if (isRetry) {
        if (read_node(ch, u.nodeIndex, u.seqNo, s) && !bytes_reused(ch, s.start)) {
            return handed(channel, user, take_node(ch, channel, u, s));
        }
        return skip(ch, channel, user, u, false);
    }
    for (;;) {
        const int r = step_next(ch, u, s);
        if (r == 0) {
            return nullptr;
        }
        if (r < 0) {
            return skip(ch, channel, user, u, true);
        }
        // After an audio synchronisation that found no newer audio yet, frames
        // appended before the anchored video are passed over.
        if (u.syncFloor == 0 || seq_diff(s.syncSeq, u.syncFloor) >= 0) {
            u.syncFloor = 0;
            return handed(channel, user, take_node(ch, channel, u, s));
        }
    }
}

} // namespace

Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_video_frame(INT_T channel, INT_T user, BOOL_T isRetry)
{
    Ring_Buffer_S* ch = nullptr;
    Ring_Buffer_User_S* u = reader_entry(channel, 0, E_CHANNEL_VIDEO_MAX - 1, user, ch);
    if (u == nullptr) {
        return nullptr;
    }
    if (head_seq(ch->head.load(std::memory_order_acquire)) == 0) {
        PR_DEBUG("No video data inside ring buffer. GET starts before PUT? channel %d", channel);
        sleep_ms(100);
        return nullptr;
    }
    if (u->status == E_SEND_READY_TO_START) {
        return video_start(*ch, channel, user, *u);
    }
    return read_on(*ch, channel, user, *u, isRetry, video_skip);
}

BOOL_T ravu_ipc_ring_buffer_inited(INT_T channel)
{
    return channel_in_range(channel, 0, kChannelNum - 1) &&
                   ctl().channel[static_cast<size_t>(channel)].inited.load(std::memory_order_acquire)
               ? TRUE
               : FALSE;
}

BOOL_T ravu_ipc_ring_buffer_video_start_ready(INT_T channel)
{
    if (!channel_in_range(channel, 0, E_CHANNEL_VIDEO_MAX - 1)) {
        return FALSE;
    }
    const Ring_Buffer_S* ch = inited_channel(channel, false);
    NodeSnap h;
    NodeSnap s;
    return ch != nullptr && read_head(*ch, h) && (h.type == E_VIDEO_I_FRAME || start_behind(*ch, h, s))
               ? TRUE
               : FALSE;
}

Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_audio_frame(INT_T channel, INT_T user, BOOL_T isRetry)
{
    Ring_Buffer_S* ch = nullptr;
    Ring_Buffer_User_S* u = reader_entry(channel, E_CHANNEL_AUDIO, kChannelNum - 1, user, ch);
    if (u == nullptr) {
        return nullptr;
    }
    NodeSnap h;
    if (!read_head(*ch, h)) {
        PR_DEBUG("No audio data inside channel %d for user %d. GET starts before PUT?", channel, user);
        sleep_ms(100);
        return nullptr;
    }
    if (u->status == E_SEND_READY_TO_START) {
        u->status = E_SEND_NORMAL;
        u->syncFloor = 0;
        return handed(channel, user, take_node(*ch, channel, *u, h));
    }
    return read_on(*ch, channel, user, *u, isRetry, audio_jump);
}

Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_next_target_frame(INT_T channel, INT_T user, UINT_T seqNo,
                                                               MEDIA_FRAME_TYPE_E type)
{
    Ring_Buffer_S* ch = nullptr;
    Ring_Buffer_User_S* u = reader_entry(channel, 0, kChannelNum - 1, user, ch);
    if (u == nullptr) {
        return nullptr;
    }
    PR_DEBUG("user %d get target frame(type %d) in channel %d", user, static_cast<int>(type), channel);
    for (;;) {
        if (wait_must_end(*u)) {
            return nullptr;
        }
        NodeSnap s;
        const int r = step_next(*ch, *u, s);
        if (r == 0) {
            sleep_ms(20);
            continue;
        }
        if (r < 0) { // lapped or never started: go on from the head
            if (!read_head(*ch, s)) {
                sleep_ms(20);
                continue;
            }
            u->nodeIndex = s.index;
            u->seqNo = s.seqNo;
            u->start = s.start;
        }
        if (s.type == static_cast<uint32_t>(type) && seq_diff(s.seqNo, seqNo) > 0) {
            PR_DEBUG("node index %d, seqNo %d", static_cast<int>(s.index), static_cast<int>(s.seqNo));
            return take_node(*ch, channel, *u, s);
        }
    }
}
