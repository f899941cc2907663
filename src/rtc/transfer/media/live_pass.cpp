// The engine loop's pass over the phone slots: each streaming slot's reader
// takes the live video (channel of its clarity) and audio (channel 9) the
// ring got since the last pass, and the loop writes them on channels 1 and 2.
// Nothing waits: a frame the queue has no room for stays where it stands and
// the next pass, after the loop sent and took acknowledgements, goes on with
// it; a frame is written whole before the next one starts.
#include "base/log/log.h"
#include "media/ring/ring_buffer.h"
#include "rtc/engine/rtc_first_frame.h"
#include "rtc/transfer/media/live_ring.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/media/media_use.h"
#include "rtc/transfer/transfer_internal.h"

#include <cstdlib>
#include <mutex>

namespace
{

constexpr INT_T kH265Codec = 20;
constexpr INT_T kAacCodec = 131;
constexpr INT_T kAudioRing = 9;
constexpr size_t kAudioFrameBound = 8192;
// Frames and audio of a slot in one pass: a start's frames from its I-frame on.
constexpr INT_T kPhoneRounds = 64;
// Passes a frame the engine keeps failing is offered in; then it is given up.
constexpr UINT_T kFailedTries = 50;

UINT64_T frame_pts(const Ring_Buffer_Node_S* node)
{
    return node->pts != 0 ? node->pts : node->timestamp * 1000;
}

// The next ring frame into the slot's frame buffer with its head fields: true
// when one was taken; *anchored_now when the reader just (re)started.
bool take_video(INT_T slot, INT_T reader, bool* anchored_now)
{
    P2P_CTL_S& ctl = p2p_ctl();
    P2P_SESSION_S& s = slot_of(slot);
    P2P_LIVE_PASS_S& p = s.live;
    const INT_T channel = p2p_clarity_channel(s.curClarity);
    if (channel != p.channel) {
        p.channel = channel; // a clarity switch: the other stream from its I-frame
        p.anchored = 0;
    }
    s.ringChannels.fetch_or(1U << channel);
    UINT_T& after = p.start_after[static_cast<size_t>(channel)];
    if (p.anchored == 0 && after != 0) {
        // A live start asks the encoder for an I-frame: the reader starts at
        // it rather than at an older one, which would send up to a GOP of old
        // frames at once, ahead of the audio. The mark counts the newest frame
        // too: after a rest the ring ends in the black I-frames put while
        // nobody watched, one of which would otherwise pass as new.
        const UINT_T newest = live_ring_newest_iframe(channel);
        if (newest != 0 && static_cast<INT_T>(newest - after) <= 0) {
            return false;
        }
        after = 0;
    }
    Ring_Buffer_Node_S* node = live_ring_next_video(channel, reader, p.anchored, p.last_seq, anchored_now);
    if (node == nullptr || node->size == 0) {
        if (!*anchored_now && ++p.no_video % 1000 == 0) {
            PR_DEBUG("no video data count = [%u]", p.no_video);
        }
        return false;
    }
    const UINT_T len = node->size;
    if (len > p2p_max_frame()) {
        PR_ERR("frame len too big[%u]", len);
        return false;
    }
    // Sent where it lies in the ring: no copy while the queue has room.
    p.node = node;
    p.last_seq = node->seqNo;
    P2P_MEDIA_STATE_S& m = s.media;
    m.vPts = frame_pts(node);
    m.vTimeStamp = node->timestamp;
    m.vChannel = channel;
    m.keyFrame = node->type == E_VIDEO_I_FRAME ? 1 : 0;
    p.first = false;
    if (m.keyFrame == 1) {
        p.first = s.vIFrameCnt.fetch_add(1) == 0;
        if (p.first) {
            rtc_first_frame_step(s.session, "first I-frame read");
        }
    }
    p.h265 = ctl.AVInfo.video_codec[channel] == kH265Codec ? TRUE : FALSE;
    p.len = len;
    p.cursor = {};
    p.tries = 0;
    p.pending = true;
    return true;
}

// The pending frame copied out of the ring into the slot's frame buffer
// (made at the slot's first wait): false when the ring reused it already.
bool keep_frame(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    P2P_LIVE_PASS_S& p = s.live;
    if (!s.pVideoData) {
        s.VideoDataLen = p2p_max_frame();
        s.pVideoData = SlotBuffer(static_cast<BYTE_T*>(std::calloc(s.VideoDataLen, 1)));
    }
    if (!s.pVideoData || p.len > s.VideoDataLen ||
        ravu_ipc_ring_buffer_copy_frame(p.node, s.pVideoData.get(), s.VideoDataLen) != 0) {
        return false;
    }
    p.node = nullptr;
    return true;
}

// -1 no frame, 0 a frame written (or passed over), P2P_NO_ROOM a frame pending.
INT_T pass_video(INT_T slot, INT_T reader)
{
    P2P_SESSION_S& s = slot_of(slot);
    P2P_LIVE_PASS_S& p = s.live;
    if (!p.pending) {
        bool anchored_now = false;
        if (!take_video(slot, reader, &anchored_now)) {
            // Just anchored: the reader's next read may give the I-frame at once.
            return anchored_now ? 0 : -1;
        }
    }
    const BYTE_T* frame = p.node != nullptr ? p.node->rawData : s.pVideoData.get();
    INT_T rc = p2p_send_live_video(slot, p.h265, frame, p.len, p.node, &p.cursor);
    if (rc == P2P_NO_ROOM && p.node != nullptr && p.cursor.done == 0) {
        // The queue takes only part of it: nothing went out, so the frame is
        // copied (or found late) before its first record, and the pass goes
        // on from the copy, which the writer cannot reach.
        rc = keep_frame(slot)
                 ? p2p_send_live_video(slot, p.h265, s.pVideoData.get(), p.len, nullptr, &p.cursor)
                 : P2P_FRAME_LATE;
    }
    if (rc == -1 && ++p.video_failed % 50 == 0) {
        PR_WARN("video send failed count = [%u]", p.video_failed);
    }
    if (rc == P2P_NO_ROOM || (rc == -1 && ++p.tries < kFailedTries)) {
        // The rest goes out at a later pass: the ring may reuse the frame by then.
        if (p.node == nullptr || keep_frame(slot)) {
            return P2P_NO_ROOM;
        }
        rc = P2P_FRAME_LATE;
    }
    if (rc == P2P_FRAME_LATE) {
        PR_WARN("session[%d] frame late [%u of its records sent]", slot, p.cursor.done);
    }
    p.node = nullptr;
    p.pending = false;
    const P2P_MEDIA_STATE_S& m = s.media;
    if (rc == 0 && p.first) {
        rtc_first_frame_step(s.session, "first I-frame written");
    }
    if (rc == 0 && m.keyFrame == 1 && s.vIFrameCnt % 30 == 1) {
        PR_DEBUG("session[%d] I Frame Send ok len[%u] pts[%llu] count[%u]timestamp[%llu]", slot, p.len,
                 static_cast<unsigned long long>(m.vPts), s.vIFrameCnt.load(),
                 static_cast<unsigned long long>(m.vTimeStamp));
    }
    return 0;
}

// -1 no audio frame, 0 one written (or passed over), P2P_NO_ROOM one to offer again.
INT_T pass_audio(INT_T slot, INT_T reader)
{
    P2P_CTL_S& ctl = p2p_ctl();
    P2P_SESSION_S& s = slot_of(slot);
    P2P_LIVE_PASS_S& p = s.live;
    Ring_Buffer_Node_S* node = live_ring_next_audio(kAudioRing, reader, p.audio_retry ? TRUE : FALSE);
    if (node == nullptr) {
        if (++p.no_audio % 1000 == 0) {
            PR_DEBUG("no audio data count = [%u]", p.no_audio);
        }
        p.audio_retry = false;
        return -1;
    }
    p.audio_retry = false;
    s.media.aPts = frame_pts(node);
    s.media.aTimeStamp = node->timestamp;
    // A copy, so the bytes sent are the frame's even if the writer laps us.
    std::vector<BYTE_T>& copy = ctl.pass_audio;
    copy.resize(kAudioFrameBound);
    if (ravu_ipc_ring_buffer_copy_frame(node, copy.data(), static_cast<UINT_T>(copy.size())) != 0) {
        PR_WARN("session[%d] audio frame late or too big [%u]", slot, node->size);
        return 0;
    }
    const INT_T codec = ctl.AVInfo.audio_codec;
    const UINT_T records = p2p_audio_records(copy.data(), node->size, codec);
    if (records > 1 && transfer_data_calls()->send_room(s.session, 2, static_cast<int>(P2P_RTP_BUF_LEN)) <
                           static_cast<int>(records)) {
        p.audio_retry = true; // the frame's records go out together
        return P2P_NO_ROOM;
    }
    INT_T rc = 0;
    if (codec == kAacCodec) {
        rc = __p2p_pack_aac_rtp_and_send(copy.data(), node->size, slot);
    } else if (codec == 129 || codec == 133 || codec == 134) {
        rc = __p2p_pack_g711_rtp_and_send(copy.data(), node->size, codec, slot);
    } else {
        return 0;
    }
    if (rc != 0) {
        p.audio_retry = rc == -1 || rc == P2P_NO_ROOM;
        if (rc != P2P_NO_ROOM && ++p.audio_failed % 50 == 0) {
            PR_WARN("audio send failed count = [%u]", p.audio_failed);
        }
        return p.audio_retry ? P2P_NO_ROOM : 0;
    }
    const UINT_T n = s.aFrameCnt.fetch_add(1) + 1;
    if (n % 100 == 0) {
        PR_DEBUG("session[%d] audio Frame Send type[%d] count[%u]", slot, codec, n);
    }
    return 0;
}

VOID_T forget(P2P_LIVE_PASS_S& p)
{
    p.anchored = 0;
    p.channel = -1;
    p.last_seq = 0;
    p.start_after = {};
    p.pending = false;
    p.node = nullptr;
    p.first = false;
    p.cursor = {};
    p.tries = 0;
    p.audio_retry = false;
}

// The slot's live media of this pass: whether it streams live.
bool serve_slot(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    P2P_LIVE_PASS_S& p = s.live;
    const INT_T reader = p2p_session_reader_slot(slot);
    P2pSlotUse use;
    UINT_T cmd = 0;
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        cmd = s.cmd & (P2P_VIDEO | P2P_AUDIO);
        if (s.status != P2P_SESSION_STREAMING || reader < 0 || cmd == 0) {
            return false;
        }
        if (s.liveStarts != p.starts) {
            // A live start reset the ring reader: the reads start anew.
            p.starts = s.liveStarts;
            forget(p);
            p.start_after = s.liveStartAfter;
        }
        use.take(s);
    }
    if (++p.passes % 1000 == 0) {
        PR_DEBUG("video send proc alive [%d][%d] stat[%d]cmd[%u]", slot, reader, s.status.load(), cmd);
    }
    std::lock_guard<std::recursive_mutex> lock(s.media.send_lock);
    s.media.loop_writer = true;
    for (INT_T round = 0; round < kPhoneRounds; ++round) {
        // Audio goes out with the video frame it came with.
        const INT_T a = (cmd & P2P_AUDIO) != 0 ? pass_audio(slot, reader) : -1;
        const INT_T v = (cmd & P2P_VIDEO) != 0 ? pass_video(slot, reader) : -1;
        if (v == P2P_NO_ROOM || a == P2P_NO_ROOM || (a != 0 && v != 0)) {
            break;
        }
    }
    s.media.loop_writer = false;
    return true;
}

} // namespace

std::array<UINT_T, P2P_LIVE_VIDEO_CHANNELS> p2p_live_start_marks(VOID_T)
{
    std::array<UINT_T, P2P_LIVE_VIDEO_CHANNELS> marks{};
    for (INT_T ch = 0; ch < P2P_LIVE_VIDEO_CHANNELS; ++ch) {
        // A stream the device does not make has no ring to ask.
        marks[static_cast<size_t>(ch)] =
            ravu_ipc_ring_buffer_inited(ch) != FALSE ? ravu_ipc_ring_buffer_newest_video_iframe(ch) : 0;
    }
    return marks;
}

INT_T p2p_live_pass(VOID_T)
{
    P2P_CTL_S& ctl = p2p_ctl();
    std::lock_guard<std::mutex> one(ctl.live_pass_mutex);
    INT_T live = 0;
    for (UINT_T i = 0; ctl.sessions && i < ctl.maxClientCount; ++i) {
        live += serve_slot(static_cast<INT_T>(i)) ? 1 : 0;
    }
    return live;
}

VOID_T p2p_live_pass_forget(INT_T slot)
{
    P2P_CTL_S& ctl = p2p_ctl();
    std::lock_guard<std::mutex> one(ctl.live_pass_mutex);
    if (session_index_ok(slot)) {
        P2P_LIVE_PASS_S& p = slot_of(slot).live;
        forget(p);
        p.starts = slot_of(slot).liveStarts;
    }
}
