// Doorbell video messages: a few seconds of main video and audio read from
// the ring through reader slot 4, reaching back to the newest I-frame, packed
// as cloud-slice records behind a 56-byte media header under a fresh key per
// message, and sent with the visitor's picture as a generic notification.
// Also hands the cloud's doorbell-status orders (MQTT 308) to the application.
#pragma once

#include "base/types.h"
#include "media/facade/ravu_ipc_sdk.h"
#include "media/ipc_media_info.h"

typedef enum {
    MSG_BOTH = 0,
    MSG_VIDEO_ONLY = 1,
    MSG_AUDIO_ONLY = 2,
    MSG_INVALID = 3,
} MESSAGE_E;

typedef enum {
    VIDEO_MSG_READY = 0,
    VIDEO_MSG_RECORDING = 1,
    VIDEO_MSG_UPLOAD = 2,
    VIDEO_MSG_MAX = 3,
} VIDEO_MSG_STATUS_E;

#define VIDEO_MSG_PIC_MAX 102400
#define VIDEO_MSG_MAX_SECONDS 10
#define VIDEO_MSG_AUDIO_MAX_SECONDS 15
#define VIDEO_MSG_META_LEN 56
#define VIDEO_MSG_MAX_BITRATE 2048

// The fixed IV of every message; it travels in the header.
extern const BYTE_T VIDEO_MSG_IV[16];

OPERATE_RET ravu_ipc_video_msg_init(IPC_MEDIA_INFO_S* media_setting, MESSAGE_E type, INT_T msg_duration);
// Returns once the thread has ended, even with the encoder stalled.
OPERATE_RET ravu_ipc_video_msg_uninit(VOID_T);
// extra_data: the visitor's picture (JPEG), data_len its length.
OPERATE_RET ravu_ipc_leave_video_msg(CHAR_T* extra_data, INT_T data_len);
OPERATE_RET ravu_ipc_md_video_msg(CHAR_T* extra_data, INT_T data_len);

// The doorbell-status callback init registers (protocol 308), callable directly.
VOID_T video_msg_doorbell_status(const CHAR_T* action, const CHAR_T* extra);

// What the module calls outside itself; tests put their own in before init.
typedef struct {
    OPERATE_RET (*notify_generic)(NOTIFICATION_DATA_GENERIC_T* notify);
    OPERATE_RET (*door_bell_answer)(const CHAR_T* data);
    TIME_T (*now)(VOID_T);
    VOID_T (*sleep_ms)(UINT_T ms);
} VIDEO_MSG_IO_S;

// NULL puts the defaults back.
VOID_T video_msg_set_io(const VIDEO_MSG_IO_S* io);
const VIDEO_MSG_IO_S* video_msg_default_io(VOID_T);
VIDEO_MSG_STATUS_E video_msg_status(VOID_T);
// The message's length in use (after the duration rule) and the media buffer
// a message takes; the bytes of buffers held now (none while idle).
INT_T video_msg_duration(VOID_T);
UINT_T video_msg_buffer_size(VOID_T);
UINT_T video_msg_buffer_held(VOID_T);
// Ring nodes the thread has read since start-up.
UINT_T video_msg_frames_taken(VOID_T);
// Test seam: the turns the thread's loop has taken.
uint64_t video_msg_thread_turns(VOID_T);

// The 56-byte media header (little-endian) of a message into out.
VOID_T video_msg_meta(BYTE_T out[VIDEO_MSG_META_LEN], const IPC_MEDIA_INFO_S* media, MESSAGE_E type,
                      INT_T frameNum, const BYTE_T iv[16]);
// A content key of 16 characters of "0123456789abcdef" from the system's
// random source (key[16] = 0). 0, or -1 when the source fails.
OPERATE_RET video_msg_new_key(CHAR_T key[17]);
