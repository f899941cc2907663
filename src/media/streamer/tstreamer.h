// The cloud-gateway streamer: on an order from the module channel ("wg") the
// "streamer" thread connects to the named gateway, authenticates, then sends
// audio and up to three video streams from reader slot 15 as encrypted,
// signed frames interleaved by presentation time, and takes the gateway's
// commands and talkback back. Wire format and its kept limits: streamer_frame.h.
#pragma once

#include "base/types.h"
#include "media/codec/packager.h"
#include "media/ipc_media_info.h"
#include "media/streamer/streamer_frame.h"

#include <cjson/cJSON.h>

#include <atomic>

typedef enum {
    E_STREAMING_REQUEST_NULL = 0,
    E_STREAMING_REQUEST_START = 1,
    E_STREAMING_REQUEST_STOP = 2,
} E_STREAMING_REQUEST_TYPE_E;

typedef enum {
    E_SEND_FINISH = 0,
    E_SEND_UNDONE = 1,
    E_SEND_INVAILD = 2,
} SEND_STAGE_E;

// The media description of the four stream kinds (audio, main, sub, third).
typedef struct {
    STREAMER_CHANNEL_INFO_S kind[4];
    UINT_T videoFreq; // the video clock for the skill text
} STREAMER_MEDIA_INFO_S;

typedef struct {
    CHAR_T address[256];
    UINT_T port;
} SERVER_INFO_S;

// Where the send pass takes its frames; the ring buffer at slot 15 unless a
// test puts its own in place.
typedef struct {
    Ring_Buffer_Node_S* (*get)(INT_T channel, BOOL_T audio, BOOL_T isRetry);
    VOID_T (*clean)(INT_T channel);
    OPERATE_RET (*intact)(const Ring_Buffer_Node_S* node); // 0 while the node's bytes are its own
} STREAMER_FRAME_SOURCE_S;

typedef struct {
    BOOL_T inited;
    std::atomic<BOOL_T> paused;
    CHAR_T cloudKeyMd5[33];
    CHAR_T motoId[16];
    SERVER_INFO_S serverInfo;
    STREAMER_LINK_S link;  // session values, status, buffers, callbacks
    PACKAGER_S* pPackager; // raw to raw: frames are packed by the streamer itself
    std::atomic<E_STREAMING_REQUEST_TYPE_E> requestPending; // set by orders and Stop, taken by the thread
    OPERATE_RET (*SetMediaSetting)(const STREAMER_MEDIA_INFO_S* info);
    OPERATE_RET (*FillSkills)(VOID_T);
    OPERATE_RET (*SetServerAddr)(const CHAR_T* addr, UINT_T port);
    OPERATE_RET (*Start)(VOID_T);
    OPERATE_RET (*Stop)(VOID_T);
    OPERATE_RET (*Pause)(VOID_T);
    OPERATE_RET (*Resume)(VOID_T);
    OPERATE_RET (*RegisterCb)(TRANSFER_EVENT_CB eventCallback, TRANSFER_REV_AUDIO_CB audioCallback);
    OPERATE_RET (*SendMqttMsg)(const CHAR_T* p_data);
} TSTREAMER_S;

// The singleton; the first call binds the encryptor and the module channel,
// registers the order handler and starts the thread. NULL when the buffers
// cannot be had (a later call tries again).
TSTREAMER_S* GetTStreamerInstance(VOID_T);

// An order (the module channel's "data" object): 0, or -2 for a bad one.
OPERATE_RET ProcessMqttMessage(const cJSON* data);
// The wait before reconnecting after that many connections in a row ended
// before streaming: 100 ms, doubled each time, at most 10 s.
UINT_T streamer_reconnect_delay_ms(UINT_T reconnects);
// 1 in *stream_flag unless disconnected; 0.
OPERATE_RET PushStreamingStatus(INT_T* stream_flag);

// The four stream kinds from the application's media description: audio from
// ring channel 9, main, sub and third video from channels 0, 1 and 2.
OPERATE_RET streamer_media_from_ipc(const IPC_MEDIA_INFO_S* ipc, STREAMER_MEDIA_INFO_S* out);

OPERATE_RET SetMediaSetting(const STREAMER_MEDIA_INFO_S* info);
OPERATE_RET FillCloudGwSkills(VOID_T);
OPERATE_RET SetServerAddress(const CHAR_T* addr, UINT_T port);
OPERATE_RET StartStreaming(VOID_T);
// Asks the thread to stop and waits up to 1 s for it to disconnect; the
// thread alone closes the socket.
OPERATE_RET StopStreaming(VOID_T);
OPERATE_RET PauseStreaming(VOID_T);
OPERATE_RET ResumeStreaming(VOID_T);
OPERATE_RET RegisterCallBack(TRANSFER_EVENT_CB eventCallback, TRANSFER_REV_AUDIO_CB audioCallback);
OPERATE_RET MotoSendMqttMessage(const CHAR_T* p_data);

// Test seam: NULL restores the ring buffer. Set while no session runs.
VOID_T tstreamer_set_frame_source(const STREAMER_FRAME_SOURCE_S* source);
// Test seam: the turns the streamer thread's loop has taken.
uint64_t tstreamer_thread_turns(VOID_T);
// Test seam: the bytes of frame buffer the streamer holds (none while idle).
UINT_T tstreamer_send_buffer_bytes(VOID_T);
