/*
 * Sends a stored recording to an app client frame by frame: each frame gets a C2C_DOWNLOAD_HEAD
 * carrying the session's request id, is copied behind it into the session's download buffer, and
 * is written in pieces on one data channel, each piece waiting for room in the send queue. The
 * session must be in use and its download buffer present, both checked under the session's cmutex.
 * A failed write answers the client's cached command with an error body, and the status call
 * answers once the percent reaches 100.
 */
#include "rtc/transfer/media/download.h"

#include "base/log/log.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/media/media_use.h"
#include "rtc/transfer/transfer_internal.h"

#include <array>
#include <cstring>
#include <mutex>

namespace
{

// The download group's step in the log sequence, numbered as the command
// groups number theirs (16 + group).
constexpr BYTE_T kStepDownloadDone = 16 + 11;

constexpr INT_T kChannel = 3;

bool index_ok(UINT_T client)
{
    const P2P_CTL_S& ctl = p2p_ctl();
    // False when the session table is absent or the index is at or past maxClientCount, so callers
    // never index sessions out of range.
    return ctl.sessions && client < ctl.maxClientCount;
}

VOID_T reply(UINT_T client, UINT_T low_cmd, UINT_T result, UINT_T code)
{
    P2P_SESSION_S& s = p2p_ctl().sessions[client];
    P2P_CMD_PARSE_T head{};
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        // The cached command header is copied under cmutex, so the reply echoes the client's
        // request even while another thread replaces it; only low_cmd and the three-word body
        // differ.
        head = s.pCmdCache;
    }
    head.low_cmd = static_cast<USHORT_T>(low_cmd);
    const std::array<UINT_T, 3> body{0, result, code};
    p2p_session_pack_resp(static_cast<INT_T>(client), &head, body.data(), sizeof body);
}

// Writes one piece whole once the queue has room. 0, or -1.
INT_T write_piece(P2P_SESSION_S& s, const BYTE_T* piece, UINT_T len)
{
    const TRANSFER_DATA_CALLS_S* calls = transfer_data_calls();
    const INT_T handle = s.session;
    // Polls every 100 ms until the queued bytes fall to P2P_QUEUE_LIMIT; a torn session or a
    // failed buffer check ends the wait with -1.
    for (;;) {
        if (s.media.torn) {
            return -1;
        }
        uint32_t used = 0;
        uint32_t recv_used = 0;
        if (calls->check_buffer(handle, kChannel, &used, &recv_used) != 0) {
            PR_ERR("Check_Buffer failed session[%d]", handle);
            return -1;
        }
        if (used <= static_cast<uint32_t>(P2P_QUEUE_LIMIT)) {
            break;
        }
        PR_DEBUG("buffer[%u] size too big", used);
        transfer_media_sleep_ms(100);
    }
    const INT_T rc = calls->send_data(handle, kChannel, piece, static_cast<int>(len), -1);
    if (rc == static_cast<INT_T>(len)) {
        return 0;
    }
    PR_ERR("Write data failed [%d][%u]", rc, len);
    if (rc > 0) {
        s.media.torn = true; // the client's stream would read later bytes as this frame's rest
    }
    return -1;
}

} // namespace

INT_T ravu_ipc_4_app_download_data(UINT_T client, STORAGE_FRAME_HEAD_S* head, BYTE_T* data)
{
    if (head == nullptr || data == nullptr || !index_ok(client)) {
        PR_ERR("input pram error");
        return -2;
    }
    P2P_CTL_S& ctl = p2p_ctl();
    if (ctl.inited != 1) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    P2P_SESSION_S& s = ctl.sessions[client];
    P2pSlotUse use;
    BYTE_T* buf = nullptr;
    UINT_T buf_len = 0;
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        if (s.status == P2P_SESSION_FREE) {
            PR_ERR("sesion running status[%d]", s.status.load());
            return -1;
        }
        if (!s.dlBuff) {
            PR_ERR("client [%u] download not start", client);
            return -1;
        }
        use.take(s);
        buf = s.dlBuff.get();
        buf_len = s.dlBuffLen;
    }
    // Stored frames are outside input: the head and data must fit the buffer.
    if (head->size > buf_len || head->size + P2P_DL_HEAD_LEN > buf_len) {
        PR_ERR("client [%u] frame size[%u] + head[%u] above buffer[%u]", client, head->size, P2P_DL_HEAD_LEN,
               buf_len);
        return -2;
    }
    // Held over every piece of the frame, so no other send under this lock can put bytes between
    // them.
    std::lock_guard<std::recursive_mutex> send(s.media.send_lock);
    C2C_DOWNLOAD_HEAD dl{};
    dl.type = head->type;
    dl.size = head->size;
    dl.timestamp = head->timestamp;
    dl.pts = head->pts;
    dl.reqId = s.dlReqId;
    std::memcpy(buf, &dl, sizeof dl);
    std::memcpy(buf + P2P_DL_HEAD_LEN, data, head->size);
    const UINT_T total = head->size + P2P_DL_HEAD_LEN;
    // Rounded up: were P2P_DL_PIECE 1024, a total of 2500 gives 2 + 1 = 3 pieces, the last one
    // 2500 - 2048 = 452 bytes.
    const UINT_T pieces = total / P2P_DL_PIECE + (total % P2P_DL_PIECE != 0 ? 1 : 0);
    PR_DEBUG("frame type[%u] size[%u] totol len[%u] spilt[%u]", head->type, head->size, total, pieces);
    for (UINT_T i = 0; i < pieces; ++i) {
        const UINT_T len = i + 1 < pieces ? P2P_DL_PIECE : total - P2P_DL_PIECE * i;
        if (write_piece(s, buf + P2P_DL_PIECE * i, len) != 0) {
            PR_ERR("send failed to app");
            reply(client, 0, 0, 2);
            return -1;
        }
    }
    return 0;
}

INT_T ravu_ipc_4_app_download_status(UINT_T client, UINT_T percent)
{
    P2P_CTL_S& ctl = p2p_ctl();
    if (ctl.inited != 1) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    if (!index_ok(client)) {
        PR_ERR("client num [%u]", client);
        return -2;
    }
    P2P_SESSION_S& s = ctl.sessions[client];
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        if (s.status == P2P_SESSION_FREE || !s.dlBuff) {
            PR_ERR("client [%u] download not start status[%d]", client, s.status.load());
            return -1;
        }
    }
    // Any other percent is accepted with nothing sent.
    if (percent == 100) {
        PR_NOTICE("send finish to app");
        p2p_log_step(kStepDownloadDone, static_cast<INT_T>(client));
        reply(client, 1, 1, 3);
    }
    return 0;
}
