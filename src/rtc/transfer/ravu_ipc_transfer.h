// The transfer module: the device's manager of phone sessions. It starts the
// RTC engine with its own options, logs phone clients in on channel 0, gives
// each a slot with a command thread and a live sender, closes stalled
// sessions, and tells the application everything through its event callback.
#pragma once

#include "base/types.h"
#include "media/hooks/transfer_types.h"
#include "media/ipc_media_info.h"

typedef enum {
    TRANS_DEFAULT_STANDARD = 0,
    TRANS_DEFAULT_HIGH = 1,
} TRANS_DEFAULT_QUALITY_E;

typedef struct {
    VOID_T (*online_cb)(VOID_T);
    TRANSFER_REV_AUDIO_CB on_rev_audio_cb;
    RAVU_CODEC_ID rev_audio_codec; // talkback format the device accepts
    UINT_T audio_sample;           // Hz
    UINT_T audio_databits;
    UINT_T audio_channel;
    TRANSFER_EVENT_CB on_event_cb;
    TRANS_DEFAULT_QUALITY_E live_quality;
    UINT_T max_client_num;
    IPC_MEDIA_INFO_S AVInfo;
    TRANS_DEFAULT_QUALITY_E defLiveMode;
} RAVU_IPC_TRANSFER_VAR_S;

typedef struct {
    BYTE_T p2p_mode;
    BYTE_T local_nat_type;
    BYTE_T remote_nat_type;
    BYTE_T relay_type;
    BYTE_T p_reserved[4];
} CLIENT_CONNECT_INFO_S;

// 0; -1 already started or a start-up thread failed; -2 bad input; -3 no
// memory; or the credential reader's result.
OPERATE_RET ravu_ipc_tranfser_init(const RAVU_IPC_TRANSFER_VAR_S* var);
// Closes every session (reason 10), joins every thread, frees the table. The
// engine keeps running. -1 when not started.
OPERATE_RET ravu_ipc_tranfser_quit(VOID_T);
// Closes every logged-in session (reason 9); -1 when not started.
OPERATE_RET ravu_ipc_p2p_stream_close(VOID_T);
// Closes every logged-in session (reason 11), then refuses new P2P sessions
// while mode is 1; -1 when not started.
OPERATE_RET ravu_ipc_tranfser_secret_mode(INT_T mode);
// -1 without a session table; else logged-in clients + browser sessions + the streamer.
INT_T ravu_ipc_get_client_online_num(VOID_T);
OPERATE_RET ravu_ipc_media_service_pause(VOID_T);
OPERATE_RET ravu_ipc_media_service_resume(VOID_T);

// Connection facts of the logged-in clients (records stay zero: the engine
// does not report them). *info is Malloc'd (NULL for none); release with
// ravu_ipc_free_client_conn_info.
OPERATE_RET ravu_ipc_get_client_conn_info(UINT_T* count, CLIENT_CONNECT_INFO_S** info);
VOID_T ravu_ipc_free_client_conn_info(CLIENT_CONNECT_INFO_S* info);

// The ring-buffer reader slot of a session slot: 0-4 read through 5-9, 5 and
// 6 through 2 and 3; -1 beyond. Every reader of a P2P session uses this.
INT_T p2p_session_reader_slot(INT_T slot);
