#include "rtc/transfer/browser/webrtc_speaker.h"

#include "base/log/log.h"
#include "rtc/transfer/browser/webrtc_session.h"

namespace
{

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
            PR_ERR("audio is start, start failed");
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

BOOL_T webrtc_speaker_owned_by(WEBRTC_SPEAKER_S* sp, INT_T channel)
{
    WEBRTC_SPEAKER_S& s = *sp;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.on && s.channel == channel ? TRUE : FALSE;
}

VOID_T webrtc_speaker_release(WEBRTC_SPEAKER_S* sp, INT_T channel, TRANSFER_EVENT_CB cb)
{
    WEBRTC_SPEAKER_S& s = *sp;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ended |= bit(channel);
    if (!s.on || s.channel != channel) {
        return;
    }
    const INT_T rc = raise(cb, TRANS_SPEAKER_STOP);
    s.on = false;
    PR_NOTICE("rtc close,TRANS_SPEAKER_STOP return %d", rc);
}

VOID_T webrtc_speaker_open(WEBRTC_SPEAKER_S* sp, INT_T channel)
{
    WEBRTC_SPEAKER_S& s = *sp;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ended &= ~bit(channel);
}
