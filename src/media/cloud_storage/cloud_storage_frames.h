// The recorder's frame path: one ring node at a time into the slice, with
// the slice and group boundaries of each I-frame. Uploads, notifications and
// local time go through the caller's table so the thread, the tests and the
// benchmark share this path.
#pragma once

#include "media/cloud_storage/cloud_storage_slice.h"

#define OPRT_CLOUD_SLICE_CHANGED (-2015) // slice or group changed: read the same node again
#define OPRT_CLOUD_SLICE_UPLOAD (-5)     // a slice PUT failed; its data is lost

typedef struct {
    // PUT of one finished slice ("media/av"); 0 on success.
    OPERATE_RET (*upload)(VOID_T* ctx, const CHAR_T* name, const BYTE_T* data, UINT_T len);
    // Group stop {groupTime, endTime}.
    VOID_T (*notify_stop)(VOID_T* ctx, INT_T groupTime, INT_T endTime);
    // Group start at groupTime; its result is returned by the group change.
    OPERATE_RET (*notify_start)(VOID_T* ctx, INT_T groupTime);
    // Local wall-clock time of t.
    VOID_T (*local_time)(VOID_T* ctx, INT64_T t, INT_T* hour, INT_T* minute, INT_T* second);
} CLOUD_FRAMES_OPS_S;

typedef struct {
    CLOUD_SLICE_S slice;
    INT64_T groupTime;
    INT64_T sliceTime;
    UINT_T sliceDuration;
    UINT_T latestTimestamp; // s of the last frame appended
    UINT_T notifyStopTime;  // end to report in the next group stop
    BOOL_T daySwitch;
    CHAR_T mediaFile[24];
    const CLOUD_FRAMES_OPS_S* ops;
    VOID_T* ctx;
} CLOUD_FRAMES_S;

// Opens a group at t (no notification: the caller sends the start).
VOID_T cloud_frames_open_group(CLOUD_FRAMES_S* rec, INT64_T t);
// Slice close at t: PUT, then the next slice's name. -1 empty; -5 PUT failed.
OPERATE_RET cloud_frames_close_slice(CLOUD_FRAMES_S* rec, INT64_T t);
// Uploads the rest, sends the group stop, opens the next group and sends its start.
OPERATE_RET cloud_frames_change_group(CLOUD_FRAMES_S* rec, INT64_T t);
// Uploads the rest at a stop: -5 keeps the data; else *end is the last frame
// time, never before the group's start.
OPERATE_RET cloud_frames_flush(CLOUD_FRAMES_S* rec, UINT_T* end);
// Appends one node: 0, OPRT_CLOUD_SLICE_CHANGED, OPRT_CLOUD_SLICE_FULL (the
// slice was closed), OPRT_CLOUD_SLICE_UPLOAD, OPRT_RING_FRAME_LATE (the
// frame was overwritten; nothing of it kept).
OPERATE_RET cloud_frames_append(CLOUD_FRAMES_S* rec, const Ring_Buffer_Node_S* node);
