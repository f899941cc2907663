// Media types shared by the capture side, the ring buffer and every media
// consumer (recorders, streamer, live sessions).
#pragma once

#include "base/media_frame.h"
#include "base/types.h"

// Ring-buffer channels: video 0 to 7, audio 9 to 15; 8 is neither.
typedef enum {
    E_CHANNEL_VIDEO_MAIN = 0,
    E_CHANNEL_VIDEO_SUB = 1,
    E_CHANNEL_VIDEO_3RD = 2,
    E_CHANNEL_VIDEO_4TH = 3,
    E_CHANNEL_VIDEO_MAX = 8,
    E_CHANNEL_AUDIO = 9,
    E_CHANNEL_AUDIO_2RD = 10,
    E_CHANNEL_AUDIO_3RD = 11,
    E_CHANNEL_AUDIO_4TH = 12,
    E_CHANNEL_MAX = 16,
} CHANNEL_E;

// Fixed reader slots; each consumer uses the same slot on every channel.
typedef enum {
    E_USER_STREAM_STORAGE = 0,
    E_USER_COULD_STORAGE = 1,
    E_USER_ECHO_SHOW = 2,
    E_USER_CHROMECAST = 3,
    E_USER_DOORBELL = 4,
    E_USER_P2P_USER = 5, // 5 to 9: P2P live session n at 5 + n
    E_USER_RTSP = 10,    // 10 to 14: browser session n at 10 + n
    E_USER_TSTREAMER = 15,
    E_USER_NUM_MAX = 16,
} USER_INDEX_E;

// One frame as a reader receives it. The bytes at rawData stay in the ring:
// copy them with ravu_ipc_ring_buffer_copy_frame, or check the frame with
// ravu_ipc_ring_buffer_frame_intact after using them in place.
typedef struct {
    UINT_T index; // position in the channel's node array
    MEDIA_FRAME_TYPE_E type;
    BYTE_T* rawData;
    UINT_T size;
    UINT64_T pts;       // as given by the writer, untouched
    UINT64_T timestamp; // POSIX milliseconds of the append
    UINT_T seqNo;       // channel frame number, 1 for the first frame
    BYTE_T* extraData;  // always NULL
    UINT_T extraSize;   // always 0
    UINT_T syncSeq;     // cross-channel append counter
    UINT_T channel;     // channel the frame belongs to
    UINT64_T offset;    // monotonic byte offset of the frame in the channel
} Ring_Buffer_Node_S;
