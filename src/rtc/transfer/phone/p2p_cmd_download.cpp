// The SD download command (11): the start, answered with the stream's
// description once the download buffer is in place, and stop, pause, resume
// and cancel.
#include "base/log/log.h"
#include "rtc/transfer/media/download.h"
#include "rtc/transfer/phone/p2p_cmd.h"

#include <mutex>

namespace phone_cmd
{

namespace
{

// The buffer a frame is sent from behind its 32-byte download head; false
// when it could not be had.
bool alloc_download(P2P_SESSION_S& s, const P2P_CMD_PARSE_T& head)
{
    std::lock_guard<std::mutex> lock(s.cmutex);
    s.pCmdCache = head;
    // The 32-byte download head goes in front of the largest frame.
    if (!s.dlBuff) {
        s.dlBuffLen = frame_size() + P2P_DL_HEAD_LEN;
        s.dlBuff = alloc_buffer(s.dlBuffLen);
    }
    if (!s.dlBuff) {
        PR_ERR("malloc failed");
        return false;
    }
    return true;
}

Handled download_start(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    P2P_SESSION_S& s = slot_of(slot);
    C2C_TRANS_CTRL_DL_START start{static_cast<UINT_T>(s.pbIndex), {word(body, len, 2), word(body, len, 3)}};
    s.dlReqId = head.reqId;
    PR_DEBUG("update reqId[%d]", head.reqId);
    const UINT_T result = alloc_download(s, head) ? RESULT_SUCCESS : RESULT_FAILED;
    const TRANS_IPC_AV_INFO& av = p2p_ctl().AVInfo;
    const UINT_T resp[11] = {word(body, len, 0),
                             static_cast<UINT_T>(av.video_codec[0]),
                             av.fps[0],
                             av.width[0],
                             av.height[0],
                             static_cast<UINT_T>(av.audio_codec),
                             static_cast<UINT_T>(av.audio_sample),
                             static_cast<UINT_T>(av.audio_channel),
                             static_cast<UINT_T>(av.audio_databits),
                             0,
                             result};
    // Raised once the buffer, the request id and the head of the answers
    // are in place and the start is answered: the download service may
    // send its first frame, or its end, before this thread runs again.
    const Handled answered = reply(slot, head, resp, sizeof resp);
    if (raise(TRANS_DOWNLOAD_START, &start) != 0 && result == RESULT_SUCCESS) {
        // The store refused the range after the phone was told the download
        // started: it hears the end now instead of waiting for data.
        PR_NOTICE("download refused by the store, session[%d]", slot);
        ravu_ipc_4_app_download_status(static_cast<UINT_T>(slot), 100);
    }
    return answered;
}

} // namespace

Handled download_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    const UINT_T channel = word(body, len, 0);
    const UINT_T op = word(body, len, 1);
    PR_DEBUG("CTRL AUDIO session[%d]chn[%d] op[%d]", slot, channel, op);
    if (op == 0) {
        return download_start(slot, head, body, len);
    }
    static constexpr TRANSFER_EVENT_E kEvents[] = {TRANS_DOWNLOAD_STOP, TRANS_DOWNLOAD_PAUSE,
                                                   TRANS_DOWNLOAD_RESUME, TRANS_DOWNLOAD_CANCLE};
    if (op > 4) {
        PR_ERR("not support op[%d]", op);
        return true;
    }
    C2C_TRANS_CTRL_PB_CHANNEL arg{static_cast<UINT_T>(slot_of(slot).pbIndex)};
    raise(kEvents[op - 1], &arg);
    const UINT_T resp[3] = {channel, op, RESULT_SUCCESS};
    return reply(slot, head, resp, sizeof resp);
}

} // namespace phone_cmd
