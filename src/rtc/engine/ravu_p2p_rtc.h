// The RTC engine's public calls: one process-wide engine (event-loop thread,
// async task, two signalling sender threads) that the transfer module and the
// browser-session code drive. Results: 0 success, -1 not initialised, -11 no
// such session, -5 bad channel or token, -13 closed, -3 timed out, -16 listen
// broken off.
#pragma once

#include "rtc/rtp/rtc_frame.h"

#include <cjson/cJSON.h>

#include <cstdint>

enum : uint32_t {
    RAVU_P2P_RTC_MAX_CHANNELS = 8,
    RAVU_P2P_RTC_MAX_SESSIONS = 1024,
    // Signalling of this many bytes or more is refused whole.
    RAVU_P2P_RTC_MAX_SIGNALING = 65536,
    // The loop's media rhythm: one pass a frame at 25 frames a second.
    RAVU_P2P_RTC_MEDIA_PASS_MS = 40,
};

typedef struct {
    int (*on_create)(void** handle, char* mode, char* crypt, char* key, int key_bits);
    int (*on_destroy)(void* handle);
    int (*on_encrypt)(void* handle, int length, char* iv, char* input, char* output);
    int (*on_decrypt)(void* handle, int length, char* iv, char* input, char* output);
} ravu_p2p_rtc_aes_cb_t;

typedef struct {
    int (*on_signaling)(const char* to, const char* msg, uint32_t len);
    int (*on_moto_signaling)(const char* moto_id, const char* msg, uint32_t len);
    int (*on_lan_signaling)(const char* to, const char* msg, uint32_t len);
    int (*on_log)(const char* text, uint32_t len);
    int (*on_auth)(char* buf, uint32_t len, char* md, uint32_t md_len);
    ravu_p2p_rtc_aes_cb_t aes;
    // Event-loop thread, optional: runs at each pass of the loop, before the
    // sessions' step, so what it writes leaves in the same pass; it makes
    // non-blocking calls only. While it returns non-zero (it has media to look
    // for) the loop passes at least every RAVU_P2P_RTC_MEDIA_PASS_MS.
    int (*on_pass)(void);
} ravu_p2p_rtc_cb_t;

typedef struct {
    char local_id[80];
    ravu_p2p_rtc_cb_t cb;
    uint32_t max_channel_number;
    uint32_t max_session_number;
    uint32_t send_buf_size[RAVU_P2P_RTC_MAX_CHANNELS];
    uint32_t recv_buf_size[RAVU_P2P_RTC_MAX_CHANNELS];
    uint32_t video_bitrate_kbps;
} ravu_p2p_rtc_options_t;

typedef enum {
    ravu_p2p_rtc_connection_type_p2p = 0,
    ravu_p2p_rtc_connection_type_webrtc = 1,
} ravu_p2p_rtc_connection_type_e;

typedef struct {
    char name[64];
    int sample_rate;
    int channel_number;
} ravu_p2p_rtc_audio_codec_t;

typedef struct {
    char name[64];
    int clock_rate;
} ravu_p2p_rtc_video_codec_t;

typedef struct {
    int32_t handle;
    ravu_p2p_rtc_connection_type_e connection_type;
    ravu_p2p_rtc_audio_codec_t audio_codec;
    ravu_p2p_rtc_video_codec_t video_codec;
    char trace_id[128];
    char session_id[64];
    char sub_dev_id[64];
    int32_t stream_type;
} ravu_p2p_rtc_session_info_t;

uint32_t ravu_p2p_rtc_get_version();
int ravu_p2p_rtc_get_skill();

// 0 (also when already initialised: the new options are ignored) or -1.
int ravu_p2p_rtc_init(const ravu_p2p_rtc_options_t* options);
// Wakes listen and connect waiters (-1), waits for calls in flight, frees all. 0.
int ravu_p2p_rtc_deinit();

int ravu_p2p_rtc_reset(const char* local_id);
// Blocks until the session streams (its handle) or fails (-3); -5 for a token
// that does not parse. Never waits past the clamped time-out plus 5 s.
int ravu_p2p_rtc_connect(const char* remote_id, const char* token, int token_len, const char* trace_id,
                         int lan_mode, int timeout_ms);
// The token's tree (the caller deletes it) or nullptr.
cJSON* ravu_p2p_rtc_parse_token(const char* token, int randomize);
int ravu_p2p_rtc_connect_break();
int ravu_p2p_rtc_listen_break();
int ravu_p2p_rtc_listen();
int ravu_p2p_rtc_get_session_info(int handle, ravu_p2p_rtc_session_info_t* info);
int ravu_p2p_rtc_check(int handle);
// Any thread: the loop makes a pass (on_pass included) at once. Wakes sent
// before that pass fold into one.
void ravu_p2p_rtc_wake(void);

int ravu_p2p_rtc_set_signaling(const char* remote_id, const char* msg, int len);
int ravu_p2p_rtc_set_signaling_v2(const char* remote_id, const char* msg, int len, const char* user_str);
int ravu_p2p_rtc_get_signaling_user_string(const char* remote_id, const char* msg, int len, char* out,
                                           int out_size);
int ravu_p2p_rtc_close(int handle, int reason);
int ravu_p2p_rtc_set_remote_online(const char* remote_id);

// Data channels of P2P sessions (application threads). timeout_ms: 0 try
// once, > 0 bound in ms, < 0 wait without limit. -11 for an unknown handle or
// a browser session, -5 for a channel not below max_channel_number.
// Bytes taken, -3 when none, -13 once the channel closed.
int ravu_p2p_rtc_send_data(int handle, int channel, const void* buf, int len, int timeout_ms);
int ravu_p2p_rtc_send_data_internal(int handle, const void* buf, int len, int timeout_ms);
// 0 with *len (in: capacity) bytes of the next message, -3 nothing in time, -13 closed.
int ravu_p2p_rtc_recv_data(int handle, int channel, void* buf, int* len, int timeout_ms);
int ravu_p2p_rtc_check_buffer(int handle, int channel, uint32_t* send_used, uint32_t* recv_used);
// How many messages of len bytes a send takes whole now, without waiting
// (the engine loop's writers check before they write); -3 bad length.
int ravu_p2p_rtc_send_room(int handle, int channel, int len);
int ravu_p2p_getwaitsnd(int handle, int channel);

// Media of browser sessions (application threads). -11 for an unknown handle
// or a P2P session, -13 once the session's lists closed, -1 without an engine.
// send: 0, or len for a video frame skipped until the next key frame.
int ravu_p2p_rtc_send_frame(int handle, ravu_p2p_rtc_frame_t* frame);
// The bytes of the next received audio frame copied into buf (at most size);
// 0 when none waits or buf or size is 0.
int ravu_p2p_rtc_recv_frame(int handle, ravu_p2p_rtc_frame_t* frame);
