// The command thread of a logged-in client: reads 20-byte heads and their
// bodies from channel 0, answers each, raises the application's events, and
// ends the session when the engine reports it gone.
#include "base/log/log.h"
#include "media/ring/ring_buffer.h"
#include "rtc/engine/rtc_first_frame.h"
#include "rtc/transfer/media/download.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/transfer_internal.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

constexpr UINT_T kBodyMax = P2P_CMD_BUF_LEN - P2P_CMD_HEAD_LEN; // 236
constexpr UINT_T kProtocolVersion = 0x00010001;
constexpr INT_T kAudioRingChannel = 9;

enum : UINT_T {
    RESULT_RECV = 1,
    RESULT_FAILED = 2,
    RESULT_SUCCESS = 3,
};

struct ComResp {
    UINT_T channel;
    UINT_T result;
};

// The handling of one command: false when the session must end (a reply
// could be taken only in part).
using Handled = bool;

bool session_gone(INT_T rc)
{
    return rc == -1 || rc == -5 || rc == -11 || rc == -12 || rc == -13 || rc == -14;
}

INT_T raise(TRANSFER_EVENT_E event, VOID_T* args)
{
    TRANSFER_EVENT_CB cb = p2p_event_cb();
    return cb != nullptr ? cb(event, args) : -1;
}

UINT_T word(const BYTE_T* body, UINT_T len, UINT_T index)
{
    UINT_T v = 0;
    if ((index + 1) * 4 <= len) {
        std::memcpy(&v, body + index * 4, 4);
    }
    return v;
}

// Sent whole, refused, or taken in part; only the last breaks the stream.
Handled reply(INT_T slot, const P2P_CMD_PARSE_T& head, const VOID_T* body, UINT_T len)
{
    const INT_T rc = p2p_session_pack_resp(slot, &head, body, len);
    return !(rc >= 0 && static_cast<UINT_T>(rc) != P2P_CMD_HEAD_LEN + len);
}

Handled com_reply(INT_T slot, const P2P_CMD_PARSE_T& head, UINT_T channel, UINT_T result)
{
    const ComResp r{channel, result};
    return reply(slot, head, &r, sizeof r);
}

// Two idle reads in a row, or 300 checks (about 9 s at the default pause). A use of the media buffers is
// taken in the same hold of the slot mutex that sees a media bit of cmd: with none of them set and no use
// held under that mutex, no use can begin, and the slot is idle at once (a live start then waits for no
// poll).
VOID_T wait_concurr_idle(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        if ((s.cmd & (P2P_VIDEO | P2P_AUDIO | P2P_PB_VIDEO | P2P_PB_AUDIO)) == 0 &&
            s.p2pBuffStat.load() == 0) {
            PR_DEBUG("session[%d] concurr idle", slot);
            return;
        }
    }
    INT_T idle = 0;
    INT_T checks = 0;
    for (; checks < 300 && idle < 2; ++checks) {
        idle = s.p2pBuffStat.load() == 0 ? idle + 1 : 0;
        if (idle >= 2) {
            break;
        }
        if (checks % 100 == 99) {
            PR_DEBUG("session[%d] wait ...", slot);
        }
        transfer_media_sleep_ms(transfer_idle_check_ms());
    }
    PR_DEBUG("session[%d] concurr idle[%d][%d]", slot, idle, checks);
}

// Until no SD thread or sender holds a use of the slot's buffers.
VOID_T wait_buffers_unused(P2P_SESSION_S& s)
{
    while (s.p2pBuffStat.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

UINT_T frame_size()
{
    const INT_T size = ravu_ipc_ring_buffer_get_max_frame_size();
    return size <= 0 ? P2P_DEFAULT_FRAME_SIZE : static_cast<UINT_T>(size);
}

SlotBuffer alloc_buffer(UINT_T size)
{
    return SlotBuffer(static_cast<BYTE_T*>(std::calloc(size, 1)));
}

bool alloc_video(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    std::lock_guard<std::mutex> lock(s.cmutex);
    if (!s.pVideoData) {
        s.VideoDataLen = frame_size();
        s.pVideoData = alloc_buffer(s.VideoDataLen);
        if (!s.pVideoData) {
            PR_ERR("session[%d] pVideoData malloc failed", slot);
            return false;
        }
    }
    if (!s.pVideoRtpBuff) {
        s.pVideoRtpBuff = alloc_buffer(P2P_RTP_BUF_LEN);
        if (!s.pVideoRtpBuff) {
            PR_ERR("session[%d] rtpBuff malloc failed", slot);
            return false;
        }
    }
    return true;
}

bool alloc_audio(P2P_SESSION_S& s)
{
    std::lock_guard<std::mutex> lock(s.cmutex);
    if (!s.pAudioRtpBuff) {
        s.pAudioRtpBuff = alloc_buffer(P2P_RTP_BUF_LEN);
    }
    if (!s.pAudioAesBuff) {
        s.pAudioAesBuff = alloc_buffer(P2P_RTP_BUF_LEN);
    }
    if (s.pAudioRtpBuff) {
        std::memset(s.pAudioRtpBuff.get(), 0, P2P_RTP_BUF_LEN);
    }
    return s.pAudioRtpBuff && s.pAudioAesBuff;
}

VOID_T reset_reader(INT_T channel, INT_T slot)
{
    const INT_T reader = p2p_session_reader_slot(slot);
    if (reader >= 0) {
        ravu_ipc_ring_buffer_clean_user_state(channel, reader);
    }
}

VOID_T clear_cmd(P2P_SESSION_S& s, UINT_T bits)
{
    s.cmd.fetch_and(~bits);
}

// Live video and audio stop before playback (events 1 and 3).
VOID_T stop_live(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    C2C_TRANS_CTRL_VIDEO_START arg{static_cast<UINT_T>(s.pbIndex), TRANSFER_SOURCE_TYPE_P2P};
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

VOID_T live_video_start(INT_T slot, const P2P_CMD_PARSE_T& head, UINT_T channel)
{
    P2P_SESSION_S& s = slot_of(slot);
    s.videoReqId = head.reqId;
    if (channel != 0) {
        PR_DEBUG("session [%d] recv chn[%d]", slot, channel);
        s.curClarity = static_cast<INT_T>(channel);
    }
    if ((s.cmd & P2P_VIDEO) != 0 || p2p_event_cb() == nullptr) {
        PR_ERR((s.cmd & P2P_VIDEO) != 0 ? "param error or video started" : "session[%d] event cb not enable",
               slot);
        PR_ERR("CTRL VIDEO START failed");
        return;
    }
    reset_reader(p2p_clarity_channel(s.curClarity), slot);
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
    wait_concurr_idle(slot);
    if (!alloc_video(slot)) {
        return;
    }
    std::memset(s.pVideoRtpBuff.get(), 0, P2P_RTP_BUF_LEN);
    PR_NOTICE("session[%d] [%d] send video start to dev", slot, s.pbIndex);
    C2C_TRANS_CTRL_VIDEO_START arg{static_cast<UINT_T>(s.pbIndex), TRANSFER_SOURCE_TYPE_P2P};
    raise(TRANS_LIVE_VIDEO_START, &arg);
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        s.status = 2;
        s.cmd |= P2P_VIDEO;
    }
    transfer_sender_kick(&s.sender_arg);
    rtc_first_frame_step(s.session, "live started");
    PR_NOTICE("session video start[%d]", slot);
}

VOID_T live_video_ctrl(INT_T slot, const P2P_CMD_PARSE_T& head, UINT_T channel, UINT_T op)
{
    P2P_SESSION_S& s = slot_of(slot);
    C2C_TRANS_CTRL_VIDEO_START arg{static_cast<UINT_T>(s.pbIndex), TRANSFER_SOURCE_TYPE_P2P};
    switch (op) {
    case 0:
        live_video_start(slot, head, channel);
        break;
    case 3:
        if ((s.cmd & P2P_VIDEO) == 0) {
            PR_ERR("param error or session cmd[%d]", s.cmd.load());
            PR_ERR("CTRL VIDEO STOP failed");
            break;
        }
        PR_NOTICE("session[%d] [%d] send video stop to dev", slot, s.pbIndex);
        raise(TRANS_LIVE_VIDEO_STOP, &arg);
        {
            std::lock_guard<std::mutex> lock(s.cmutex);
            s.status = 1;
            clear_cmd(s, P2P_VIDEO);
        }
        PR_NOTICE("session[%d] video stop", slot);
        break;
    case 4:
        s.audioReqId = head.reqId;
        if (s.cmd & P2P_AUDIO) {
            PR_ERR("param error or audio started");
            break;
        }
        PR_NOTICE("session[%d] [%d] send audio start to dev", slot, s.pbIndex);
        raise(TRANS_LIVE_AUDIO_START, &arg);
        reset_reader(kAudioRingChannel, slot);
        if (alloc_audio(s)) {
            s.cmd |= P2P_AUDIO;
        }
        break;
    case 5:
        if ((s.cmd & P2P_AUDIO) == 0) {
            PR_ERR("param error or audio not start");
            break;
        }
        PR_NOTICE("session[%d] [%d] send audio stop to dev", slot, s.pbIndex);
        raise(TRANS_LIVE_AUDIO_STOP, &arg);
        clear_cmd(s, P2P_AUDIO);
        break;
    default:
        PR_ERR("CTRL ERROR chn[%d] op[%d]", channel, op);
        break;
    }
}

VOID_T playback_ctrl(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    P2P_SESSION_S& s = slot_of(slot);
    const UINT_T channel = word(body, len, 0);
    const UINT_T op = word(body, len, 1);
    C2C_TRANS_CTRL_PB_PAUSE pb{static_cast<UINT_T>(s.pbIndex)};
    switch (op) {
    case 0: {
        s.videoReqId = head.reqId;
        s.pbRespHead = head;
        if (s.status == 2) {
            stop_live(slot);
        }
        wait_concurr_idle(slot);
        if (!alloc_video(slot)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(s.cmutex);
            if ((s.cmd & P2P_PB_VIDEO) == 0) {
                std::memset(s.pVideoRtpBuff.get(), 0, P2P_RTP_BUF_LEN);
            }
            s.cmd = (s.cmd & ~static_cast<UINT_T>(P2P_PB_PAUSE)) | P2P_PB_VIDEO;
            s.status = 2;
        }
        C2C_TRANS_CTRL_PB_START start{
            static_cast<UINT_T>(s.pbIndex), {word(body, len, 2), word(body, len, 3)}, word(body, len, 4)};
        raise(TRANS_PLAYBACK_START_TS, &start);
        break;
    }
    case 1:
        if (s.cmd & P2P_PB_VIDEO) {
            raise(TRANS_PLAYBACK_PAUSE, &pb);
            s.cmd |= P2P_PB_PAUSE;
        } else {
            PR_WARN("cur session cmd[%d]", s.cmd.load());
        }
        break;
    case 2:
        s.videoReqId = head.reqId;
        if ((s.cmd & P2P_PB_PAUSE) == 0) {
            PR_WARN("cur session cmd[%d] not in pause", s.cmd.load());
            break;
        }
        stop_live(slot);
        wait_concurr_idle(slot);
        raise(TRANS_PLAYBACK_RESUME, &pb);
        s.status = 2;
        clear_cmd(s, P2P_PB_PAUSE);
        break;
    case 3:
        if ((s.cmd & P2P_PB_VIDEO) == 0) {
            PR_WARN("session[%d] cur cmd[%d]", slot, s.cmd.load());
            break;
        }
        raise(TRANS_PLAYBACK_PAUSE, &pb);
        {
            std::lock_guard<std::mutex> lock(s.cmutex);
            s.status = 1;
            s.cmd = (s.cmd & ~static_cast<UINT_T>(P2P_PB_VIDEO | P2P_PB_AUDIO)) | P2P_PB_PAUSE;
        }
        break;
    case 4:
        s.audioReqId = head.reqId;
        s.aFrameCnt = 0;
        if (s.cmd & P2P_PB_AUDIO) {
            PR_WARN("session[%d] audio already open", slot);
            break;
        }
        if (alloc_audio(s)) {
            s.cmd |= P2P_PB_AUDIO;
            raise(TRANS_PLAYBACK_UNMUTE, &pb);
        }
        break;
    case 5:
        raise(TRANS_PLAYBACK_MUTE, &pb);
        clear_cmd(s, P2P_PB_AUDIO);
        PR_DEBUG("session pb audio stop[%d]", slot);
        break;
    default:
        PR_ERR("CTRL chn[%d] op[%d] cur not support", channel, op);
        break;
    }
}

Handled query_day(INT_T slot, const P2P_CMD_PARSE_T& head, BYTE_T* body, UINT_T len)
{
    P2P_SESSION_S& s = slot_of(slot);
    const UINT_T index = static_cast<UINT_T>(s.pbIndex);
    C2C_TRANS_QUERY_PB_DAY_RESP q{index, word(body, len, 1), word(body, len, 2), word(body, len, 3), nullptr};
    raise(TRANS_PLAYBACK_QUERY_DAY_TS, &q);
    if (q.alarm_arr == nullptr) {
        return com_reply(slot, head, index, RESULT_FAILED);
    }
    const UINT_T n = q.alarm_arr->file_count;
    // A count that cannot be a real day's list is refused like a failed allocation.
    std::vector<BYTE_T> out;
    if (n > 100000) {
        std::free(q.alarm_arr);
        PR_ERR("malloc failed[%d][%d]", slot, n);
        return com_reply(slot, head, index, RESULT_FAILED);
    }
    out.resize(24 + 12 * static_cast<size_t>(n), 0);
    std::memcpy(out.data(), body, 16 <= len ? 16 : len);
    std::memcpy(out.data(), &index, 4);
    std::memcpy(out.data() + 16, q.alarm_arr, 4 + 12 * static_cast<size_t>(n));
    std::free(q.alarm_arr);
    return reply(slot, head, out.data(), static_cast<UINT_T>(out.size()));
}

Handled download_ctrl(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    P2P_SESSION_S& s = slot_of(slot);
    const UINT_T channel = word(body, len, 0);
    const UINT_T op = word(body, len, 1);
    PR_DEBUG("CTRL AUDIO session[%d]chn[%d] op[%d]", slot, channel, op);
    C2C_TRANS_CTRL_PB_CHANNEL arg{static_cast<UINT_T>(s.pbIndex)};
    if (op == 0) {
        C2C_TRANS_CTRL_DL_START start{static_cast<UINT_T>(s.pbIndex),
                                      {word(body, len, 2), word(body, len, 3)}};
        s.dlReqId = head.reqId;
        PR_DEBUG("update reqId[%d]", head.reqId);
        UINT_T result = RESULT_SUCCESS;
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
                result = RESULT_FAILED;
            }
        }
        const TRANS_IPC_AV_INFO& av = p2p_ctl().AVInfo;
        const UINT_T resp[11] = {channel,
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
        raise(TRANS_DOWNLOAD_START, &start);
        return answered;
    }
    static constexpr TRANSFER_EVENT_E kEvents[] = {TRANS_DOWNLOAD_STOP, TRANS_DOWNLOAD_PAUSE,
                                                   TRANS_DOWNLOAD_RESUME, TRANS_DOWNLOAD_CANCLE};
    if (op > 4) {
        PR_ERR("not support op[%d]", op);
        return true;
    }
    raise(kEvents[op - 1], &arg);
    const UINT_T resp[3] = {channel, op, RESULT_SUCCESS};
    return reply(slot, head, resp, sizeof resp);
}

Handled handle_command(INT_T slot, const P2P_CMD_PARSE_T& head, BYTE_T* body, UINT_T len)
{
    P2P_SESSION_S& s = slot_of(slot);
    const UINT_T channel = word(body, len, 0);
    const UINT_T index = static_cast<UINT_T>(s.pbIndex);
    if (head.high_cmd >= 6 && head.high_cmd <= 9) {
        p2p_log_step(static_cast<BYTE_T>(16 + head.high_cmd), static_cast<INT_T>(head.low_cmd));
    }
    switch (head.high_cmd) {
    case 0:
        return true;
    case 1: {
        std::array<BYTE_T, 8> ability{};
        std::memcpy(ability.data(), body, len < 8 ? len : 8);
        std::memset(ability.data() + 4, 0, 4);
        raise(TRANS_ABILITY_QUERY, ability.data());
        return reply(slot, head, ability.data(), ability.size());
    }
    case 2: {
        const P2P_CTL_S& ctl = p2p_ctl();
        const UINT_T resp[6] = {channel,
                                1,
                                static_cast<UINT_T>(ctl.rev_audio_codec),
                                static_cast<UINT_T>(ctl.audio_sample),
                                static_cast<UINT_T>(ctl.audio_databits),
                                static_cast<UINT_T>(ctl.audio_channel)};
        return reply(slot, head, resp, sizeof resp);
    }
    case 3:
        if (head.low_cmd == 0) {
            std::array<BYTE_T, 16> month{};
            std::memcpy(month.data(), body, len < 16 ? len : 16);
            std::memcpy(month.data(), &index, 4);
            std::memset(month.data() + 12, 0, 4);
            raise(TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY, month.data());
            return reply(slot, head, month.data(), month.size());
        }
        if (head.low_cmd == 1) {
            return query_day(slot, head, body, len);
        }
        PR_ERR("recv cmd [%d] error", head.low_cmd);
        return true;
    case 4:
        return com_reply(slot, head, channel, RESULT_FAILED);
    case 5: {
        const UINT_T resp[3] = {channel, 6, static_cast<UINT_T>(s.curClarity.load())};
        return reply(slot, head, resp, sizeof resp);
    }
    case 6:
        rtc_first_frame_step(s.session, "live command read");
        if (!com_reply(slot, head, channel, RESULT_RECV)) {
            return false;
        }
        live_video_ctrl(slot, head, channel, word(body, len, 1));
        return true;
    case 7:
        if (!com_reply(slot, head, channel, RESULT_RECV)) {
            return false;
        }
        playback_ctrl(slot, head, body, len);
        return true;
    case 8: {
        if (!com_reply(slot, head, channel, RESULT_RECV)) {
            return false;
        }
        const UINT_T op = word(body, len, 1);
        if (op == 0) {
            const bool taken = __p2p_session_trans_speaker_start(slot, head.reqId) == 0;
            return com_reply(slot, head, channel, taken ? RESULT_SUCCESS : RESULT_FAILED);
        }
        if (op == 1) {
            transfer_seams()->speaker_release(slot);
        } else {
            PR_ERR("cmd [%d] error", op);
        }
        return true;
    }
    case 9: {
        const UINT_T mode = word(body, len, 1);
        C2C_TRANS_LIVE_CLARITY_PARAM_S arg{
            mode == 4 ? TRANSFER_VIDEO_CLARITY_HIGH : TRANSFER_VIDEO_CLARITY_STANDARD, nullptr};
        raise(TRANS_LIVE_VIDEO_CLARITY_SET, &arg);
        s.videoReqId = head.reqId;
        s.curClarity = static_cast<INT_T>(mode);
        return com_reply(slot, head, channel, RESULT_SUCCESS);
    }
    case 10:
        return reply(slot, head, &kProtocolVersion, sizeof kProtocolVersion);
    case 11:
        return download_ctrl(slot, head, body, len);
    default: {
        PR_ERR("CTRL CMD ERROR[%d]", head.high_cmd);
        const std::array<BYTE_T, 8> zero{};
        return reply(slot, head, zero.data(), zero.size());
    }
    }
}

VOID_T session_end(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    P2P_CTL_S& ctl = p2p_ctl();
    PR_NOTICE("session[%d]exit", slot);
    PR_NOTICE("close session[%d]", slot);
    transfer_engine_ops()->close(s.session, P2P_CLOSE_SESSION_END);
    const UINT_T cmd = s.cmd;
    if (p2p_event_cb() != nullptr) {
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
    PR_DEBUG("session[%d] cmd[%x]", slot, cmd);
    {
        // No new use of the buffers from here on (the SD threads and the
        // sender take one only from a slot with status 2).
        std::lock_guard<std::mutex> lock(s.cmutex);
        s.status = 0;
        s.cmd = 0;
    }
    transfer_seams()->speaker_release(slot);
    s.videoSendStat = 2;
    // A sender waiting for a frame of a stalled ring would never return.
    p2p_release_ring_reader(slot);
    // Out of its nap at once: a login may be waiting for this slot.
    transfer_sender_wake(&s.sender_arg);
    if (s.videoSendThread.joinable()) {
        s.videoSendThread.join();
    }
    p2p_renew_ring_reader(slot);
    wait_buffers_unused(s);
    {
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
    s.session = 0;
    s.videoReqId = 0;
    s.audioReqId = 0;
    s.dlReqId = 0;
    s.vIFrameCnt = 0;
    s.aFrameCnt = 0;
    s.videoSendStat = 0;
    s.videoSendThreadSta = 0;
    s.p2pType = 0;
    s.curClarity = p2p_default_clarity();
    s.status = 0;
    PR_NOTICE("init over session[%d]", slot);
    ctl.client_num.fetch_sub(1);
    s.devSessionThreadSta = 0;
}

} // namespace

INT_T p2p_session_pack_resp(INT_T slot, const P2P_CMD_PARSE_T* head, const VOID_T* body, UINT_T len)
{
    if (head == nullptr || (body == nullptr && len != 0)) {
        PR_ERR("param error");
        return -2;
    }
    std::vector<BYTE_T> block(P2P_CMD_HEAD_LEN + len);
    P2P_CMD_PARSE_T out = *head;
    out.type = 1;
    out.length = len;
    std::memcpy(block.data(), &out, sizeof out);
    if (len != 0) {
        std::memcpy(block.data() + P2P_CMD_HEAD_LEN, body, len);
    }
    const INT_T rc = transfer_engine_ops()->send_data(slot_of(slot).session, 0, block.data(),
                                                      static_cast<int>(block.size()), -1);
    if (rc < 0) {
        PR_ERR("p2p Write failed ret = %d", rc);
    } else if (static_cast<size_t>(rc) != block.size()) {
        PR_ERR("session[%d] reply cut at [%d] of [%u]", slot, rc, static_cast<UINT_T>(block.size()));
    }
    return rc;
}

VOID_T p2p_sessions_proc(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    s.devSessionThreadSta = 1;
    std::array<BYTE_T, P2P_CMD_BUF_LEN> buf{};
    std::array<BYTE_T, 512> drop{};
    UINT_T have = 0;    // bytes of head and kept body
    UINT_T dropped = 0; // body bytes read past what the buffer keeps
    UINT_T passes = 0;
    P2P_CMD_PARSE_T head{};
    while (s.dev_session_stat == 1) {
        if (++passes % 100 == 0) {
            PR_DEBUG("session [%d] alive", slot);
        }
        UINT_T want = 0;
        BYTE_T* into = nullptr;
        if (have < P2P_CMD_HEAD_LEN) {
            want = P2P_CMD_HEAD_LEN - have;
            into = buf.data() + have;
        } else {
            const UINT_T kept = head.length < kBodyMax ? head.length : kBodyMax;
            if (have - P2P_CMD_HEAD_LEN < kept) {
                want = kept - (have - P2P_CMD_HEAD_LEN);
                into = buf.data() + have;
            } else {
                // Beyond the buffer: read and drop, so the stream stays in step.
                const UINT_T rest = head.length - kept - dropped;
                want = rest < drop.size() ? rest : static_cast<UINT_T>(drop.size());
                into = drop.data();
            }
        }
        if (want > 0) {
            int len = static_cast<int>(want);
            const INT_T rc = transfer_engine_ops()->recv_data(s.session, 0, into, &len, 100);
            if (session_gone(rc)) {
                PR_NOTICE("session[%d] was close by client ret[%d]", slot, rc);
                break;
            }
            if (rc != 0 && rc != -3) {
                PR_ERR("session[%d] ###### error ret = [%d]", slot, rc);
                continue;
            }
            if (len < 0 || static_cast<UINT_T>(len) > want) {
                PR_ERR("session[%d] read data error", slot);
                continue;
            }
            if (into == drop.data()) {
                dropped += static_cast<UINT_T>(len);
            } else {
                have += static_cast<UINT_T>(len);
            }
            if (have == P2P_CMD_HEAD_LEN && len > 0 && into != drop.data()) {
                std::memcpy(&head, buf.data(), sizeof head);
                if (head.mark != P2P_CMD_MARK) {
                    PR_ERR("session[%d] read data error mark[0x%x]", slot, head.mark);
                }
                if (head.length > kBodyMax) {
                    PR_WARN("session[%d] body of [%u] bytes, [%u] kept", slot, head.length, kBodyMax);
                }
            }
        }
        if (have < P2P_CMD_HEAD_LEN) {
            continue;
        }
        const UINT_T kept = head.length < kBodyMax ? head.length : kBodyMax;
        if (have - P2P_CMD_HEAD_LEN < kept || dropped < head.length - kept) {
            continue;
        }
        bool keep_going = true;
        if (p2p_event_cb() == nullptr) {
            PR_ERR("event call back not init");
        } else {
            keep_going = handle_command(slot, head, buf.data() + P2P_CMD_HEAD_LEN, kept);
        }
        buf.fill(0);
        have = 0;
        dropped = 0;
        head = {};
        if (!keep_going) {
            PR_ERR("session[%d] reply broken, session ends", slot);
            break;
        }
    }
    session_end(slot);
}
