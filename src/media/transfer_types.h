// What the media services hand the application: transfer events with their
// callback, and talkback audio frames with theirs. The media layer lies below
// the transfer module, which includes this header.
#pragma once

#include "base/types.h"

// The application's event table handles these numbers; events not raised by
// any service yet join the table with the services that raise them.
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
    TRANS_STREAMING_VIDEO_START = 100,
    TRANS_STREAMING_VIDEO_STOP = 101,
} TRANSFER_EVENT_E;

// Who raised an event or delivered talkback (the 32-bit value behind args).
typedef enum {
    TRANSFER_SOURCE_TYPE_P2P = 1,
    TRANSFER_SOURCE_TYPE_WEBRTC = 2,
    TRANSFER_SOURCE_TYPE_STREAMER = 3,
} TRANSFER_SOURCE_TYPE_E;

// One talkback (or playback) audio frame.
typedef struct {
    UINT_T audio_codec;  // RAVU_CODEC_ID
    UINT_T audio_sample; // Hz
    UINT_T audio_databits;
    UINT_T audio_channel;
    BYTE_T* p_audio_buf;
    UINT_T buf_len;
    UINT64_T pts;
    UINT64_T timestamp; // ms
    VOID_T* p_reserved;
} TRANSFER_AUDIO_FRAME_S;

typedef INT_T (*TRANSFER_EVENT_CB)(TRANSFER_EVENT_E event, VOID_T* args);
typedef VOID_T (*TRANSFER_REV_AUDIO_CB)(TRANSFER_AUDIO_FRAME_S* p_audio_frame, UINT_T frame_no);
