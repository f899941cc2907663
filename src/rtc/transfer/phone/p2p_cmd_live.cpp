// The live-view commands: live video and audio start and stop (6), the
// talkback speaker (8) and the clarity (9); live streams stopped before a
// playback.
#include "base/log/log.h"
#include "rtc/engine/rtc_first_frame.h"
#include "rtc/transfer/media/live_ring.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/phone/p2p_cmd.h"

#include <cstring>
#include <mutex>

namespace phone_cmd
{

namespace
{

// The engine loop's pass comes at once (the loop sleeps while nobody streams).
VOID_T wake_loop()
{
    // The wake hook is optional; without it the start still holds and the loop finds the stream on
    // its own next pass.
    if (const auto wake = transfer_engine_ops()->wake) {
        wake();
    }
}

// A playback running on the slot is paused (and muted) for live video.
VOID_T pause_playback_for_live(INT_T slot, P2P_SESSION_S& s)
{
    C2C_TRANS_CTRL_PB_PAUSE pb{static_cast<UINT_T>(s.pbIndex)};
    if (s.cmd & P2P_PB_PAUSE) {
        PR_DEBUG("session[%d] [%d] pb pause", slot, s.pbIndex);
    } else if (s.cmd & P2P_PB_VIDEO) {
        PR_NOTICE("session[%d] [%d] pb already start,force pause", slot, s.pbIndex);
        raise(TRANS_PLAYBACK_PAUSE, &pb);
        clear_cmd(s, P2P_PB_VIDEO);
        s.cmd |= P2P_PB_PAUSE;
        if (s.cmd & P2P_PB_AUDIO) {
            raise(TRANS_PLAYBACK_MUTE, &pb);
            clear_cmd(s, P2P_PB_AUDIO);
        }
    }
}

VOID_T live_video_start(INT_T slot, const P2P_CMD_PARSE_T& head, UINT_T channel)
{
    P2P_SESSION_S& s = slot_of(slot);
    // The request id is kept even when the start is refused below.
    s.videoReqId = head.reqId;
    // A nonzero channel word picks the clarity, for example 4 sets curClarity to 4; 0 keeps the
    // current one. Either way curClarity picks the ring channel whose reader is reset below.
    if (channel != 0) {
        PR_DEBUG("session [%d] recv chn[%d]", slot, channel);
        s.curClarity = static_cast<INT_T>(channel);
    }
    // Refused when video already runs or no event callback is set. The "received" reply has
    // already gone out, so the phone hears nothing more.
    if ((s.cmd & P2P_VIDEO) != 0 || p2p_event_cb() == nullptr) {
        PR_ERR((s.cmd & P2P_VIDEO) != 0 ? "param error or video started" : "session[%d] event cb not enable",
               slot);
        PR_ERR("CTRL VIDEO START failed");
        return;
    }
    // The reader is reset, playback paused and the wait for idle done before the buffers are
    // allocated and cleared, so no media path still holds them.
    reset_reader(p2p_clarity_channel(s.curClarity), slot);
    pause_playback_for_live(slot, s);
    wait_concurr_idle(slot);
    if (!alloc_video(slot)) {
        return;
    }
    // Cleared on every start, as alloc_video keeps a buffer it already has.
    std::memset(s.pVideoRtpBuff.get(), 0, P2P_RTP_BUF_LEN);
    PR_NOTICE("session[%d] [%d] send video start to dev", slot, s.pbIndex);
    // Before the start event, whose handler asks the encoder for an I-frame;
    // every stream's, as the phone may take another before its first frame.
    const std::array<UINT_T, P2P_LIVE_VIDEO_CHANNELS> after = p2p_live_start_marks();
    C2C_TRANS_CTRL_VIDEO_START arg{static_cast<UINT_T>(s.pbIndex), TRANSFER_SOURCE_TYPE_P2P};
    raise(TRANS_LIVE_VIDEO_START, &arg);
    {
        // The marks, the start count, the status and the video bit are set in one hold of cmutex,
        // so a media path that sees P2P_VIDEO sees the new marks and count with it.
        std::lock_guard<std::mutex> lock(s.cmutex);
        s.liveStartAfter = after;
        s.liveStarts.fetch_add(1); // the reader was reset: the loop's reads start anew
        s.status = P2P_SESSION_STREAMING;
        s.cmd |= P2P_VIDEO;
    }
    wake_loop(); // served at once, not at the loop's next pass
    rtc_first_frame_step(s.session, "live started");
    PR_NOTICE("session video start[%d]", slot);
}

VOID_T live_video_stop(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    // A stop without running video changes nothing and is only logged.
    if ((s.cmd & P2P_VIDEO) == 0) {
        PR_ERR("param error or session cmd[%d]", s.cmd.load());
        PR_ERR("CTRL VIDEO STOP failed");
        return;
    }
    PR_NOTICE("session[%d] [%d] send video stop to dev", slot, s.pbIndex);
    C2C_TRANS_CTRL_VIDEO_START arg{static_cast<UINT_T>(s.pbIndex), TRANSFER_SOURCE_TYPE_P2P};
    raise(TRANS_LIVE_VIDEO_STOP, &arg);
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        // The status drops to logged in even while live audio still runs.
        s.status = P2P_SESSION_LOGGED_IN;
        clear_cmd(s, P2P_VIDEO);
    }
    PR_NOTICE("session[%d] video stop", slot);
}

VOID_T live_audio_start(INT_T slot, const P2P_CMD_PARSE_T& head)
{
    P2P_SESSION_S& s = slot_of(slot);
    s.audioReqId = head.reqId;
    if (s.cmd & P2P_AUDIO) {
        PR_ERR("param error or audio started");
        return;
    }
    PR_NOTICE("session[%d] [%d] send audio start to dev", slot, s.pbIndex);
    C2C_TRANS_CTRL_VIDEO_START arg{static_cast<UINT_T>(s.pbIndex), TRANSFER_SOURCE_TYPE_P2P};
    // The start event is raised before the reader reset and the buffers. When alloc_audio fails,
    // P2P_AUDIO stays clear and the loop is not woken.
    raise(TRANS_LIVE_AUDIO_START, &arg);
    // Live audio is read from ring channel 9, not from a clarity channel.
    reset_reader(kAudioRingChannel, slot);
    if (alloc_audio(s)) {
        s.cmd |= P2P_AUDIO;
        wake_loop();
    }
}

VOID_T live_audio_stop(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    if ((s.cmd & P2P_AUDIO) == 0) {
        PR_ERR("param error or audio not start");
        return;
    }
    PR_NOTICE("session[%d] [%d] send audio stop to dev", slot, s.pbIndex);
    C2C_TRANS_CTRL_VIDEO_START arg{static_cast<UINT_T>(s.pbIndex), TRANSFER_SOURCE_TYPE_P2P};
    raise(TRANS_LIVE_AUDIO_STOP, &arg);
    // No hold of cmutex here; the bit is cleared by an atomic fetch_and.
    clear_cmd(s, P2P_AUDIO);
}

} // namespace

Handled live_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    rtc_first_frame_step(slot_of(slot).session, "live command read");
    Control c{};
    // Every op first gets the "received" reply. Only a broken stream returns false; every op,
    // known or not, then returns true.
    if (!acknowledge(slot, head, body, len, c)) {
        return false;
    }
    // Ops 1 and 2 are not handled here and fall to the log.
    switch (c.op) {
    case 0:
        live_video_start(slot, head, c.channel);
        break;
    case 3:
        live_video_stop(slot);
        break;
    case 4:
        live_audio_start(slot, head);
        break;
    case 5:
        live_audio_stop(slot);
        break;
    default:
        PR_ERR("CTRL ERROR chn[%d] op[%d]", c.channel, c.op);
        break;
    }
    return true;
}

Handled speaker_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    Control c{};
    if (!acknowledge(slot, head, body, len, c)) {
        return false;
    }
    if (c.op == 0) {
        // Only op 0 gets a second reply: success when the speaker start returns 0, failed
        // otherwise. Op 1 releases the speaker with no further reply.
        const bool taken = __p2p_session_trans_speaker_start(slot, head.reqId) == 0;
        return com_reply(slot, head, c.channel, taken ? RESULT_SUCCESS : RESULT_FAILED);
    }
    if (c.op == 1) {
        transfer_seams()->speaker_release(slot);
    } else {
        PR_ERR("cmd [%d] error", c.op);
    }
    return true;
}

Handled clarity_set_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    P2P_SESSION_S& s = slot_of(slot);
    // The body is {channel, mode}. Mode 4 raises high clarity and any other raises standard, but
    // the raw mode is stored: mode 2 raises standard and sets curClarity to 2.
    const UINT_T mode = word(body, len, 1);
    C2C_TRANS_LIVE_CLARITY_PARAM_S arg{
        mode == 4 ? TRANSFER_VIDEO_CLARITY_HIGH : TRANSFER_VIDEO_CLARITY_STANDARD, nullptr};
    raise(TRANS_LIVE_VIDEO_CLARITY_SET, &arg);
    s.videoReqId = head.reqId;
    s.curClarity = static_cast<INT_T>(mode);
    // Answered success whatever the event's handler did, as raise's result is not read.
    return com_reply(slot, head, word(body, len, 0), RESULT_SUCCESS);
}

// Live video and audio stop before playback (events 1 and 3).
VOID_T stop_live(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    C2C_TRANS_CTRL_VIDEO_START arg{static_cast<UINT_T>(s.pbIndex), TRANSFER_SOURCE_TYPE_P2P};
    // Each running live stream gets its stop event and loses its bit. The status and the buffers
    // are left as they are, and the callers then wait for idle.
    if (s.cmd & P2P_VIDEO) {
        PR_NOTICE("session[%d]video running force close", slot);
        raise(TRANS_LIVE_VIDEO_STOP, &arg);
        clear_cmd(s, P2P_VIDEO);
    }
    if (s.cmd & P2P_AUDIO) {
        raise(TRANS_LIVE_AUDIO_STOP, &arg);
        clear_cmd(s, P2P_AUDIO);
    }
}

} // namespace phone_cmd
