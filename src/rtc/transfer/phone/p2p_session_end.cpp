// The end of a phone session, on its command thread: the engine session
// closed, the application told which streams stop, the slot freed for new
// uses, the loop's pass done with it, the buffers freed once unused, the slot
// reset.
#include "base/log/log.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/phone/p2p_cmd.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace phone_cmd
{

namespace
{

// The stop events of every stream cmd shows running.
VOID_T raise_stream_stops(INT_T slot, UINT_T cmd)
{
    if (p2p_event_cb() == nullptr) {
        return;
    }
    P2P_SESSION_S& s = slot_of(slot);
    C2C_TRANS_CTRL_VIDEO_START arg{static_cast<UINT_T>(s.pbIndex), TRANSFER_SOURCE_TYPE_P2P};
    C2C_TRANS_CTRL_PB_STOP pb{static_cast<UINT_T>(s.pbIndex)};
    if (cmd & P2P_VIDEO) {
        raise(TRANS_LIVE_VIDEO_STOP, &arg);
        reset_reader(p2p_clarity_channel(s.curClarity), slot);
    }
    if (cmd & P2P_AUDIO) {
        raise(TRANS_LIVE_AUDIO_STOP, &arg);
    }
    if (cmd & (P2P_PB_VIDEO | P2P_PB_PAUSE)) {
        raise(TRANS_PLAYBACK_STOP, &pb);
    }
    if (cmd & P2P_PB_AUDIO) {
        raise(TRANS_PLAYBACK_MUTE, &pb);
    }
}

// The engine loop's pass done with the slot, its reader slot fresh for the next client.
VOID_T leave_pass(INT_T slot)
{
    p2p_release_ring_reader(slot);
    p2p_live_pass_forget(slot);
    p2p_renew_ring_reader(slot);
}

// Until no SD thread or the loop's pass holds a use of the slot's buffers, then freed.
VOID_T free_buffers(P2P_SESSION_S& s)
{
    while (s.p2pBuffStat.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(s.cmutex);
    s.pVideoRtpBuff.reset();
    s.pAudioRtpBuff.reset();
    s.pVideoData.reset();
    s.pAudioAesBuff.reset();
    s.dlBuff.reset();
    s.VideoDataLen = 0;
    s.dlBuffLen = 0;
    s.pbRespHead = {};
    s.pCmdCache = {};
}

VOID_T reset_slot(P2P_SESSION_S& s)
{
    s.session = 0;
    s.videoReqId = 0;
    s.audioReqId = 0;
    s.dlReqId = 0;
    s.vIFrameCnt = 0;
    s.aFrameCnt = 0;
    s.p2pType = 0;
    s.curClarity = p2p_default_clarity();
    s.status = P2P_SESSION_FREE;
}

} // namespace

VOID_T session_end(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    PR_NOTICE("session[%d]exit", slot);
    PR_NOTICE("close session[%d]", slot);
    transfer_engine_ops()->close(s.session, P2P_CLOSE_SESSION_END);
    const UINT_T cmd = s.cmd;
    raise_stream_stops(slot, cmd);
    PR_DEBUG("session[%d] cmd[%x]", slot, cmd);
    {
        // No new use of the buffers from here on (the SD threads and the
        // loop's pass take one only from a streaming slot).
        std::lock_guard<std::mutex> lock(s.cmutex);
        s.status = P2P_SESSION_FREE;
        s.cmd = 0;
    }
    transfer_seams()->speaker_release(slot);
    leave_pass(slot);
    free_buffers(s);
    reset_slot(s);
    PR_NOTICE("init over session[%d]", slot);
    p2p_ctl().client_num.fetch_sub(1);
    s.devSessionThreadSta = 0;
}

} // namespace phone_cmd
