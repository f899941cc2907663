/*
 * Sends a phone slot's playback frames and its playback control replies. Both frame calls pass
 * through enter, which checks the module, index, frame and slot state and takes a use of the
 * slot's buffers in the same hold of the slot mutex. They then set the head fields and pack under
 * send_lock. The fragment-end and finish calls copy the stored playback reply head under the slot
 * mutex and pack the reply after releasing it.
 */
#include "rtc/transfer/media/playback.h"

#include "base/log/log.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/media/media_use.h"
#include "rtc/transfer/transfer_internal.h"

#include <array>
#include <mutex>

namespace
{

// Returned when the slot is not streaming, and by the video call when the slot lacks the playback
// video bit.
constexpr INT_T kNotPlaying = -6;
constexpr UINT_T kFragmentEnd = 6;
constexpr UINT_T kFinish = 3;

// The checks both frame calls share; on 0 the use is held. `bit` is the
// cmd bit the frame needs; a streaming slot without it gives *muted.
INT_T enter(INT_T client, const VOID_T* frame, UINT_T bit, P2pSlotUse& use, bool* muted)
{
    P2P_CTL_S& ctl = p2p_ctl();
    if (ctl.inited != 1) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    if (!session_index_ok(client)) {
        PR_ERR("client num [%d]", client);
        return -2;
    }
    if (frame == nullptr) {
        PR_ERR("pb input frame invalid");
        return -2;
    }
    P2P_SESSION_S& s = ctl.sessions[static_cast<size_t>(client)];
    std::lock_guard<std::mutex> lock(s.cmutex);
    if (s.status == P2P_SESSION_FREE) {
        PR_ERR("sesion running status[%d]", s.status.load());
        return -1;
    }
    if (s.status != P2P_SESSION_STREAMING) {
        return kNotPlaying;
    }
    if ((s.cmd & bit) == 0) {
        *muted = true;
        return 0;
    }
    use.take(s);
    return 0;
}

// Adds 28 to codes 101..109: 101 gives 129, 103 gives 131 and 106 gives 134. Any other code gives
// -1.
INT_T wire_audio_codec(RAVU_CODEC_ID codec)
{
    const auto c = static_cast<INT_T>(codec);
    return c >= 101 && c <= 109 ? c + 28 : -1;
}

} // namespace

INT_T ravu_ipc_playback_send_video_frame(INT_T client, TRANSFER_VIDEO_FRAME_S* frame)
{
    P2pSlotUse use;
    bool muted = false;
    INT_T rc = enter(client, frame, P2P_PB_VIDEO, use, &muted);
    if (rc != 0) {
        return rc;
    }
    // A muted video frame reports kNotPlaying, while a muted audio frame reports 0.
    if (muted) {
        return kNotPlaying;
    }
    P2P_SESSION_S& s = p2p_ctl().sessions[static_cast<size_t>(client)];
    std::lock_guard<std::recursive_mutex> lock(s.media.send_lock);
    P2P_MEDIA_STATE_S& m = s.media;
    // Without a pts, the timestamp times 1000 is used: timestamp 7 gives 7000.
    m.vPts = frame->pts != 0 ? frame->pts : frame->timestamp * 1000;
    m.vTimeStamp = frame->timestamp;
    m.keyFrame = frame->video_frame_type == 1 ? 1 : 0;
    m.vChannel = p2p_clarity_channel(s.curClarity);
    // This count drives the log below, which fires at counts 1, 31, 61 and so on.
    if (m.keyFrame == 1) {
        s.vIFrameCnt.fetch_add(1);
    }
    const BOOL_T h265 = frame->video_codec == RAVU_CODEC_VIDEO_H265 ? TRUE : FALSE;
    rc = p2p_send_video_frame(client, h265, frame->p_video_buf, frame->buf_len);
    if (rc != 0) {
        PR_ERR("pb video send error");
    } else if (m.keyFrame == 1 && s.vIFrameCnt % 30 == 1) {
        PR_DEBUG("pb video send cnt[%u]", s.vIFrameCnt.load());
    }
    return rc;
}

INT_T ravu_ipc_playback_send_audio_frame(INT_T client, TRANSFER_AUDIO_FRAME_S* frame)
{
    P2pSlotUse use;
    bool muted = false;
    INT_T rc = enter(client, frame, P2P_PB_AUDIO, use, &muted);
    // On every return from here on, the use taken by enter is released by its destructor.
    if (rc != 0 || muted) {
        return rc;
    }
    P2P_SESSION_S& s = p2p_ctl().sessions[static_cast<size_t>(client)];
    // The buffer is checked only here, because enter tested just the frame pointer itself.
    if (frame->p_audio_buf == nullptr) {
        PR_ERR("pb input audio frame invalid");
        return -2;
    }
    const INT_T codec = wire_audio_codec(frame->audio_codec);
    // Only 131 (the AAC packer) and 129, 133, 134 (the G.711/PCM packer) are sent, so a mapped 130
    // or 132 is refused with -1.
    if (codec != 131 && codec != 129 && codec != 133 && codec != 134) {
        PR_ERR("pb audio codec not support[%d]", static_cast<INT_T>(frame->audio_codec));
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(s.media.send_lock);
    s.media.aPts = frame->pts != 0 ? frame->pts : frame->timestamp * 1000;
    s.media.aTimeStamp = frame->timestamp;
    rc = codec == 131 ? __p2p_pack_aac_rtp_and_send(frame->p_audio_buf, frame->buf_len, client)
                      : __p2p_pack_g711_rtp_and_send(frame->p_audio_buf, frame->buf_len, codec, client);
    if (rc == 0) {
        const UINT_T n = s.aFrameCnt.fetch_add(1) + 1;
        if (n % 100 == 0) {
            PR_DEBUG("session[%d] audio Frame Send type[%d] count[%u]", client, codec, n);
        }
    }
    return rc;
}

INT_T ravu_ipc_playback_send_fragment_end(UINT_T client, PLAYBACK_TIME_S* fgmt)
{
    const auto index = static_cast<INT_T>(client);
    if (!session_index_ok(index) || fgmt == nullptr) {
        PR_ERR("client num [%d]", index);
        return -2;
    }
    P2P_SESSION_S& s = p2p_ctl().sessions[client];
    PR_DEBUG("client[%d] fragment end [%u-%u][%d-%d]", index, fgmt->start_timestamp, fgmt->end_timestamp,
             s.status.load(), static_cast<INT_T>(s.cmd.load()));
    P2P_CMD_PARSE_T head{};
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        // A fragment end needs a slot that is not free and has playback video on. The reply head
        // is copied so the reply can be packed outside the slot mutex.
        if (s.status == P2P_SESSION_FREE || (s.cmd & P2P_PB_VIDEO) == 0) {
            PR_ERR("sesion running status[%d] cur cmd[%d]", s.status.load(),
                   static_cast<INT_T>(s.cmd.load()));
            return -2;
        }
        head = s.pbRespHead;
    }
    head.low_cmd = kFragmentEnd;
    // The body holds five u32 values: client, the fragment-end code, the fragment's start and end
    // timestamps, and a trailing 0.
    const std::array<UINT_T, 5> body{client, kFragmentEnd, fgmt->start_timestamp, fgmt->end_timestamp, 0};
    p2p_session_pack_resp(index, &head, body.data(), sizeof body);
    PR_DEBUG("pb finish session[%d] client[%d] pbIndex[%d] reqId[%u]", s.session.load(), index, s.pbIndex,
             static_cast<UINT_T>(head.reqId));
    return 0;
}

INT_T ravu_ipc_playback_send_finish(INT_T client)
{
    if (!session_index_ok(client)) {
        PR_ERR("client num [%d]", client);
        return -2;
    }
    P2P_SESSION_S& s = p2p_ctl().sessions[static_cast<size_t>(client)];
    P2P_CMD_PARSE_T head{};
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        // A free slot stays free: marking it logged in would hold it for good.
        if (s.status == P2P_SESSION_FREE) {
            PR_ERR("sesion running status[%d]", s.status.load());
            return 0;
        }
        // Clearing cmd and leaving the streaming state makes enter return kNotPlaying for any
        // later playback frame.
        s.cmd = 0;
        s.status = P2P_SESSION_LOGGED_IN;
        head = s.pbRespHead;
    }
    PR_DEBUG("client[%d]finish", client);
    const std::array<UINT_T, 2> body{static_cast<UINT_T>(client), kFinish};
    p2p_session_pack_resp(client, &head, body.data(), sizeof body);
    return 0;
}
