// What the media-session managers (the P2P transfer module, the browser
// sessions, the streamer) tell the application: events with their argument
// records, and talkback audio. The media layer lies below the transfer
// module, which includes this header.
#pragma once

#include "base/types.h"
#include "media/ipc_media_info.h"

typedef enum {
    TRANS_LIVE_VIDEO_START = 0,
    TRANS_LIVE_VIDEO_STOP = 1,
    TRANS_LIVE_AUDIO_START = 2,
    TRANS_LIVE_AUDIO_STOP = 3,
    TRANS_LIVE_VIDEO_CLARITY_SET = 4,
    TRANS_LIVE_VIDEO_CLARITY_QUERY = 5,
    TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY = 8,
    TRANS_PLAYBACK_QUERY_DAY_TS = 9,
    TRANS_PLAYBACK_START_TS = 10,
    TRANS_PLAYBACK_PAUSE = 11,
    TRANS_PLAYBACK_RESUME = 12,
    TRANS_PLAYBACK_MUTE = 13,
    TRANS_PLAYBACK_UNMUTE = 14,
    TRANS_PLAYBACK_STOP = 15,
    TRANS_SPEAKER_START = 16,
    TRANS_SPEAKER_STOP = 17,
    TRANS_ABILITY_QUERY = 18,
    TRANS_DOWNLOAD_START = 19,
    TRANS_DOWNLOAD_STOP = 20,
    TRANS_DOWNLOAD_PAUSE = 21,
    TRANS_DOWNLOAD_RESUME = 22,
    TRANS_DOWNLOAD_CANCLE = 23,
    TRANS_STREAMING_VIDEO_START = 100,
    TRANS_STREAMING_VIDEO_STOP = 101,
} TRANSFER_EVENT_E;

// Who raised an event or delivered talkback (the 32-bit value behind args).
typedef enum {
    TRANSFER_SOURCE_TYPE_P2P = 1,
    TRANSFER_SOURCE_TYPE_WEBRTC = 2,
    TRANSFER_SOURCE_TYPE_STREAMER = 3,
} TRANSFER_SOURCE_TYPE_E;

typedef enum {
    TRANSFER_VIDEO_CLARITY_STANDARD = 0,
    TRANSFER_VIDEO_CLARITY_HIGH = 1,
} TRANSFER_VIDEO_CLARITY_TYPE_E;

// Argument records, by event. `channel` is the client index of the session.
typedef struct {
    UINT_T channel;
    UINT_T type; // TRANSFER_SOURCE_TYPE_E
} C2C_TRANS_CTRL_VIDEO_START;
typedef C2C_TRANS_CTRL_VIDEO_START C2C_TRANS_CTRL_VIDEO_STOP;
typedef C2C_TRANS_CTRL_VIDEO_START C2C_TRANS_CTRL_AUDIO_START;
typedef C2C_TRANS_CTRL_VIDEO_START C2C_TRANS_CTRL_AUDIO_STOP;

typedef struct {
    UINT_T start_timestamp;
    UINT_T end_timestamp;
} PLAYBACK_TIME_S;

typedef struct {
    UINT_T channel;
    PLAYBACK_TIME_S time_sect;
    UINT_T playTime;
} C2C_TRANS_CTRL_PB_START;

typedef struct {
    UINT_T channel;
} C2C_TRANS_CTRL_PB_CHANNEL;
typedef C2C_TRANS_CTRL_PB_CHANNEL C2C_TRANS_CTRL_PB_PAUSE;
typedef C2C_TRANS_CTRL_PB_CHANNEL C2C_TRANS_CTRL_PB_RESUME;
typedef C2C_TRANS_CTRL_PB_CHANNEL C2C_TRANS_CTRL_PB_STOP;
typedef C2C_TRANS_CTRL_PB_CHANNEL C2C_TRANS_CTRL_PB_MUTE;
typedef C2C_TRANS_CTRL_PB_CHANNEL C2C_TRANS_CTRL_PB_UNMUTE;
typedef C2C_TRANS_CTRL_PB_CHANNEL C2C_TRANS_CTRL_DL_STOP;
typedef C2C_TRANS_CTRL_PB_CHANNEL C2C_TRANS_CTRL_DL_PAUSE;
typedef C2C_TRANS_CTRL_PB_CHANNEL C2C_TRANS_CTRL_DL_RESUME;
typedef C2C_TRANS_CTRL_PB_CHANNEL C2C_TRANS_CTRL_DL_CANCLE;

typedef struct {
    UINT_T channel;
    PLAYBACK_TIME_S time_sect;
} C2C_TRANS_CTRL_DL_START;

// Month and day queries (16 bytes); the month answer fills `day` with a bit
// per day that has recordings.
typedef struct {
    UINT_T channel;
    UINT_T year;
    UINT_T month;
    UINT_T day;
} C2C_TRANS_QUERY_PB_MONTH_REQ;
typedef C2C_TRANS_QUERY_PB_MONTH_REQ C2C_TRANS_QUERY_PB_DAY_REQ;

typedef struct {
    UINT_T type;
    PLAYBACK_TIME_S time_sect;
} PLAY_BACK_ALARM_FRAGMENT;

// 4 + 12 x file_count bytes, allocated by the application with malloc and
// released by the module that raised the query with free.
typedef struct {
    UINT_T file_count;
    PLAY_BACK_ALARM_FRAGMENT file_arr[];
} PLAY_BACK_ALARM_INFO_ARR;

typedef struct {
    UINT_T channel;
    UINT_T year;
    UINT_T month;
    UINT_T day;
    PLAY_BACK_ALARM_INFO_ARR* alarm_arr;
} C2C_TRANS_QUERY_PB_DAY_RESP;

typedef struct {
    TRANSFER_VIDEO_CLARITY_TYPE_E clarity;
    VOID_T* pReserved;
} C2C_TRANS_LIVE_CLARITY_PARAM_S;

// One talkback frame handed to the application, or a playback audio frame
// handed to the module.
typedef struct {
    RAVU_CODEC_ID audio_codec;
    UINT_T audio_sample; // Hz
    UINT_T audio_databits;
    UINT_T audio_channel; // 0 mono, 1 stereo
    BYTE_T* p_audio_buf;
    UINT_T buf_len;
    UINT64_T pts;
    UINT64_T timestamp; // ms
    VOID_T* p_reserved;
} TRANSFER_AUDIO_FRAME_S;

// One playback video frame handed to the module (Annex B).
typedef struct {
    RAVU_CODEC_ID video_codec;
    UINT_T video_frame_type; // 1 I-frame, 0 other
    BYTE_T* p_video_buf;
    UINT_T buf_len;
    UINT64_T pts;
    UINT64_T timestamp; // ms
} TRANSFER_VIDEO_FRAME_S;

typedef INT_T (*TRANSFER_EVENT_CB)(TRANSFER_EVENT_E event, VOID_T* args);
typedef VOID_T (*TRANSFER_REV_AUDIO_CB)(TRANSFER_AUDIO_FRAME_S* frame, UINT_T frame_no);
