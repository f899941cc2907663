/*
 * Holds the engine call table and the service seams that the transfer module reaches through, plus
 * three timing values, all as atomics so they can be read and replaced from any thread. Each table
 * pointer starts at a constexpr default and a setter repoints it either to a file-local copy of
 * the caller's table or, on NULL, back to the default. The default services wrap the browser and
 * streamer calls. streamer_start records the streamer only after setting it up, which is what lets
 * streamer_pause reach it.
 */
#include "rtc/transfer/transfer_seams.h"

#include "base/log/log.h"
#include "media/streamer/tstreamer.h"
#include "rtc/transfer/browser/webrtc_session.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/media/talkback.h"
#include "rtc/transfer/transfer_internal.h"

namespace
{

VOID_T browser_audio_init(TRANSFER_REV_AUDIO_CB audio_cb, TRANSFER_EVENT_CB event_cb,
                          const IPC_MEDIA_INFO_S* info)
{
    ravu_ipc_webrtc_audio_init(audio_cb, event_cb, info);
}

// Returns whatever count ravu_ipc_webrtc_alive_cnt writes; n starts at 0, so a call that writes
// nothing reads as no live sessions.
INT_T browser_sessions(VOID_T)
{
    INT_T n = 0;
    ravu_ipc_webrtc_alive_cnt(&n);
    return n;
}

// The streamer, once start-up has set it up; pause and resume reach it only then.
std::atomic<TSTREAMER_S*> s_streamer{nullptr};

VOID_T streamer_start(const IPC_MEDIA_INFO_S* info, TRANSFER_EVENT_CB event_cb,
                      TRANSFER_REV_AUDIO_CB audio_cb)
{
    TSTREAMER_S* s = GetTStreamerInstance();
    // With no instance nothing is recorded in s_streamer, so later pause and resume calls stay
    // no-ops.
    if (s == nullptr) {
        PR_ERR("streamer not started");
        return;
    }
    STREAMER_MEDIA_INFO_S media{};
    // The media setting is applied only when the conversion succeeds; callbacks and skills are
    // still set up when it fails.
    if (streamer_media_from_ipc(info, &media) == OPRT_OK) {
        s->SetMediaSetting(&media);
    }
    s->RegisterCb(event_cb, audio_cb);
    s->FillSkills();
    // Published last, after callbacks and skills, so streamer_pause never reaches a streamer that
    // is only partly set up.
    s_streamer = s;
}

INT_T streamer_status(VOID_T)
{
    INT_T flag = 0;
    PushStreamingStatus(&flag);
    return flag;
}

// Nonzero pauses and zero resumes; both do nothing until streamer_start has recorded a streamer.
VOID_T streamer_pause(INT_T pause)
{
    TSTREAMER_S* s = s_streamer;
    if (s == nullptr) {
        return;
    }
    if (pause != 0) {
        s->Pause();
    } else {
        s->Resume();
    }
}

// Positional initialiser: the order must match the fields of TRANSFER_ENGINE_OPS_S, from init
// through wake.
constexpr TRANSFER_ENGINE_OPS_S kEngineOps = {
    ravu_p2p_rtc_init,      ravu_p2p_rtc_listen,    ravu_p2p_rtc_listen_break, ravu_p2p_rtc_get_session_info,
    ravu_p2p_rtc_recv_data, ravu_p2p_rtc_send_data, ravu_p2p_rtc_close,        ravu_p2p_rtc_wake};
// Also positional, in the field order of TRANSFER_SEAMS_S, from webrtc_create_session through
// speaker_release.
constexpr TRANSFER_SEAMS_S kDefaults = {ravu_ipc_webrtc_create_session,
                                        browser_audio_init,
                                        browser_sessions,
                                        __webRtc_play_pause_set,
                                        streamer_start,
                                        streamer_status,
                                        streamer_pause,
                                        __p2p_sessions_speaker_task,
                                        p2p_speaker_release};

// Starts at the defaults, so the getters work before any setter has been called.
std::atomic<const TRANSFER_ENGINE_OPS_S*> s_ops{&kEngineOps};
TRANSFER_ENGINE_OPS_S s_ops_copy;
std::atomic<const TRANSFER_SEAMS_S*> s_seams{&kDefaults};
TRANSFER_SEAMS_S s_seams_copy;

// Defaults in ms; the setters store any value, 0 included, unchecked.
std::atomic<UINT_T> s_detect_period_ms{10000};
std::atomic<UINT_T> s_full_pause_ms{3000};
std::atomic<UINT_T> s_idle_check_ms{30};

} // namespace

VOID_T transfer_set_engine_ops(const TRANSFER_ENGINE_OPS_S* ops)
{
    if (ops == nullptr) {
        s_ops = &kEngineOps;
        return;
    }
    // Copied, so the caller's table need not outlive the call; each later call overwrites this
    // same copy.
    s_ops_copy = *ops;
    s_ops = &s_ops_copy;
}

VOID_T transfer_set_seams(const TRANSFER_SEAMS_S* seams)
{
    if (seams == nullptr) {
        s_seams = &kDefaults;
        return;
    }
    s_seams_copy = *seams;
    s_seams = &s_seams_copy;
}

const TRANSFER_ENGINE_OPS_S* transfer_engine_ops(VOID_T)
{
    return s_ops;
}

const TRANSFER_SEAMS_S* transfer_seams(VOID_T)
{
    return s_seams;
}

VOID_T transfer_set_detect_period_ms(UINT_T ms)
{
    s_detect_period_ms = ms;
}

UINT_T transfer_detect_period_ms(VOID_T)
{
    return s_detect_period_ms;
}

UINT_T transfer_full_pause_ms(VOID_T)
{
    return s_full_pause_ms;
}

VOID_T transfer_set_full_pause_ms(UINT_T ms)
{
    s_full_pause_ms = ms;
}

UINT_T transfer_idle_check_ms(VOID_T)
{
    return s_idle_check_ms;
}

VOID_T transfer_set_idle_check_ms(UINT_T ms)
{
    s_idle_check_ms = ms;
}
