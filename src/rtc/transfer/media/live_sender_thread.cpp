// The sender thread of a logged-in slot: ring frames through the slot's
// reader slot, live video on channel 1 and audio on channel 2.
#include "base/log/log.h"
#include "media/ring/ring_buffer.h"
#include "rtc/engine/rtc_first_frame.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/media/media_use.h"
#include "rtc/transfer/transfer_internal.h"

#include <array>
#include <mutex>

namespace
{

constexpr INT_T kCodecH265 = 20;
constexpr INT_T kCodecAac = 131;
constexpr INT_T kAudioChannel = 9;
constexpr size_t kAudioCopyMax = 8192;
constexpr UINT_T kRetryMs = 5;
// A wait for a frame ends at an append, a kick or the sender's end; this
// bounds it for a ring that stalled.
constexpr UINT_T kFrameWaitMs = 1000;

// Takes a use when the slot streams and cmd has one of `bits`.
bool take_use(P2P_SESSION_S& s, UINT_T bits, P2pSlotUse& use)
{
    std::lock_guard<std::mutex> lock(s.cmutex);
    if (s.status != P2P_SESSION_STREAMING || (s.cmd & bits) == 0) {
        return false;
    }
    use.take(s);
    return true;
}

UINT64_T pts_of(const Ring_Buffer_Node_S* node)
{
    return node->pts != 0 ? node->pts : node->timestamp * 1000;
}

struct Counters {
    UINT_T passes = 0;
    UINT_T no_video = 0;
    UINT_T no_audio = 0;
    UINT_T video_failed = 0;
    UINT_T audio_failed = 0;
    bool video_retry = false;
    bool audio_retry = false;
};

// Each returns whether the ring had a frame for the reader.
bool send_video(const TRANSFER_SENDER_ARG_S* arg, INT_T reader, Counters& c)
{
    const INT_T slot = arg->slot;
    P2P_CTL_S& ctl = p2p_ctl();
    P2P_SESSION_S& s = ctl.sessions[static_cast<size_t>(slot)];
    const INT_T channel = p2p_clarity_channel(s.curClarity);
    // Noted before the read may wait, so a session end can release it.
    s.ringChannels.fetch_or(1U << channel);
    Ring_Buffer_Node_S* node =
        ravu_ipc_ring_buffer_get_video_frame(channel, reader, c.video_retry ? TRUE : FALSE);
    if (node == nullptr) {
        if (++c.no_video % 1000 == 0) {
            PR_DEBUG("no video data count = [%u]", c.no_video);
        }
        return false;
    }
    P2pSlotUse use;
    if (!take_use(s, P2P_VIDEO, use)) {
        return true;
    }
    INT_T rc = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(s.media.send_lock);
        P2P_MEDIA_STATE_S& m = s.media;
        m.vPts = pts_of(node);
        m.vTimeStamp = node->timestamp;
        m.vChannel = channel;
        m.keyFrame = node->type == E_VIDEO_I_FRAME ? 1 : 0;
        if (m.keyFrame == 1 && !c.video_retry) {
            s.vIFrameCnt.fetch_add(1);
        }
        const BOOL_T h265 = ctl.AVInfo.video_codec[channel] == kCodecH265 ? TRUE : FALSE;
        const bool first = m.keyFrame == 1 && !c.video_retry && s.vIFrameCnt == 1;
        if (first) {
            rtc_first_frame_step(s.session, "first I-frame read");
        }
        rc = p2p_send_video_frame(slot, h265, nullptr, 0, node);
        if (first && rc == 0) {
            rtc_first_frame_step(s.session, "first I-frame written");
        }
        if (rc == 0 && m.keyFrame == 1 && s.vIFrameCnt % 30 == 1) {
            PR_DEBUG("session[%d] I Frame Send ok len[%u] pts[%llu] count[%u]timestamp[%llu]", slot,
                     node->size, static_cast<unsigned long long>(m.vPts), s.vIFrameCnt.load(),
                     static_cast<unsigned long long>(m.vTimeStamp));
        }
    }
    c.video_retry = rc == -1;
    if (rc == -1 && ++c.video_failed % 50 == 0) {
        PR_WARN("video send failed count = [%u]", c.video_failed);
    }
    return true;
}

bool send_audio(const TRANSFER_SENDER_ARG_S* arg, INT_T reader, Counters& c)
{
    const INT_T slot = arg->slot;
    P2P_CTL_S& ctl = p2p_ctl();
    P2P_SESSION_S& s = ctl.sessions[static_cast<size_t>(slot)];
    Ring_Buffer_Node_S* node =
        ravu_ipc_ring_buffer_get_audio_frame(kAudioChannel, reader, c.audio_retry ? TRUE : FALSE);
    if (node == nullptr) {
        if (++c.no_audio % 1000 == 0) {
            PR_DEBUG("no audio data count = [%u]", c.no_audio);
        }
        return false;
    }
    P2pSlotUse use;
    if (!take_use(s, P2P_AUDIO, use)) {
        return true;
    }
    // The head fields and the packing in one hold: one writer per slot.
    std::lock_guard<std::recursive_mutex> lock(s.media.send_lock);
    s.media.aPts = pts_of(node);
    s.media.aTimeStamp = node->timestamp;
    // A copy, so the bytes sent are the frame's even if the writer laps us.
    std::array<BYTE_T, kAudioCopyMax> copy{};
    if (ravu_ipc_ring_buffer_copy_frame(node, copy.data(), static_cast<UINT_T>(copy.size())) != 0) {
        PR_WARN("session[%d] audio frame late or too big [%u]", slot, node->size);
        c.audio_retry = false;
        return true;
    }
    const INT_T codec = ctl.AVInfo.audio_codec;
    INT_T rc = 0;
    if (codec == kCodecAac) {
        rc = __p2p_pack_aac_rtp_and_send(copy.data(), node->size, slot);
    } else if (codec == 129 || codec == 133 || codec == 134) {
        rc = __p2p_pack_g711_rtp_and_send(copy.data(), node->size, codec, slot);
    } else {
        return true;
    }
    c.audio_retry = rc != 0;
    if (rc != 0) {
        if (++c.audio_failed % 50 == 0) {
            PR_WARN("audio send failed count = [%u]", c.audio_failed);
        }
        return true;
    }
    const UINT_T n = s.aFrameCnt.fetch_add(1) + 1;
    if (n % 100 == 0) {
        PR_DEBUG("session[%d] audio Frame Send type[%d] count[%u]", slot, codec, n);
    }
    return true;
}

} // namespace

VOID_T __p2p_video_send_proc(TRANSFER_SENDER_ARG_S* arg)
{
    const INT_T slot = arg->slot;
    P2P_CTL_S& ctl = p2p_ctl();
    P2P_SESSION_S& s = ctl.sessions[static_cast<size_t>(slot)];
    const INT_T reader = p2p_session_reader_slot(slot);
    PR_NOTICE("cur send audio type[%d], into p2p video send, index %d", ctl.AVInfo.audio_codec, slot);
    s.media.torn = false;
    Counters c;
    while (arg->stat->load() == 1) {
        if (++c.passes % 1000 == 0) {
            PR_DEBUG("video send proc alive [%d][%d] stat[%d]cmd[%u]", slot, reader, s.status.load(),
                     s.cmd.load());
        }
        P2P_SESSION_STATE_E status = P2P_SESSION_FREE;
        UINT_T cmd = 0;
        {
            std::lock_guard<std::mutex> lock(s.cmutex);
            status = s.status;
            cmd = s.cmd;
        }
        // Naps end early when the session ends: a login waiting for the slot
        // joins this thread.
        if (status != P2P_SESSION_STREAMING || reader < 0) {
            transfer_sender_nap(arg, transfer_sender_idle_nap_ms());
            continue;
        }
        if ((cmd & (P2P_VIDEO | P2P_AUDIO)) == 0) {
            transfer_sender_nap(arg, 30);
            continue;
        }
        // Frames are sent as they come: the mark is taken before the reads,
        // so an append after it ends the wait below. With video on, only a
        // video frame wakes the sender: the audio that came meanwhile goes out
        // with it, one wake (here and in the engine) per frame.
        const UINT_T mask = (cmd & P2P_VIDEO) != 0 ? 1U << p2p_clarity_channel(s.curClarity)
                                                   : 1U << kAudioChannel;
        const UINT_T mark = ravu_ipc_ring_buffer_append_mark(mask);
        bool found = false;
        if (cmd & P2P_VIDEO) {
            found = send_video(arg, reader, c) || found;
        }
        if (cmd & P2P_AUDIO) {
            found = send_audio(arg, reader, c) || found;
        }
        if (c.video_retry || c.audio_retry) {
            transfer_sender_nap(arg, kRetryMs); // the engine's queue was full: offer the frame again
        } else if (!found) {
            transfer_sender_wait_frame(arg, mask, mark, kFrameWaitMs);
        }
    }
    arg->running->store(0);
}
