// Texts and rules of the cloud-storage recorder that need no thread: object
// names, the group-start/stop and event-report JSON, the start reply, the
// slice-length choice and the slice/group boundary rule for an I-frame.
#pragma once

#include "base/types.h"
#include "media/ipc_media_info.h"

#include <string>

#define CLOUD_START_TEXT_CAP 256  // 255 characters and the terminator
#define CLOUD_REPORT_TEXT_CAP 512 // 511 characters and the terminator
#define OPRT_CLOUD_KEY_UPDATE (-2001)
#define OPRT_CLOUD_START_NOTIFY_FAIL (-803)

// "%d_0000.media" for the group's first slice, else "%d_%04d.media" with the
// seconds from the group start. out holds at least 24 bytes.
VOID_T cloud_storage_slice_name(CHAR_T* out, UINT_T outLen, INT_T groupTime, INT_T sliceTime);
// The start second of a new group or slice at t after one that started at
// previous: t, or previous + 1 when t is not past previous (by less than a
// minute), so no two slices of a device are named alike.
INT64_T cloud_storage_unique_second(INT64_T previous, INT64_T t);

// Group-start JSON; audio fields of channel 9 when withAudio. -1 when the
// text would pass its cap (never cut).
OPERATE_RET cloud_storage_start_text(CHAR_T* out, UINT_T outLen, INT_T groupTime,
                                     const IPC_MEDIA_INFO_S* media, BOOL_T withAudio, UINT_T sliceDuration,
                                     const CHAR_T* keyMd5);
OPERATE_RET cloud_storage_stop_text(CHAR_T* out, UINT_T outLen, INT_T groupTime, INT_T endTime);

// Event report {"v":2,...}; sourceId (raw JSON from the cloud) is parsed and
// printed back unformatted. -1 when sourceId is not one JSON value or the
// text would pass its cap.
OPERATE_RET cloud_storage_report_text(CHAR_T* out, UINT_T outLen, UINT_T startTime, UINT_T endTime,
                                      INT_T type, const CHAR_T* sourceId);

// The start reply: 0 keep the key; OPRT_CLOUD_KEY_UPDATE with key (16 bytes,
// zero-filled past a short text) set; OPRT_CLOUD_START_NOTIFY_FAIL for no
// reply, no "needUpdate", or a missing, non-text or 65+ character key.
OPERATE_RET cloud_storage_parse_start_reply(const CHAR_T* reply, BYTE_T key[16]);

// Slice length from the cloud's restriction value: 3..60 kept, else 10.
UINT_T cloud_storage_clamp_slice(INT_T value);
// Slice length when the cloud gives none: q = gop / fps; q < 6 -> 10,
// 6..9 -> 2q, else q. A frame rate of 0 gives 10.
UINT_T cloud_storage_gop_slice(UINT_T gop, UINT_T fps);

typedef enum {
    CLOUD_BOUNDARY_NONE = 0,
    CLOUD_BOUNDARY_NEW_DAY = 1, // first I-frame after local midnight: group change
    CLOUD_BOUNDARY_GROUP = 2,   // group older than 1799 s: group change
    CLOUD_BOUNDARY_SLICE = 3,   // slice at least sliceDuration old: slice close
} CLOUD_BOUNDARY_E;

// The rule for an I-frame at t (POSIX s) with local time hh:mm:ss.
// daySwitch (in/out) remembers that this midnight was already handled.
CLOUD_BOUNDARY_E cloud_storage_iframe_boundary(INT64_T t, INT64_T groupTime, INT64_T sliceTime,
                                               UINT_T sliceDuration, INT_T hour, INT_T minute, INT_T second,
                                               BOOL_T* daySwitch);

// Lower-case hex MD5 of the 16 key bytes into out (33 bytes).
VOID_T cloud_storage_key_md5(const BYTE_T key[16], CHAR_T out[33]);

// The event trigger's action: "pic" a picture notification, "record" a
// recording event, "pic_v" both. -1 for any other text.
OPERATE_RET cloud_storage_trigger_action(const CHAR_T* action, BOOL_T* picture, BOOL_T* record);
// The trigger's extra as it goes into reports and notifications: one whole
// JSON value printed back unformatted into out. -1 for anything else.
OPERATE_RET cloud_storage_trigger_extra(const CHAR_T* extra, std::string* out);
