// The push path: frames handed in by the application for every slot running
// live media, packed and written under each slot's send lock.
#include "base/log/log.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/media/media_use.h"
#include "rtc/transfer/transfer_internal.h"

#include <mutex>

namespace
{

// Takes a use of the slot when it streams and cmd has `bit`.
bool take_live(P2P_SESSION_S& s, UINT_T bit, P2pSlotUse& use)
{
    std::lock_guard<std::mutex> lock(s.cmutex);
    if (s.status != P2P_SESSION_STREAMING || (s.cmd & bit) == 0) {
        return false;
    }
    use.take(s);
    return true;
}

} // namespace

INT_T ravu_ipc_live_send_video_frame(TRANSFER_VIDEO_FRAME_S* frame)
{
    P2P_CTL_S& ctl = p2p_ctl();
    if (ctl.inited != 1 || !ctl.sessions) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    if (frame == nullptr || frame->p_video_buf == nullptr) {
        PR_ERR("live input video frame invalid");
        return -2;
    }
    // A codec other than H.264 is only logged: the frame still goes out below, packed as H.264
    // since FALSE is passed for h265.
    if (frame->video_codec != RAVU_CODEC_VIDEO_H264) {
        PR_ERR("video_frame_type error[%d]", static_cast<INT_T>(frame->video_codec));
    }
    INT_T rc = 0;
    // Every slot streaming video gets the same frame; rc keeps only the last sent slot's result,
    // so it is 0 when no slot streams.
    for (UINT_T i = 0; i < ctl.maxClientCount; ++i) {
        P2P_SESSION_S& s = ctl.sessions[i];
        P2pSlotUse use;
        if (!take_live(s, P2P_VIDEO, use)) {
            continue;
        }
        // The head fields set next are read by __p2p_ext_protocol_pack while packing, so they are
        // set and the frame sent under one hold of the send lock.
        std::lock_guard<std::recursive_mutex> lock(s.media.send_lock);
        P2P_MEDIA_STATE_S& m = s.media;
        // A zero pts falls back to the timestamp times 1000: timestamp 40 gives pts 40000.
        m.vPts = frame->pts != 0 ? frame->pts : frame->timestamp * 1000;
        m.vTimeStamp = frame->timestamp;
        // A key frame makes the packed head carry the width, height and fps of vChannel.
        m.keyFrame = frame->video_frame_type == 1 ? 1 : 0;
        m.vChannel = p2p_clarity_channel(s.curClarity);
        rc = p2p_send_video_frame(static_cast<INT_T>(i), FALSE, frame->p_video_buf, frame->buf_len);
    }
    return rc;
}

INT_T ravu_ipc_live_send_audio_frame(TRANSFER_AUDIO_FRAME_S* frame)
{
    P2P_CTL_S& ctl = p2p_ctl();
    if (ctl.inited != 1 || !ctl.sessions) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    if (frame == nullptr || frame->p_audio_buf == nullptr) {
        PR_ERR("live input audio frame invalid");
        return -2;
    }
    const auto raw = static_cast<INT_T>(frame->audio_codec);
    // The application's codec numbers 101 to 109 map to 129 to 137: 103 becomes 131, the AAC
    // codec. Any other becomes -1 and matches no branch below, so no slot is sent the frame.
    const INT_T codec = raw >= 101 && raw <= 109 ? raw + 28 : -1;
    INT_T rc = 0;
    for (UINT_T i = 0; i < ctl.maxClientCount; ++i) {
        P2P_SESSION_S& s = ctl.sessions[i];
        P2pSlotUse use;
        if (!take_live(s, P2P_AUDIO, use)) {
            continue;
        }
        // Both pack functions take this recursive lock again on the same thread.
        std::lock_guard<std::recursive_mutex> lock(s.media.send_lock);
        s.media.aPts = frame->pts != 0 ? frame->pts : frame->timestamp * 1000;
        s.media.aTimeStamp = frame->timestamp;
        const auto index = static_cast<INT_T>(i);
        if (codec == 131) {
            rc = __p2p_pack_aac_rtp_and_send(frame->p_audio_buf, frame->buf_len, index);
        } else if (codec == 129 || codec == 133 || codec == 134) {
            rc = __p2p_pack_g711_rtp_and_send(frame->p_audio_buf, frame->buf_len, codec, index);
        }
    }
    return rc;
}
