// Browser sessions: the transfer module hands each engine session of
// connection type webrtc to this service, which serves every session (at
// most 4) from the engine loop's pass, no thread of its own: ring frames to
// the engine (sub stream by default,
// from an I-frame, nothing before an SPS; PCM as G.711 u-law), talkback from
// the engine to the application, and the "webrtc" module messages
// (resolution, mic, video, speaker) answered on protocol 312.
#pragma once

#include "base/types.h"
#include "media/hooks/transfer_types.h"
#include "media/ipc_media_info.h"
#include "rtc/rtp/rtc_frame.h"

#include <cJSON.h>

// The source a browser session names when it starts video or the speaker.
constexpr INT_T kSourceWebrtc = 2;

enum : INT_T {
    WEBRTC_MAX_SESSIONS = 4,
    WEBRTC_CLOSE_REASON = 200,
};

// The application's hooks around a session; nothing in the system sets them.
typedef struct {
    VOID_T* pcontext;
    // Non-zero refuses the session.
    INT_T (*start)(VOID_T* pcontext, INT_T handle);
    VOID_T (*stop)(VOID_T* pcontext, INT_T handle);
} RAVU_WEBRTC_CALLBACK;

// The engine calls a session makes (a test may put fakes in their place;
// NULL restores the engine).
typedef struct {
    int (*send_frame)(int handle, ravu_p2p_rtc_frame_t* frame);
    int (*recv_frame)(int handle, ravu_p2p_rtc_frame_t* frame);
    int (*close)(int handle, int reason);
    // 0 while the session's peer is there, negative once it left (NULL: never asked).
    int (*check)(int handle);
    // Any thread: the engine's loop makes a pass at once (NULL: none).
    void (*wake)(void);
} WEBRTC_ENGINE_OPS_S;
VOID_T ravu_ipc_webrtc_set_engine_ops(const WEBRTC_ENGINE_OPS_S* ops);

// Stores the callbacks and the media description; registers the module
// message handler for "webrtc". OPRT_OK.
OPERATE_RET ravu_ipc_webrtc_audio_init(TRANSFER_REV_AUDIO_CB audio_cb, TRANSFER_EVENT_CB event_cb,
                                       const IPC_MEDIA_INFO_S* info);
// Copies the hooks when given and enables the WEBRTC skill (3). OPRT_OK.
OPERATE_RET ravu_ipc_webrtc_init(const RAVU_WEBRTC_CALLBACK* param);
// Takes a free slot for the next pass: 0, or -1 (private mode, no slot).
INT_T ravu_ipc_webrtc_create_session(INT_T id, const CHAR_T* session_id);
// Every running session ends (at the next pass).
VOID_T ravu_ipc_webrtc_stop(VOID_T);
// The engine loop's pass (one caller at a time, never waits): each taken
// slot's start hook, the frames appended and the talkback received since the
// last pass, peer checks once a second, and the ends. The count of slots in
// use: while it is not 0 the loop keeps its media rhythm.
INT_T ravu_ipc_webrtc_pass(VOID_T);
// Private mode: no new sessions; a non-zero flag also stops all sessions.
VOID_T __webRtc_play_pause_set(INT_T flag);
// Used slots into *count: 0, or -2 for a NULL count.
OPERATE_RET ravu_ipc_webrtc_alive_cnt(INT_T* count);
// The module-message handler ("data" of a protocol-312 message).
VOID_T ravu_ipc_webrtc_parse(cJSON* message);
