// One media frame as the capture threads hand it on, shared by the capture
// pipeline, the application and the media services.
#pragma once

#include "base/types.h"

typedef enum {
    E_VIDEO_PB_FRAME = 0,
    E_VIDEO_I_FRAME = 1,
    E_VIDEO_TS_FRAME = 2,
    E_AUDIO_FRAME = 3,
    E_CMD_FRAME = 4,
    // SD playback adds this to the video types of an H.265 recording.
    E_FRAME_H265_MARK = 0x100,
} MEDIA_FRAME_TYPE_E;

typedef struct {
    MEDIA_FRAME_TYPE_E type;
    BYTE_T* p_buf;
    UINT_T size;
    UINT64_T pts;       // microseconds
    UINT64_T timestamp; // microseconds
} MEDIA_FRAME_S;
