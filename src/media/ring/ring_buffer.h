// The frame ring buffer: one pre-allocated pool per channel, one writer per
// channel and 16 fixed reader slots that poll without locks. Readers that fall
// behind skip ahead; frames copied out are validated against the writer's
// progress, so a lapped reader learns its frame is late instead of getting
// another frame's bytes.
#pragma once

#include "base/types.h"
#include "media/media_types.h"

// Result of a copy or check of a frame whose bytes the writer has reused.
#define OPRT_RING_FRAME_LATE (-2101)

// Called with the channel number when a new reader wants an I-frame soon.
typedef VOID_T (*FUNC_REQUEST_I_FRAME)(INT_T channel);

typedef enum {
    E_SEND_READY_TO_START = 0,
    E_SEND_NORMAL = 1,
    E_SEND_PARTIAL = 2,
    E_SEND_DELAY_TOO_MUCH = 3,
    E_SEND_SYNC = 4,
    E_SEND_INVALID = 5,
} Buffer_User_Status_E;

OPERATE_RET ravu_ipc_ring_buffer_init(INT_T channel, UINT_T bitrate, UINT_T fps, UINT_T maxBufferSec,
                                      FUNC_REQUEST_I_FRAME requestIframeCB);
OPERATE_RET ravu_ipc_ring_buffer_append_data(INT_T channel, const BYTE_T* data, UINT_T size,
                                             MEDIA_FRAME_TYPE_E type, UINT64_T pts);

Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_video_frame(INT_T channel, INT_T user, BOOL_T isRetry);
Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_audio_frame(INT_T channel, INT_T user, BOOL_T isRetry);
// Whether a new reader's first video read would start at once (an I-frame at
// the head or among the frames the start looks back on) rather than wait for
// the next I-frame. Never waits.
BOOL_T ravu_ipc_ring_buffer_video_start_ready(INT_T channel);
Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_pre_video_frame(INT_T channel, INT_T user, UINT_T frameNum);
Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_pre_audio_frame(INT_T channel, INT_T user, UINT_T frameNum);
// The node only, reader untouched; the result stays valid until this thread's next find.
Ring_Buffer_Node_S* ravu_ipc_ring_buffer_find_pre_video_by_frame(INT_T channel, UINT_T frameNum);
Ring_Buffer_Node_S* ravu_ipc_ring_buffer_find_pre_audio_by_frame(INT_T channel, UINT_T frameNum);
// The sequence number of the channel's newest I-frame, the newest frame itself
// included (0: none, or no such video channel set up).
UINT_T ravu_ipc_ring_buffer_newest_video_iframe(INT_T channel);
OPERATE_RET ravu_ipc_ring_buffer_anchor_user(INT_T channel, INT_T user, UINT_T frameNum, BOOL_T checkOverlap);
OPERATE_RET ravu_ipc_ring_buffer_anchor_user_to_node(INT_T channel, INT_T user,
                                                     const Ring_Buffer_Node_S* node);
OPERATE_RET ravu_ipc_ring_buffer_sync_audio_channel(INT_T user);
// Waits for the reader's next node of `type` past `seqNo`; NULL once stopped.
Ring_Buffer_Node_S* ravu_ipc_ring_buffer_get_next_target_frame(INT_T channel, INT_T user, UINT_T seqNo,
                                                               MEDIA_FRAME_TYPE_E type);

// Frame hand-off without a poll: a mark of the appends to the channels of
// `channelMask` (bit n: channel n), and a wait until such an append comes
// after that mark, the service stops, `done(ctx)` holds (checked under the
// waiters' lock: whoever makes it true calls ravu_ipc_ring_buffer_wake_waiters
// after), or timeoutMs passes. The writers notify only while someone waits.
UINT_T ravu_ipc_ring_buffer_append_mark(UINT_T channelMask);
VOID_T ravu_ipc_ring_buffer_wait_append(UINT_T channelMask, UINT_T mark, UINT_T timeoutMs,
                                        BOOL_T (*done)(VOID_T* ctx), VOID_T* ctx);
VOID_T ravu_ipc_ring_buffer_wake_waiters(VOID_T);

// Whether the channel is set up; quiet, for a caller that asks of every
// channel (a stream the device does not make is never set up). Any thread.
BOOL_T ravu_ipc_ring_buffer_inited(INT_T channel);

// Whether any reader read the channel within the last `ms`, or waits for its
// next append now (a capture with nobody reading may rest). Any thread.
BOOL_T ravu_ipc_ring_buffer_read_within(INT_T channel, UINT_T ms);
// Called on the reader's thread, with the channel, by a read that comes when
// no read of that channel came within the last `ms` (or none yet): a capture
// resting while nobody reads is woken by its first reader. NULL: none. Set
// before readers start.
typedef VOID_T (*RING_BUFFER_READER_BACK_CB)(INT_T channel);
VOID_T ravu_ipc_ring_buffer_set_reader_back_hook(RING_BUFFER_READER_BACK_CB cb, UINT_T ms);

// Safe from any thread: the reader applies the reset on its next call.
OPERATE_RET ravu_ipc_ring_buffer_clean_user_state(INT_T channel, INT_T user);
INT_T ravu_ipc_ring_buffer_if_delay(INT_T channel, INT_T user);

INT_T ravu_ipc_ring_buffer_get_max_buf_secs(VOID_T);
INT_T ravu_ipc_ring_buffer_get_max_frame_size(VOID_T);
OPERATE_RET ravu_ipc_ring_buffer_set_max_frame_size(INT_T channel, UINT_T size);
INT_T ravu_ipc_ring_buffer_get_video_num_skill(VOID_T);

// Copies a node's bytes to dst (dstSize bytes) and checks afterwards that the
// writer did not reuse them meanwhile: 0, -2 bad arguments or dst too small,
// OPRT_RING_FRAME_LATE when the copy may hold another frame's bytes.
OPERATE_RET ravu_ipc_ring_buffer_copy_frame(const Ring_Buffer_Node_S* node, BYTE_T* dst, UINT_T dstSize);
// For consumers that use the bytes in place: 0 while the node's bytes are
// still its own, OPRT_RING_FRAME_LATE once the writer has reused them.
OPERATE_RET ravu_ipc_ring_buffer_frame_intact(const Ring_Buffer_Node_S* node);

// Any thread: makes every wait of this reader slot return NULL, and its
// reads return NULL, until ravu_ipc_ring_buffer_clean_user_state.
OPERATE_RET ravu_ipc_ring_buffer_stop_user(INT_T channel, INT_T user);
// Stops the service: every wait and read returns NULL from now on.
VOID_T ravu_ipc_ring_buffer_stop(VOID_T);
// Frees every channel and clears the stop. Only once no thread reads or
// writes any more (after ravu_ipc_ring_buffer_stop and joining them).
VOID_T ravu_ipc_ring_buffer_uninit(VOID_T);

// Time seams: sleeping and the POSIX millisecond clock. NULL restores the
// system's (SystemSleep, uni_time_get_posix_ms). Set before readers start.
typedef VOID_T (*RING_BUFFER_SLEEP_CB)(UINT_T ms);
typedef UINT64_T (*RING_BUFFER_CLOCK_CB)(VOID_T);
VOID_T ravu_ipc_ring_buffer_set_time_hooks(RING_BUFFER_SLEEP_CB sleepMs, RING_BUFFER_CLOCK_CB nowMs);

// Copy seam for tests: called halfway through each copy_frame with the node
// being copied, so a test can stretch the copy or let the writer run inside
// it. NULL (the default) copies in one piece.
typedef VOID_T (*RING_BUFFER_COPY_CB)(const Ring_Buffer_Node_S* node);
VOID_T ravu_ipc_ring_buffer_set_copy_hook(RING_BUFFER_COPY_CB midCopy);
