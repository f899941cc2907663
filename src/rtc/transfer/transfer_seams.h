// What the transfer module reaches outside itself: the engine calls it makes
// (a test or fuzz target may put a fake channel in their place) and the
// services it starts or hands work to (browser sessions, the streamer and
// the talkback thread: the real ones by default, a test may put its own in
// their place).
#pragma once

#include "base/types.h"
#include "media/hooks/transfer_types.h"
#include "media/ipc_media_info.h"
#include "rtc/engine/ravu_p2p_rtc.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

typedef struct {
    int (*init)(const ravu_p2p_rtc_options_t* options);
    int (*listen)();
    int (*listen_break)();
    int (*get_session_info)(int handle, ravu_p2p_rtc_session_info_t* info);
    int (*recv_data)(int handle, int channel, void* buf, int* len, int timeout_ms);
    int (*send_data)(int handle, int channel, const void* buf, int len, int timeout_ms);
    int (*close)(int handle, int reason);
    // The loop's pass (the module's on_pass) comes at once.
    void (*wake)(void);
} TRANSFER_ENGINE_OPS_S;

typedef struct {
    // Browser sessions: 0 or above when the session was taken on.
    INT_T (*webrtc_create_session)(INT_T handle, const CHAR_T* session_id);
    VOID_T(*webrtc_audio_init)
    (TRANSFER_REV_AUDIO_CB audio_cb, TRANSFER_EVENT_CB event_cb, const IPC_MEDIA_INFO_S* info);
    INT_T (*webrtc_alive_cnt)(VOID_T);
    VOID_T (*webrtc_play_pause_set)(INT_T pause);
    // The streamer: set up with the media and callbacks; its streaming flag.
    VOID_T(*streamer_start)
    (const IPC_MEDIA_INFO_S* info, TRANSFER_EVENT_CB event_cb, TRANSFER_REV_AUDIO_CB audio_cb);
    INT_T (*streamer_status)(VOID_T);
    VOID_T (*streamer_pause)(INT_T pause);
    // The talkback thread: runs while *stat is 1.
    VOID_T (*speaker_task)(std::atomic<INT_T>* stat);
    // Releases the talkback when the slot owns it.
    VOID_T (*speaker_release)(INT_T slot);
} TRANSFER_SEAMS_S;

// NULL restores the defaults (the engine; the real services).
VOID_T transfer_set_engine_ops(const TRANSFER_ENGINE_OPS_S* ops);
VOID_T transfer_set_seams(const TRANSFER_SEAMS_S* seams);
const TRANSFER_ENGINE_OPS_S* transfer_engine_ops(VOID_T);
const TRANSFER_SEAMS_S* transfer_seams(VOID_T);
// The detect thread's check period in ms (10000 by default).
VOID_T transfer_set_detect_period_ms(UINT_T ms);
// The pause after a refused seventh client, in ms (3000 by default).
VOID_T transfer_set_full_pause_ms(UINT_T ms);
// The pause between the command thread's checks that the slot's buffers are
// idle before a video start, in ms (30 by default).
VOID_T transfer_set_idle_check_ms(UINT_T ms);
