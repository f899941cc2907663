/*
 * Moves ring-buffer frames into the recorder's slice buffer and, at each I-frame, decides whether
 * the slice or the whole group ends there. Uploads, group stop and start notifications and local
 * time all go through rec->ops with rec->ctx. Opening a group sets the group and slice seconds and
 * the slice name; closing a slice uploads it and names the next one. A group change uploads the
 * rest, reports the stop, opens the next group and reports its start; a flush uploads the rest
 * when recording stops. After each successful upload notifyStopTime takes latestTimestamp, so a
 * stop reports the second of the last uploaded frame.
 */
#include "media/cloud_storage/cloud_storage_frames.h"

#include "base/log/log.h"
#include "media/cloud_storage/cloud_storage_text.h"

namespace
{

// A group stepped a second on (opened in its predecessor's second) holds
// frames of the second before it: its stop still never ends before its start.
UINT_T stop_end(const CLOUD_FRAMES_S* rec, UINT_T end)
{
    const INT64_T start = rec->groupTime;
    // Example: groupTime 100 and end 99 give 100; an end of 105 is kept.
    return static_cast<INT64_T>(end) < start ? static_cast<UINT_T>(start) : end;
}

} // namespace

VOID_T cloud_frames_open_group(CLOUD_FRAMES_S* rec, INT64_T t)
{
    // A group opened in the second of the one before would overwrite its first slice.
    const INT64_T g = cloud_storage_unique_second(rec->groupTime, t);
    rec->groupTime = g;
    rec->sliceTime = g;
    rec->notifyStopTime = static_cast<UINT_T>(g);
    cloud_slice_reset(&rec->slice);
    cloud_storage_slice_name(rec->mediaFile, sizeof(rec->mediaFile), static_cast<INT_T>(g),
                             static_cast<INT_T>(g));
    PR_DEBUG("start: media_file name %s", rec->mediaFile);
}

OPERATE_RET cloud_frames_close_slice(CLOUD_FRAMES_S* rec, INT64_T t)
{
    // An empty slice is neither uploaded nor renamed, and this error reaches the caller of the
    // slice boundary.
    if (rec->slice.position == 0) {
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("upload buffer data size %u to file %s", rec->slice.position, rec->mediaFile);
    const OPERATE_RET ret =
        rec->ops->upload(rec->ctx, rec->mediaFile, rec->slice.buffer, rec->slice.position);
    // The slice is emptied whatever the upload returned, so a failed PUT drops its data.
    cloud_slice_reset(&rec->slice);
    // A slice closed in its first second (a full buffer) must not hand its
    // name to the next one.
    rec->sliceTime = cloud_storage_unique_second(rec->sliceTime, t);
    cloud_storage_slice_name(rec->mediaFile, sizeof(rec->mediaFile), static_cast<INT_T>(rec->groupTime),
                             static_cast<INT_T>(rec->sliceTime));
    PR_DEBUG("new media file name %s", rec->mediaFile);
    if (ret != OPRT_OK) {
        PR_ERR("fail to upload media file");
        return OPRT_CLOUD_SLICE_UPLOAD;
    }
    // Only a successful upload moves the reported end forward.
    rec->notifyStopTime = rec->latestTimestamp;
    return OPRT_OK;
}

OPERATE_RET cloud_frames_change_group(CLOUD_FRAMES_S* rec, INT64_T t)
{
    // If the rest fails to upload, the stop reports the previous end; cloud_frames_open_group then
    // resets the slice and the rest is dropped.
    UINT_T end = rec->notifyStopTime;
    if (rec->slice.position > 0) {
        PR_DEBUG("upload rest media buffer size %u to %s", rec->slice.position, rec->mediaFile);
        if (rec->ops->upload(rec->ctx, rec->mediaFile, rec->slice.buffer, rec->slice.position) == OPRT_OK) {
            end = rec->latestTimestamp;
            rec->notifyStopTime = end;
        }
    }
    rec->ops->notify_stop(rec->ctx, static_cast<INT_T>(rec->groupTime),
                          static_cast<INT_T>(stop_end(rec, end)));
    // The group must be opened before notify_start, which reads the new groupTime.
    cloud_frames_open_group(rec, t);
    return rec->ops->notify_start(rec->ctx, static_cast<INT_T>(rec->groupTime));
}

OPERATE_RET cloud_frames_flush(CLOUD_FRAMES_S* rec, UINT_T* end)
{
    if (rec->slice.position > 0) {
        PR_DEBUG("upload rest media buffer size %u to %s", rec->slice.position, rec->mediaFile);
        if (rec->ops->upload(rec->ctx, rec->mediaFile, rec->slice.buffer, rec->slice.position) != OPRT_OK) {
            PR_ERR("fail to upload media file");
            return OPRT_CLOUD_SLICE_UPLOAD;
        }
        // The slice is reset only after a successful PUT; on failure its data stays for another
        // try.
        cloud_slice_reset(&rec->slice);
        *end = rec->latestTimestamp;
        rec->notifyStopTime = *end;
    }
    *end = stop_end(rec, *end);
    return OPRT_OK;
}

OPERATE_RET cloud_frames_append(CLOUD_FRAMES_S* rec, const Ring_Buffer_Node_S* node)
{
    if (rec == nullptr || node == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Node timestamps are in milliseconds; 123456 ms gives second 123.
    const INT64_T t = static_cast<INT64_T>(node->timestamp / 1000);
    if (node->type == E_VIDEO_I_FRAME) {
        INT_T h = 0;
        INT_T m = 0;
        INT_T s = 0;
        rec->ops->local_time(rec->ctx, t, &h, &m, &s);
        // Boundaries are checked only on I-frames. On a change the node is not appended, and the
        // caller reads it again into the new slice or group.
        switch (cloud_storage_iframe_boundary(t, rec->groupTime, rec->sliceTime, rec->sliceDuration, h, m, s,
                                              &rec->daySwitch)) {
        case CLOUD_BOUNDARY_NEW_DAY:
            PR_NOTICE("new day start");
            cloud_frames_change_group(rec, t);
            return OPRT_CLOUD_SLICE_CHANGED;
        case CLOUD_BOUNDARY_GROUP:
            PR_NOTICE("update group");
            cloud_frames_change_group(rec, t);
            return OPRT_CLOUD_SLICE_CHANGED;
        case CLOUD_BOUNDARY_SLICE: {
            PR_DEBUG("update slice");
            const OPERATE_RET ret = cloud_frames_close_slice(rec, t);
            if (ret != OPRT_OK) {
                PR_ERR("fail to upload slice");
                return ret;
            }
            return OPRT_CLOUD_SLICE_CHANGED;
        }
        case CLOUD_BOUNDARY_NONE:
            break;
        }
    }
    OPERATE_RET ret = cloud_slice_append(&rec->slice, node, nullptr);
    if (ret == OPRT_CLOUD_SLICE_FULL) {
        PR_WARN("memory insufficient to buffer data[%u + %u > %u]", rec->slice.position, node->size,
                rec->slice.size);
        // The node that did not fit is not appended; the full slice is closed and the caller
        // offers the node again.
        const OPERATE_RET up = cloud_frames_close_slice(rec, t);
        if (up != OPRT_OK) {
            PR_ERR("fail to upload slice %d", up);
            return up;
        }
        return OPRT_CLOUD_SLICE_FULL;
    }
    if (ret != OPRT_OK) {
        return ret;
    }
    // Set only after a successful append, so uploads report the second of the last frame actually
    // buffered.
    rec->latestTimestamp = static_cast<UINT_T>(t);
    return OPRT_OK;
}
