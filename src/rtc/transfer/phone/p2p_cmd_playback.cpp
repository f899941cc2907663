// The SD playback commands: the month and day queries of recordings (3) and
// the playback control (7): start, pause, resume, stop, audio on and off.
#include "base/log/log.h"
#include "rtc/transfer/phone/p2p_cmd.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace phone_cmd
{

namespace
{

Handled query_month(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    const UINT_T index = static_cast<UINT_T>(slot_of(slot).pbIndex);
    std::array<BYTE_T, 16> month{};
    // Copies the body's first 16 bytes, zero-padded when shorter (len 8 leaves bytes 8 to 15
    // zero). The first word is then replaced by pbIndex and the last word cleared; the handler
    // fills the buffer in place, and all 16 bytes are the reply.
    std::memcpy(month.data(), body, len < 16 ? len : 16);
    std::memcpy(month.data(), &index, 4);
    std::memset(month.data() + 12, 0, 4);
    raise(TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY, month.data());
    return reply(slot, head, month.data(), month.size());
}

Handled query_day(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    P2P_SESSION_S& s = slot_of(slot);
    const UINT_T index = static_cast<UINT_T>(s.pbIndex);
    // pbIndex and body words 1 to 3 go to the handler, which may set alarm_arr to a list allocated
    // with malloc; this function frees it on every path.
    C2C_TRANS_QUERY_PB_DAY_RESP q{index, word(body, len, 1), word(body, len, 2), word(body, len, 3), nullptr};
    raise(TRANS_PLAYBACK_QUERY_DAY_TS, &q);
    // No list: the common reply "failed", with pbIndex as its channel.
    if (q.alarm_arr == nullptr) {
        return com_reply(slot, head, index, RESULT_FAILED);
    }
    const UINT_T n = q.alarm_arr->file_count;
    // A count that cannot be a real day's list is refused like a failed allocation.
    std::vector<BYTE_T> out;
    // More than 100000 files is refused.
    if (n > 100000) {
        std::free(q.alarm_arr);
        PR_ERR("malloc failed[%d][%d]", slot, n);
        return com_reply(slot, head, index, RESULT_FAILED);
    }
    // The reply is the 16 request bytes (pbIndex first), then the list's 4-byte count and 12 bytes
    // per file, plus 4 trailing zero bytes. For n = 2: 48 bytes, with 28 copied at offset 16 and
    // bytes 44 to 47 zero.
    out.resize(24 + 12 * static_cast<size_t>(n), 0);
    std::memcpy(out.data(), body, 16 <= len ? 16 : len);
    std::memcpy(out.data(), &index, 4);
    std::memcpy(out.data() + 16, q.alarm_arr, 4 + 12 * static_cast<size_t>(n));
    std::free(q.alarm_arr);
    return reply(slot, head, out.data(), static_cast<UINT_T>(out.size()));
}

VOID_T playback_start(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    P2P_SESSION_S& s = slot_of(slot);
    s.videoReqId = head.reqId;
    s.pbRespHead = head;
    // Live streams are stopped only when the status is streaming.
    if (s.status == P2P_SESSION_STREAMING) {
        stop_live(slot);
    }
    // The same order as a live start: streams stopped, wait for idle, then allocation.
    wait_concurr_idle(slot);
    if (!alloc_video(slot)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        // The RTP buffer is cleared only when no playback video was running; a start over a
        // running playback keeps its contents.
        if ((s.cmd & P2P_PB_VIDEO) == 0) {
            std::memset(s.pVideoRtpBuff.get(), 0, P2P_RTP_BUF_LEN);
        }
        // The pause bit is cleared and the video bit set in one hold, so a start after a pause or
        // stop counts as running.
        s.cmd = (s.cmd & ~static_cast<UINT_T>(P2P_PB_PAUSE)) | P2P_PB_VIDEO;
        s.status = P2P_SESSION_STREAMING;
    }
    // The range comes from body words 2 and 3 and word 4 follows it. The event is raised after the
    // bits are set, outside cmutex.
    C2C_TRANS_CTRL_PB_START start{
        static_cast<UINT_T>(s.pbIndex), {word(body, len, 2), word(body, len, 3)}, word(body, len, 4)};
    raise(TRANS_PLAYBACK_START_TS, &start);
}

VOID_T playback_pause(P2P_SESSION_S& s)
{
    C2C_TRANS_CTRL_PB_PAUSE pb{static_cast<UINT_T>(s.pbIndex)};
    // A pause without playback video is only logged. P2P_PB_VIDEO stays set while paused, so a
    // stop still applies to a paused playback.
    if (s.cmd & P2P_PB_VIDEO) {
        raise(TRANS_PLAYBACK_PAUSE, &pb);
        s.cmd |= P2P_PB_PAUSE;
    } else {
        PR_WARN("cur session cmd[%d]", s.cmd.load());
    }
}

VOID_T playback_resume(INT_T slot, const P2P_CMD_PARSE_T& head)
{
    P2P_SESSION_S& s = slot_of(slot);
    s.videoReqId = head.reqId;
    // A resume is taken only from pause. Live streams are stopped and the wait for idle done
    // before the resume event.
    if ((s.cmd & P2P_PB_PAUSE) == 0) {
        PR_WARN("cur session cmd[%d] not in pause", s.cmd.load());
        return;
    }
    stop_live(slot);
    wait_concurr_idle(slot);
    C2C_TRANS_CTRL_PB_PAUSE pb{static_cast<UINT_T>(s.pbIndex)};
    raise(TRANS_PLAYBACK_RESUME, &pb);
    s.status = P2P_SESSION_STREAMING;
    clear_cmd(s, P2P_PB_PAUSE);
}

VOID_T playback_stop(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    if ((s.cmd & P2P_PB_VIDEO) == 0) {
        PR_WARN("session[%d] cur cmd[%d]", slot, s.cmd.load());
        return;
    }
    C2C_TRANS_CTRL_PB_PAUSE pb{static_cast<UINT_T>(s.pbIndex)};
    // The stop is raised as a pause event. The bits drop video and audio and keep pause, so a
    // later resume (op 2) is accepted.
    raise(TRANS_PLAYBACK_PAUSE, &pb);
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        s.status = P2P_SESSION_LOGGED_IN;
        s.cmd = (s.cmd & ~static_cast<UINT_T>(P2P_PB_VIDEO | P2P_PB_AUDIO)) | P2P_PB_PAUSE;
    }
}

VOID_T playback_audio_on(INT_T slot, const P2P_CMD_PARSE_T& head)
{
    P2P_SESSION_S& s = slot_of(slot);
    s.audioReqId = head.reqId;
    // The request id and frame count are reset even when audio is already open.
    s.aFrameCnt = 0;
    if (s.cmd & P2P_PB_AUDIO) {
        PR_WARN("session[%d] audio already open", slot);
        return;
    }
    // Unmuted only when both audio buffers are in place.
    if (alloc_audio(s)) {
        s.cmd |= P2P_PB_AUDIO;
        C2C_TRANS_CTRL_PB_PAUSE pb{static_cast<UINT_T>(s.pbIndex)};
        raise(TRANS_PLAYBACK_UNMUTE, &pb);
    }
}

VOID_T playback_audio_off(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    C2C_TRANS_CTRL_PB_PAUSE pb{static_cast<UINT_T>(s.pbIndex)};
    // Muted, and the bit cleared, whether or not playback audio was on.
    raise(TRANS_PLAYBACK_MUTE, &pb);
    clear_cmd(s, P2P_PB_AUDIO);
    PR_DEBUG("session pb audio stop[%d]", slot);
}

} // namespace

Handled record_query_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    // low_cmd 0 is the month query and 1 the day query. Any other low_cmd is logged with no reply,
    // and the session goes on.
    if (head.low_cmd == 0) {
        return query_month(slot, head, body, len);
    }
    if (head.low_cmd == 1) {
        return query_day(slot, head, body, len);
    }
    PR_ERR("recv cmd [%d] error", head.low_cmd);
    return true;
}

Handled playback_cmd(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    Control c{};
    // Every op first gets the "received" reply. Only a broken stream ends the session; every op,
    // known or not, then returns true.
    if (!acknowledge(slot, head, body, len, c)) {
        return false;
    }
    switch (c.op) {
    case 0:
        playback_start(slot, head, body, len);
        break;
    case 1:
        playback_pause(slot_of(slot));
        break;
    case 2:
        playback_resume(slot, head);
        break;
    case 3:
        playback_stop(slot);
        break;
    case 4:
        playback_audio_on(slot, head);
        break;
    case 5:
        playback_audio_off(slot);
        break;
    default:
        PR_ERR("CTRL chn[%d] op[%d] cur not support", c.channel, c.op);
        break;
    }
    return true;
}

} // namespace phone_cmd
