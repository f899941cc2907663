// One frame handed by the capture threads to the application's ring buffer.
// (Shared with the media services; see the note in the lead's report on moving it
// to base so both layers include one definition.)
#pragma once

#include "base/types.h"

typedef enum {
    E_VIDEO_PB_FRAME = 0,
    E_VIDEO_I_FRAME = 1,
    E_VIDEO_TS_FRAME = 2,
    E_AUDIO_FRAME = 3,
    E_CMD_FRAME = 4,
} MEDIA_FRAME_TYPE_E;

typedef struct {
    MEDIA_FRAME_TYPE_E type;
    BYTE_T* p_buf;
    UINT_T size;
    UINT64_T pts;       // microseconds
    UINT64_T timestamp; // microseconds
} MEDIA_FRAME_S;
