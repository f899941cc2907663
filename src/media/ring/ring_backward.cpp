// Backwards searches for pre-record, anchoring readers, and starting audio
// right after an anchored video frame.
#include "media/ring/ring_buffer_internal.h"

#include <algorithm>

using namespace ring;

namespace
{

// Frames stamped more than 10000 s away from now came before a clock jump.
bool too_old(const NodeSnap& s, uint64_t nowSec)
{
    // Timestamps are milliseconds; the distance counts both ways, so frames stamped ahead of the
    // clock also count as too old. With now at 50000 s, a frame at 39000 s differs by 11000 and is
    // rejected.
    const uint64_t sec = s.timestamp / 1000;
    return (sec > nowSec ? sec - nowSec : nowSec - sec) > 10000;
}

// Succeeds only when read_node accepts the node k places behind the given snapshot with its
// expected sequence, and bytes_reused reports that its start has not yet been overwritten by newer
// writes.
bool read_back(const Ring_Buffer_S& ch, const NodeSnap& h, uint32_t k, NodeSnap& out)
{
    return read_node(ch, index_back(ch, h.index, k), seq_back(h.seqNo, k), out) &&
           !bytes_reused(ch, out.start);
}

// A frameNum is rejected only when backward_limit reports a positive limit and frameNum exceeds
// it. With no positive limit, every value passes and the walks clamp it later.
bool frame_num_allowed(const Ring_Buffer_S& ch, UINT_T frameNum, const char* fmt)
{
    bool limited = false;
    const uint32_t limit = backward_limit(ch, limited);
    if (limited && frameNum > limit) {
        PR_ERR(fmt, static_cast<int>(frameNum), static_cast<int>(limit));
        return false;
    }
    return true;
}

void log_backwards(const NodeSnap& s, const NodeSnap& h)
{
    PR_DEBUG("backwards to node index %d, current head %d, timestamp %lld", static_cast<int>(s.index),
             static_cast<int>(h.index), static_cast<long long>(s.timestamp));
}

// The first I-frame at least frameNum frames before the head, or the oldest
// one passed when the walk ends earlier.
bool find_video(const Ring_Buffer_S& ch, INT_T channel, UINT_T frameNum, NodeSnap& out)
{
    NodeSnap h;
    if (!read_head(ch, h)) {
        PR_DEBUG("No video data inside ring buffer. GET starts before PUT? channel %d", channel);
        // Pauses 100 ms so callers that retry in a loop before the first write do not spin.
        sleep_ms(100);
        return false;
    }
    if (!frame_num_allowed(ch, frameNum, "backward frame num too big %d > %d max")) {
        return false;
    }
    bool limited = false;
    const uint32_t limit = backward_limit(ch, limited);
    const uint64_t nowSec = now_ms() / 1000;
    bool found = false;
    // The head itself (k = 0) is never a candidate. Each I-frame met replaces out, and the walk
    // stops at the first one at least frameNum back. For example, with frameNum 30 and I-frames 10
    // and 40 back, out ends at 40. If the walk breaks at 35, out stays at 10.
    for (uint32_t k = 1; k <= limit; ++k) {
        NodeSnap s;
        if (!read_back(ch, h, k, s)) {
            break;
        }
        if (too_old(s, nowSec)) {
            PR_WARN("Channel:%d, The timestamp is too old. Break", channel);
            break;
        }
        if (s.type == E_VIDEO_I_FRAME) {
            out = s;
            found = true;
            if (k >= frameNum) {
                break;
            }
        }
    }
    if (!found) {
        PR_WARN("cannot find suitable node to backward");
        return false;
    }
    log_backwards(out, h);
    return true;
}

// The audio frame frameNum frames before the head (the first frame when fewer exist).
bool find_audio(const Ring_Buffer_S& ch, INT_T channel, UINT_T frameNum, NodeSnap& out)
{
    NodeSnap h;
    if (!read_head(ch, h)) {
        PR_DEBUG("No audio data inside channel %d. GET starts before PUT?", channel);
        sleep_ms(100);
        return false;
    }
    if (!frame_num_allowed(ch, frameNum, "backwards frame num too big %d > %d max")) {
        return false;
    }
    // Fewer frames exist than asked for, so the walk is capped at h.seqNo - 1 frames back.
    if (frameNum >= h.seqNo) {
        PR_INFO("This is a quick-start user of channel %d", channel);
        frameNum = h.seqNo - 1;
    }
    // Also capped at nodeNum - 1, the older cells the ring holds besides the head. At 15 fps over
    // 10 s (150 nodes), a request for 200 becomes 149.
    frameNum = std::min<UINT_T>(frameNum, ch.nodeNum - 1);
    out = h;
    // Where the pool has already lapped that node, the oldest frame still whole.
    for (uint32_t k = frameNum; k > 0; --k) {
        if (read_back(ch, h, k, out)) {
            break;
        }
        out = h;
    }
    // The age check applies to the chosen frame only; the head is returned even when it is itself
    // old.
    if (too_old(out, now_ms() / 1000)) {
        PR_WARN("Channel:%d, The timestamp is too old, set to headIndex.", channel);
        out = h;
    }
    log_backwards(out, h);
    return true;
}

// Finds into a per-thread node for callers without a reader slot.
Ring_Buffer_Node_S* find_for_caller(INT_T channel, INT_T lo, INT_T hi, UINT_T frameNum,
                                    bool (*find)(const Ring_Buffer_S&, INT_T, UINT_T, NodeSnap&))
{
    // Each thread has its own view. The returned pointer stays valid until that thread's next
    // call, which overwrites it.
    thread_local Ring_Buffer_Node_S t_view;
    if (!channel_in_range(channel, lo, hi)) {
        return nullptr;
    }
    const Ring_Buffer_S* ch = inited_channel(channel, true);
    NodeSnap s;
    if (ch == nullptr || !find(*ch, channel, frameNum, s)) {
        return nullptr;
    }
    fill_view(*ch, channel, s, t_view);
    return &t_view;
}

// Claims the reader slot through user_begin, which yields nullptr after a global stop or a stop
// request on the slot. On success the slot is set to normal sending with no sync floor, and
// take_node positions it at the found frame.
Ring_Buffer_Node_S* get_pre(INT_T channel, INT_T lo, INT_T hi, INT_T user, UINT_T frameNum,
                            bool (*find)(const Ring_Buffer_S&, INT_T, UINT_T, NodeSnap&),
                            const char* failText)
{
    if (!channel_in_range(channel, lo, hi) || !user_in_range(user)) {
        return nullptr;
    }
    Ring_Buffer_S* ch = inited_channel(channel, true);
    Ring_Buffer_User_S* u = ch == nullptr ? nullptr : user_begin(*ch, user);
    if (u == nullptr) {
        return nullptr;
    }
    NodeSnap s;
    if (!find(*ch, channel, frameNum, s)) {
        PR_ERR("%s", failText);
        return nullptr;
    }
    u->status = E_SEND_NORMAL;
    u->syncFloor = 0;
    return take_node(*ch, channel, *u, s);
}

// Every repositioning clears syncFloor. sync_audio_channel sets it again afterwards where it needs
// one.
void set_reader(Ring_Buffer_User_S& u, uint32_t index, uint32_t seqNo, uint64_t start,
                Buffer_User_Status_E status)
{
    u.nodeIndex = index;
    u.seqNo = seqNo;
    u.start = start;
    u.status = status;
    u.syncFloor = 0;
}

} // namespace

Ring_Buffer_Node_S* ravu_ipc_ring_buffer_find_pre_video_by_frame(INT_T channel, UINT_T frameNum)
{
    return find_for_caller(channel, 0, E_CHANNEL_VIDEO_MAX - 1, frameNum, find_video);
}

UINT_T ravu_ipc_ring_buffer_newest_video_iframe(INT_T channel)
{
    if (!channel_in_range(channel, 0, E_CHANNEL_VIDEO_MAX - 1)) {
        return 0;
    }
    const Ring_Buffer_S* ch = inited_channel(channel, false);
    NodeSnap h;
    if (ch == nullptr || !read_head(*ch, h)) {
        return 0;
    }
    if (h.type == E_VIDEO_I_FRAME) {
        return h.seqNo; // the walk below starts at the frame before the newest
    }
    NodeSnap s;
    // With frameNum 1, find_video stops at the first I-frame behind the head.
    return find_video(*ch, channel, 1, s) ? s.seqNo : 0;
}

Ring_Buffer_Node_S* ravu_ipc_ring_buffer_find_pre_audio_by_frame(INT_T channel, UINT_T frameNum)
{
    return find_for_caller(channel, E_CHANNEL_AUDIO, kChannelNum - 1, frameNum, find_audio);
}

Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_pre_video_frame(INT_T channel, INT_T user, UINT_T frameNum)
{
    return get_pre(channel, 0, E_CHANNEL_VIDEO_MAX - 1, user, frameNum, find_video,
                   "anchor pre recode video frame fail");
}

Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_pre_audio_frame(INT_T channel, INT_T user, UINT_T frameNum)
{
    return get_pre(channel, E_CHANNEL_AUDIO, kChannelNum - 1, user, frameNum, find_audio,
                   "anchor pre recode audio frame fail");
}

// Video channels anchor on an I-frame. Other channels must lie in the audio range and anchor on an
// audio frame. A video anchor also publishes its syncSeq for the user and aligns that user's audio
// readers.
OPERATE_RET ravu_ipc_ring_buffer_anchor_user(INT_T channel, INT_T user, UINT_T frameNum, BOOL_T checkOverlap)
{
    if (!channel_in_range(channel, 0, kChannelNum - 1) || !user_in_range(user)) {
        return OPRT_INVALID_PARM;
    }
    Ring_Buffer_S* ch = inited_channel(channel, true);
    Ring_Buffer_User_S* u = ch == nullptr ? nullptr : user_begin(*ch, user);
    if (u == nullptr) {
        return OPRT_COM_ERROR;
    }
    const bool video = channel < E_CHANNEL_VIDEO_MAX;
    NodeSnap s;
    const bool found = video ? find_video(*ch, channel, frameNum, s)
                             : channel_in_range(channel, E_CHANNEL_AUDIO, kChannelNum - 1) &&
                                   find_audio(*ch, channel, frameNum, s);
    if (!found) {
        PR_ERR("anchor user[%d] channel[%d] frame fail", user, channel);
        return OPRT_COM_ERROR;
    }
    // seq_diff <= 0 means the found frame is not newer than the reader's position. For example, a
    // reader at 500 with an I-frame found at 480 gives -20, so the reader jumps to the next target
    // frame after 500.
    if (checkOverlap && seq_diff(s.seqNo, u->seqNo) <= 0) {
        // Already passed: go on at the next new frame rather than repeat frames.
        const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_next_target_frame(
            channel, user, u->seqNo, video ? E_VIDEO_I_FRAME : E_AUDIO_FRAME);
        if (n == nullptr) {
            PR_ERR("anchor user[%d] channel[%d] frame fail", user, channel);
            return OPRT_COM_ERROR;
        }
        // Only the fields that set_reader and the audio sync read are taken from the next node.
        s.index = n->index;
        s.seqNo = n->seqNo;
        s.start = n->offset;
        s.syncSeq = n->syncSeq;
    }
    set_reader(*u, s.index, s.seqNo, s.start, E_SEND_SYNC);
    if (video) {
        // The value is consumed right away: sync_audio_channel exchanges it back to 0.
        ctl().userSyncSeq[static_cast<size_t>(user)].store(s.syncSeq, std::memory_order_relaxed);
        ravu_ipc_ring_buffer_sync_audio_channel(user);
    }
    return OPRT_OK;
}

// Places the reader directly at a node the caller already holds. The node must belong to this
// channel and its index must lie below nodeNum. Status is normal rather than sync, and audio is
// not realigned.
OPERATE_RET ravu_ipc_ring_buffer_anchor_user_to_node(INT_T channel, INT_T user,
                                                     const Ring_Buffer_Node_S* node)
{
    if (!channel_in_range(channel, 0, kChannelNum - 1) || !user_in_range(user)) {
        return OPRT_INVALID_PARM;
    }
    if (node == nullptr || node->channel != static_cast<UINT_T>(channel)) {
        return OPRT_INVALID_PARM;
    }
    Ring_Buffer_S* ch = inited_channel(channel, false);
    Ring_Buffer_User_S* u = ch == nullptr ? nullptr : user_begin(*ch, user);
    if (u == nullptr || node->index >= ch->nodeNum) {
        return OPRT_COM_ERROR;
    }
    set_reader(*u, node->index, node->seqNo, node->offset, E_SEND_NORMAL);
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_ring_buffer_sync_audio_channel(INT_T user)
{
    if (!user_in_range(user)) {
        return OPRT_INVALID_PARM;
    }
    // Exchanging with 0 consumes the target, so a second call without a new video anchor fails
    // here.
    const uint32_t target =
        ctl().userSyncSeq[static_cast<size_t>(user)].exchange(0, std::memory_order_relaxed);
    if (target == 0) {
        PR_ERR("user didn't set g_userSyncSeq");
        return OPRT_INVALID_PARM;
    }
    for (INT_T c = E_CHANNEL_AUDIO; c < kChannelNum; ++c) {
        Ring_Buffer_S& ch = ctl().channel[static_cast<size_t>(c)];
        Ring_Buffer_User_S* u = ch.inited.load(std::memory_order_acquire) ? user_begin(ch, user) : nullptr;
        NodeSnap h;
        if (u == nullptr || !read_head(ch, h)) {
            continue;
        }
        PR_DEBUG("channel[%d] head seq[%d],timestamp[%llu], syncSeq:%u", c, static_cast<int>(h.seqNo),
                 static_cast<unsigned long long>(h.timestamp), h.syncSeq);
        // Compares the head's syncSeq with the anchored video's syncSeq to decide whether any
        // audio has arrived since the anchor.
        if (seq_diff(h.syncSeq, target) < 0) {
            // No audio since the anchored video yet: start with the next one.
            set_reader(*u, h.index, h.seqNo, h.start, E_SEND_NORMAL);
            // The target is kept on the slot for the read side, since the head may still predate
            // the anchor.
            u->syncFloor = target;
            PR_DEBUG("sync channel[%d] to seqno[%u], timestamp[%llu],syncSeq:%u", c, h.seqNo,
                     static_cast<unsigned long long>(h.timestamp), target);
            continue;
        }
        bool limited = false;
        const uint32_t limit = backward_limit(ch, limited);
        NodeSnap best = h;
        // Walks back while syncSeq stays at or above the target, so best ends at the oldest audio
        // frame not before the anchored video. With target 900 and head 905, older frames 903, 900
        // and 898 stop the walk at 898, leaving best at the 900 frame.
        for (uint32_t k = 1; k <= limit; ++k) {
            NodeSnap s;
            if (!read_back(ch, h, k, s) || seq_diff(s.syncSeq, target) < 0) {
                break;
            }
            best = s;
        }
        set_reader(*u, best.index, best.seqNo, best.start, E_SEND_SYNC);
        PR_DEBUG("sync channel[%d] to seqno[%u], timestamp[%llu],syncSeq:%u", c, best.seqNo,
                 static_cast<unsigned long long>(best.timestamp), best.syncSeq);
    }
    return OPRT_OK;
}
