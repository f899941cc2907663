// The media description the application gives the media services at start:
// one entry per ring channel (video 0 to 7, audio 9 to 15).
#pragma once

#include "base/types.h"

#define IPC_MEDIA_CHANNEL_NUM 16

// Codec numbers shared with the phone and the cloud.
typedef enum {
    RAVU_CODEC_VIDEO_MPEG4 = 0,
    RAVU_CODEC_VIDEO_H263 = 1,
    RAVU_CODEC_VIDEO_H264 = 2,
    RAVU_CODEC_VIDEO_MJPEG = 3,
    RAVU_CODEC_VIDEO_H265 = 4,
    RAVU_CODEC_VIDEO_MAX = 99,
    RAVU_CODEC_AUDIO_ADPCM = 100,
    RAVU_CODEC_AUDIO_PCM = 101,
    RAVU_CODEC_AUDIO_AAC_RAW = 102,
    RAVU_CODEC_AUDIO_AAC_ADTS = 103,
    RAVU_CODEC_AUDIO_AAC_LATM = 104,
    RAVU_CODEC_AUDIO_G711U = 105,
    RAVU_CODEC_AUDIO_G711A = 106,
} RAVU_CODEC_ID;

typedef struct {
    BOOL_T channel_enable[IPC_MEDIA_CHANNEL_NUM];
    UINT_T video_fps[IPC_MEDIA_CHANNEL_NUM];
    UINT_T video_gop[IPC_MEDIA_CHANNEL_NUM];
    UINT_T video_bitrate[IPC_MEDIA_CHANNEL_NUM]; // kbit/s
    UINT_T video_width[IPC_MEDIA_CHANNEL_NUM];
    UINT_T video_height[IPC_MEDIA_CHANNEL_NUM];
    UINT_T video_freq[IPC_MEDIA_CHANNEL_NUM];
    RAVU_CODEC_ID video_codec[IPC_MEDIA_CHANNEL_NUM];
    RAVU_CODEC_ID audio_codec[IPC_MEDIA_CHANNEL_NUM];
    UINT_T audio_fps[IPC_MEDIA_CHANNEL_NUM];
    UINT_T audio_sample[IPC_MEDIA_CHANNEL_NUM];
    UINT_T audio_databits[IPC_MEDIA_CHANNEL_NUM];
    UINT_T audio_channel[IPC_MEDIA_CHANNEL_NUM];
} IPC_MEDIA_INFO_S;
