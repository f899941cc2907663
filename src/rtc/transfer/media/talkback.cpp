/*
 * Runs talkback for one client at a time: a start claims the speaker in P2P_TALKBACK_S in two
 * steps (speakSwitch 2 while the application's start event runs, then 1 once accepted), bumps the
 * generation and wakes the talkback thread. The thread sleeps on the condition variable while
 * nobody holds the speaker. Otherwise it reads 32-byte heads and their audio from channel 2 of the
 * holder's session into one buffer and checks the mark and size. It then passes each complete
 * frame to deliver, which drops frames of an older generation or request id and frames running too
 * far ahead of local time. Every end goes through end_locked, so only the caller that turns
 * speakSwitch from 1 to 0 raises the stop event.
 */
#include "rtc/transfer/media/talkback.h"

#include "base/log/log.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/transfer_internal.h"

#include <array>
#include <chrono>
#include <cstring>

namespace
{

// The result recv_data gives when nothing arrived within its wait: the thread reads again and
// keeps the partial buffer.
constexpr INT_T kTimeout = -3;
// The idle thread's longest sleep: only a change made without a wake-up
// would wait for it.
constexpr UINT_T kIdleCapMs = 60000;

P2P_TALKBACK_S& talk()
{
    return p2p_ctl().talk;
}

// Results after which the thread treats the holder's session as closed and ends the talkback
// instead of retrying.
bool gone(INT_T rc)
{
    return rc == -11 || rc == -12 || rc == -13 || rc == -14;
}

// Returns 99 and raises nothing when no event callback is registered; otherwise it returns the
// application's result. Each caller calls it after releasing the talkback mutex.
INT_T raise_stop()
{
    TRANSFER_EVENT_CB cb = p2p_event_cb();
    if (cb == nullptr) {
        return 99;
    }
    INT_T arg = 1;
    const INT_T rc = cb(TRANS_SPEAKER_STOP, &arg);
    PR_NOTICE("TRANS_SPEAKER_Stop return %d", rc);
    return rc;
}

// Ends the talkback of generation `gen` when it still holds the speaker;
// the caller raises the stop event when this returns true.
bool end_locked(P2P_TALKBACK_S& t, UINT_T gen)
{
    // The generation check stops a thread that read under an earlier talkback from ending a newer
    // one, e.g. a thread still holding gen 3 after a restart raised it to 4 gets false.
    if (t.speakSwitch != 1 || t.generation != gen) {
        return false;
    }
    t.speakSwitch = 0;
    t.spkSessionId = -1;
    return true;
}

VOID_T end_talk(UINT_T gen)
{
    P2P_TALKBACK_S& t = talk();
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        ended = end_locked(t, gen);
    }
    if (ended) {
        raise_stop();
    }
}

// Maps the head's sample-rate code to Hz as the index of the table: code 3 gives 16000; code 9 and
// above gives 0.
UINT_T sample_hz(UINT_T code)
{
    static constexpr std::array<UINT_T, 9> kRates = {8000,  11000, 12000, 16000, 22000,
                                                     24000, 32000, 44000, 48000};
    return code < kRates.size() ? kRates[code] : 0;
}

// Whether the frame is in time; counts it. Under the talkback mutex.
bool in_time(P2P_TALKBACK_S& t, INT_T handle, UINT_T timestamp)
{
    const UINT_T now = transfer_media_now_ms();
    // The first frame of a talkback anchors both clocks: local time now and the sender's stamp.
    if (t.speakCnt == 0) {
        t.speakStartT = now;
        t.speakTransT = timestamp;
        t.speakCnt = 1;
        return true;
    }
    // Drops a frame whose stamp is ahead of the elapsed local time by more than 5000 ms. For
    // example, with an anchor at local 1000 and stamp 50000, a frame stamped 58000 at local 3000
    // is 8000 ahead against 2000 + 5000 and is dropped. The subtraction is unsigned, so a stamp
    // below the anchor also counts as far ahead.
    if (timestamp - t.speakTransT > (now - t.speakStartT) + P2P_SPEAKER_EARLY_MS) {
        PR_WARN("session[%d] speak data overdua time[%u~%u] time[%u~%u]", handle, t.speakTransT, timestamp,
                t.speakStartT, now);
        return false;
    }
    ++t.speakCnt;
    return true;
}

VOID_T deliver(INT_T handle, const P2P_SPEAKER_PARSE_T& head, BYTE_T* audio, UINT_T gen)
{
    TRANSFER_REV_AUDIO_CB cb = p2p_audio_cb();
    P2P_TALKBACK_S& t = talk();
    UINT_T cnt = 0;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // Drops a frame read for a talkback that has since ended or restarted, or one carrying
        // another command's reqId. The callback later runs outside the lock, using the count
        // copied here.
        if (cb == nullptr || t.generation != gen || head.reqId != t.speakReqId) {
            return;
        }
        if (!in_time(t, handle, head.timestamp)) {
            return;
        }
        cnt = t.speakCnt;
    }
    TRANSFER_AUDIO_FRAME_S frame{};
    // Wire codes 128..137 become codec ids 100..109, e.g. 130 becomes 102; any other code is
    // passed on as PCM.
    if (head.audio_codec >= 128 && head.audio_codec <= 137) {
        frame.audio_codec = static_cast<RAVU_CODEC_ID>(100 + head.audio_codec - 128);
    } else {
        PR_WARN("un likely[%u]", head.audio_codec);
        frame.audio_codec = RAVU_CODEC_AUDIO_PCM;
    }
    frame.audio_sample = sample_hz(head.audio_sample);
    // Databits code 0 means 8 bits and any other code means 16; a channel value above 1 is passed
    // as 0.
    frame.audio_databits = head.audio_databits == 0 ? 8 : 16;
    frame.audio_channel = head.audio_channel <= 1 ? head.audio_channel : 0;
    frame.p_audio_buf = audio;
    frame.buf_len = head.buf_len;
    // Logs the 1st, 101st, 201st... frame of a talkback.
    if (cnt % 100 == 1) {
        PR_DEBUG("session[%d] recv speaker codec[%u][%d] cnt[%u] len[%u]", handle, head.audio_codec,
                 static_cast<INT_T>(frame.audio_codec), cnt, head.buf_len);
    }
    // The audio pointer is into the thread's receive buffer, which the next frame's reads
    // overwrite.
    cb(&frame, 1);
}

} // namespace

INT_T __p2p_session_trans_speaker_start(INT_T slot, INT_T req_id)
{
    P2P_CTL_S& ctl = p2p_ctl();
    if (!ctl.sessions || slot < 0 || static_cast<UINT_T>(slot) >= ctl.maxClientCount) {
        return -1;
    }
    P2P_TALKBACK_S& t = ctl.talk;
    TRANSFER_EVENT_CB cb = p2p_event_cb();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // A speakSwitch of 2 makes a second start fail while the first is still asking the
        // application with the lock released.
        if (cb == nullptr || t.speakSwitch != 0) {
            PR_ERR("speaker already start cb[%p] session[%d]", reinterpret_cast<VOID_T*>(cb), t.spkSessionId);
            return -1;
        }
        t.speakSwitch = 2; // claimed while the application is asked
    }
    INT_T arg = 1;
    // Any non-zero result refuses the start and returns the speaker to idle.
    const INT_T rc = cb(TRANS_SPEAKER_START, &arg);
    std::lock_guard<std::mutex> lock(t.mutex);
    if (rc != 0) {
        PR_ERR("TRANS_SPEAKER_START return %d", rc);
        t.speakSwitch = 0;
        return -1;
    }
    P2P_SESSION_S& s = ctl.sessions[static_cast<size_t>(slot)];
    // Resetting speakCnt makes the first frame re-anchor in_time. The generation bump makes the
    // thread drop any partial frame and deliver reject frames of the old talkback. The notify ends
    // the thread's idle sleep.
    t.speakSwitch = 1;
    t.spkSessionId = s.session;
    t.spkP2pType = 1;
    t.speakReqId = req_id;
    t.speakCnt = 0;
    ++t.generation;
    t.wake.notify_all();
    return 0;
}

INT_T __p2p_session_trans_speaker_stop(INT_T slot)
{
    P2P_CTL_S& ctl = p2p_ctl();
    if (!ctl.sessions || slot < 0 || static_cast<UINT_T>(slot) >= ctl.maxClientCount) {
        PR_ERR("param error");
        return -2;
    }
    P2P_TALKBACK_S& t = ctl.talk;
    // Only the session that holds the speaker may stop it.
    const INT_T handle = ctl.sessions[static_cast<size_t>(slot)].session;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.speakSwitch != 1) {
            PR_DEBUG("speaker not start");
            return -1;
        }
        if (handle != t.spkSessionId) {
            PR_DEBUG("speaker session not match [%d] [%d]", handle, t.spkSessionId);
            return -1;
        }
        // This always succeeds, since speakSwitch was checked under the same lock and the current
        // generation is used.
        end_locked(t, t.generation);
    }
    return raise_stop();
}

VOID_T p2p_speaker_task_stop(std::atomic<INT_T>* stat, INT_T value)
{
    P2P_TALKBACK_S& t = talk();
    // Set under the mutex so that the thread cannot check its predicate, miss the change and then
    // sleep through the notify.
    const std::lock_guard<std::mutex> lock(t.mutex);
    *stat = value;
    t.wake.notify_all();
}

VOID_T p2p_speaker_release(INT_T slot)
{
    __p2p_session_trans_speaker_stop(slot);
}

// The buffer fill, the generation it belongs to and the parsed head persist across turns of the
// loop.
VOID_T __p2p_sessions_speaker_task(std::atomic<INT_T>* stat)
{
    P2P_TALKBACK_S& t = talk();
    std::array<BYTE_T, P2P_SPEAKER_BUF_LEN> buf{};
    UINT_T have = 0;
    UINT_T gen = 0;
    P2P_SPEAKER_PARSE_T head{};
    while (stat->load() == 1) {
        ++t.turns;
        INT_T handle = -1;
        {
            std::unique_lock<std::mutex> lock(t.mutex);
            // Nobody talks: sleeps until a start is accepted or the stop.
            t.wake.wait_for(lock, std::chrono::milliseconds(kIdleCapMs), [&t, stat] {
                // A change made without a notify is still seen after at most 60 s.
                return stat->load() != 1 || (t.speakSwitch == 1 && t.spkP2pType == 1);
            });
            if (t.speakSwitch == 1 && t.spkP2pType == 1) {
                handle = t.spkSessionId;
                if (t.generation != gen) {
                    gen = t.generation; // a new talkback starts with an empty buffer
                    have = 0;
                }
            }
        }
        if (handle < 0) {
            // With nobody holding the speaker, partial data is discarded.
            have = 0;
            continue;
        }
        // The first read asks for the 32-byte head; after that it asks for the head plus buf_len.
        // For example, buf_len 320 keeps reading until have reaches 352.
        const UINT_T whole =
            have < P2P_SPEAKER_HEAD_LEN ? P2P_SPEAKER_HEAD_LEN : P2P_SPEAKER_HEAD_LEN + head.buf_len;
        int len = static_cast<int>(whole - have);
        // Channel 2 with a 200 ms wait; len goes in as the room left and comes back as the bytes
        // read.
        const INT_T rc = transfer_data_calls()->recv_data(handle, 2, buf.data() + have, &len, 200);
        if (gone(rc)) {
            PR_NOTICE(" session closed[%d] exit speaker task", handle);
            // Ends the talkback only if this generation still holds it; the next turn then sleeps.
            end_talk(gen);
            continue;
        }
        if (rc == kTimeout) {
            continue;
        }
        // A length larger than what was asked would push have past the frame end, so the read is
        // skipped.
        if (rc < 0 || len < 0 || static_cast<UINT_T>(len) > whole - have) {
            PR_ERR(" read data failed ret[%d] session[%d] wholeData[%u]readsize[%u]curRead[%d]", rc, handle,
                   whole, have, len);
            continue;
        }
        have += static_cast<UINT_T>(len);
        // The head is parsed once, when the fill first reaches 32 bytes, and not again while audio
        // is being read.
        if (have == P2P_SPEAKER_HEAD_LEN && whole == P2P_SPEAKER_HEAD_LEN) {
            std::memcpy(&head, buf.data(), sizeof head);
            if (head.mark != P2P_CMD_MARK) {
                PR_ERR("session[%d],data error", handle);
                end_talk(gen);
                continue;
            }
            // Keeps head and audio within the 16384-byte buffer: buf_len can be at most 16352.
            if (head.buf_len > P2P_SPEAKER_BUF_LEN - P2P_SPEAKER_HEAD_LEN) {
                PR_ERR("app send speaker data size error[%u]", head.buf_len + P2P_SPEAKER_HEAD_LEN);
                end_talk(gen);
                continue;
            }
        }
        // A frame with buf_len 0 is delivered as soon as its head is complete.
        if (have >= P2P_SPEAKER_HEAD_LEN && have == P2P_SPEAKER_HEAD_LEN + head.buf_len) {
            deliver(handle, head, buf.data() + P2P_SPEAKER_HEAD_LEN, gen);
            have = 0;
        }
    }
}
