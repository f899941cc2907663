/*
 * Arbitrates one talkback speaker among browser sessions, each function first taking the speaker
 * mutex. A session's end marks its channel in the ended mask and stops the speaker if that channel
 * owns it; a new session clears the mark and its talk time. Requests start or stop the speaker
 * through the event callback, while talk frames can hand it over: a channel whose talk begins
 * after a gap takes it, and only the owner's frames are played.
 */
#include "rtc/transfer/browser/webrtc_speaker.h"

#include "base/log/log.h"
#include "rtc/transfer/browser/webrtc_session.h"

namespace
{

// With no callback the event counts as failed (-1), so callers leave the speaker's state
// unchanged.
INT_T raise(TRANSFER_EVENT_CB cb, TRANSFER_EVENT_E event)
{
    if (cb == nullptr) {
        return -1;
    }
    INT_T arg = kSourceWebrtc;
    return cb(event, &arg);
}

UINT_T bit(INT_T channel)
{
    // Channels outside 0..31 get no bit: never marked ended, refused by webrtc_speaker_heard,
    // which keeps the heard_ms index in range.
    return channel >= 0 && channel < 32 ? 1u << channel : 0u;
}

} // namespace

INT_T webrtc_speaker_set(WEBRTC_SPEAKER_S* sp, INT_T channel, INT_T value, TRANSFER_EVENT_CB cb)
{
    WEBRTC_SPEAKER_S& s = *sp;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (value == 1) {
        if ((s.ended & bit(channel)) != 0) {
            PR_ERR("speaker start refused: the session of channel %d has ended", channel);
            return -1;
        }
        if (s.on) {
            // Not a fault: the speaker plays the session that talks, and this
            // one takes it with its first talk frame.
            PR_NOTICE("speaker held by channel %d: channel %d takes it when it talks", s.channel, channel);
            return -1;
        }
        const INT_T rc = raise(cb, TRANS_SPEAKER_START);
        if (rc != 0) {
            PR_ERR("speak set failed! %d", rc);
            return -1;
        }
        s.on = true;
        s.channel = channel;
        PR_NOTICE("TRANS_SPEAKER_START channel:%d return %d", channel, rc);
        return 0;
    }
    // A stop counts only from the recorded owner's channel; a stop from any other session leaves
    // the speaker as it is.
    if (s.channel != channel) {
        PR_ERR("speaker channel not match [%d] [%d], audio stop failed", s.channel, channel);
        return -1;
    }
    const INT_T rc = raise(cb, TRANS_SPEAKER_STOP);
    if (rc != 0) {
        PR_ERR("speak set failed! %d", rc);
        return -1;
    }
    s.on = false;
    PR_NOTICE("TRANS_SPEAKER_STOP channel:%d return %d", channel, rc);
    return 0;
}

VOID_T webrtc_speaker_release(WEBRTC_SPEAKER_S* sp, INT_T channel, TRANSFER_EVENT_CB cb)
{
    WEBRTC_SPEAKER_S& s = *sp;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Marked before the owner check, so a start request racing this end is refused even when this
    // channel never held the speaker.
    s.ended |= bit(channel);
    if (!s.on || s.channel != channel) {
        return;
    }
    const INT_T rc = raise(cb, TRANS_SPEAKER_STOP);
    s.on = false;
    PR_NOTICE("rtc close,TRANS_SPEAKER_STOP return %d", rc);
}

BOOL_T webrtc_speaker_heard(WEBRTC_SPEAKER_S* sp, INT_T channel, UINT64_T now_ms, TRANSFER_EVENT_CB cb)
{
    WEBRTC_SPEAKER_S& s = *sp;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (bit(channel) == 0 || (s.ended & bit(channel)) != 0) {
        return FALSE;
    }
    UINT64_T& last = s.heard_ms[static_cast<size_t>(channel)];
    // For example, last 3000 and now 3800 is the same talk (800 < 1000); now 4000 begins a new
    // one.
    const bool talk_begins = last == 0 || now_ms - last >= WEBRTC_TALK_GAP_MS;
    // 0 means no frame since the start, so a frame stamped 0 is stored as 1.
    last = now_ms != 0 ? now_ms : 1;
    if (s.on && s.channel == channel) {
        return TRUE;
    }
    if (!talk_begins) {
        return FALSE; // another session's talk began later: it keeps the speaker
    }
    if (s.on) {
        // The speaker stays on: only whose voice it plays changes, so the
        // end of the earlier session no longer stops it.
        PR_NOTICE("speaker handed from channel %d to channel %d, which talks now", s.channel, channel);
        s.channel = channel;
        return TRUE;
    }
    const INT_T rc = raise(cb, TRANS_SPEAKER_START);
    if (rc != 0) {
        PR_ERR("speak set failed! %d", rc);
        return FALSE;
    }
    s.on = true;
    s.channel = channel;
    PR_NOTICE("TRANS_SPEAKER_START channel:%d, which talks now", channel);
    return TRUE;
}

VOID_T webrtc_speaker_open(WEBRTC_SPEAKER_S* sp, INT_T channel)
{
    WEBRTC_SPEAKER_S& s = *sp;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ended &= ~bit(channel);
    if (bit(channel) != 0) {
        s.heard_ms[static_cast<size_t>(channel)] = 0;
    }
}
