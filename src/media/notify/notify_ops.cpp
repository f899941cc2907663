/*
 * Sends the camera's notifications: motion snapshots, doorbell presses and generic multi-unit
 * notifications. Each entry point validates its input, and motion kinds then consult a time
 * window. with_message allocates a record under the facade's notification mutex, and a body
 * uploads each content buffer into the record with retries before sending it as a raw data point.
 * Uploads and sends go through the notify_content functions, and each failure is written as a step
 * number and word with notify_record.
 */
#include "base/log/log.h"
#include "base/sys/sync_prims.h"
#include "cloud/storage/heap_buf.h"
#include "media/facade/ipc_sdk_ctl.h"
#include "media/notify/notify_content.h"
#include "media/notify/notify_text.h"
#include "media/notify/ravu_ipc_notify.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace
{

// Passed as time_out to every data-point send here.
constexpr UINT_T kSendTimeout = 5;
// Motion retries upload and send together; doorbell and generic units retry only the upload.
constexpr INT_T kMotionAttempts = 2;
constexpr INT_T kUploadAttempts = 3;
// Half-width of the refusal window; see window_refuses for how it bounds the gap.
constexpr INT_T kWindowSpan = 59;
// The fifth consecutive refusal is recorded, and then the counter starts again.
constexpr INT_T kTooFastEvery = 5;

// Indexed by NOTIFICATION_CONTENT_TYPE_E, so the order must follow that enumeration; the entry is
// passed as the upload's suffix.
constexpr std::array<const char*, NOTIFICATION_CONTENT_TYPE_MAX> kSuffix = {"media", "jpeg", "png", "pcm"};

// Indexed by NOTIFICATION_NAME_E, so the order must follow that enumeration; send_generic sends
// the entry as the message's command.
constexpr std::array<const char*, NOTIFY_TYPE_MAX> g_notify_cmd_table = {"ipc_motion",
                                                                         "ipc_doorbell",
                                                                         "ipc_dev_link",
                                                                         "ipc_passby",
                                                                         "ipc_linger",
                                                                         "ipc_leave_msg",
                                                                         "ipc_connected",
                                                                         "ipc_unconnected",
                                                                         "ipc_refuse",
                                                                         "ipc_human",
                                                                         "ipc_cat",
                                                                         "ipc_car",
                                                                         "ipc_baby_cry",
                                                                         "ipc_bang",
                                                                         "ipc_face",
                                                                         "ipc_antibreak",
                                                                         "",
                                                                         "ipc_io_alarm",
                                                                         "ipc_low_battery",
                                                                         "ipc_doorbell_to_154",
                                                                         "cover",
                                                                         "ipc_full_battery",
                                                                         "ipc_io_alarm_2"};

// The message record, released on every path.
struct MessageHolder {
    void* msg = nullptr;
    // Frees the record when a with_message body returns on any path, including an early error
    // return.
    ~MessageHolder()
    {
        if (msg != nullptr) {
            notification_message_free(msg);
        }
    }
};

bool is_picture(NOTIFICATION_CONTENT_TYPE_E type)
{
    return type == NOTIFICATION_CONTENT_JPEG || type == NOTIFICATION_CONTENT_PNG;
}

// Every call stores its time; a call within 59 s either side of the last is
// refused, and every fifth refusal is recorded.
bool window_refuses(IPC_NOTIFY_WINDOW_S* w, TIME_T now)
{
    // Unsigned arithmetic turns the two-sided test into one comparison. With last_call 1000, now
    // 1059 gives 118 and is refused, while now 1060 gives 119 and passes. Now 941 gives 0 and is
    // refused, and now 940 wraps to a huge value and passes.
    const UINT_T gap =
        static_cast<UINT_T>(kWindowSpan) - static_cast<UINT_T>(w->last_call) + static_cast<UINT_T>(now);
    // Updated before the decision, so a refused call also moves the window forward.
    w->last_call = now;
    if (gap >= static_cast<UINT_T>(2 * kWindowSpan + 1)) {
        return false;
    }
    w->refusals += 1;
    if (w->refusals >= kTooFastEvery) {
        notify_record(1, "too_fast");
        w->refusals = 0;
    }
    return true;
}

// The notification mutex of the facade; nothing uploads before the SDK started.
MUTEX_HANDLE notify_mutex()
{
    // Read each time, because the mutex is null until the SDK has started.
    MUTEX_HANDLE m = ipc_sdk_ctl()->notify_mutex;
    if (m == nullptr) {
        PR_ERR("notification before the sdk started");
    }
    return m;
}

// Runs body on a fresh record of `units` units under the notification mutex;
// the record is released on every path.
OPERATE_RET with_message(INT_T units, const char* malloc_log, BYTE_T step, const char* word,
                         const std::function<OPERATE_RET(void*)>& body)
{
    MUTEX_HANDLE m = notify_mutex();
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    // The guard is declared before the holder, so the record is freed before the mutex is
    // released.
    MutexGuard guard(m);
    MessageHolder holder;
    // A negative unit count also returns 0 and is reported as a malloc failure.
    if (notification_message_malloc(units, &holder.msg) == 0) {
        PR_ERR("%s", malloc_log);
        notify_record(step, word);
        return OPRT_COM_ERROR;
    }
    return body(holder.msg);
}

// The units in order, three attempts each, then the message: the last unit's
// failure is returned and nothing sent.
OPERATE_RET send_generic(const NOTIFICATION_DATA_GENERIC_T& notify, TIME_T now, void* msg)
{
    OPERATE_RET last = OPRT_OK;
    // Units are uploaded into the same record in order, so their files appear in that order.
    for (INT_T i = 0; i < notify.unit_count; ++i) {
        const NOTIFICATION_UNIT_T& u = notify.unit[i];
        // An invalid type aborts the whole notification; units uploaded before it are not sent.
        if (static_cast<UINT_T>(u.type) >= kSuffix.size()) {
            PR_ERR("type is invalid.%d", u.type);
            notify_record(4, "type_err");
            return OPRT_INVALID_PARM;
        }
        for (INT_T attempt = 0; attempt < kUploadAttempts; ++attempt) {
            last = notification_content_upload_from_buffer_generic(
                now, kSuffix[u.type], reinterpret_cast<const CHAR_T*>(u.data), u.len, u.secret_key, msg);
            if (last == OPRT_OK) {
                break;
            }
        }
        // Each unit whose three attempts all failed is recorded separately.
        if (last != OPRT_OK) {
            notify_record(6, "upload_err");
        }
    }
    if (last != OPRT_OK) {
        return last;
    }
    // NOTIFY_DP_GENERIC is used for every generic notification, whatever its name.
    const OPERATE_RET rc = notification_message_upload_generic(NOTIFY_DP_GENERIC, msg, kSendTimeout,
                                                               g_notify_cmd_table[notify.name], notify.with,
                                                               notify.type, notify.extra_data);
    if (rc != OPRT_OK) {
        notify_record(11, "up_msg_err");
    }
    return rc;
}

} // namespace

OPERATE_RET ravu_ipc_notify_motion_detect(CHAR_T* snap_buffer, UINT_T snap_size,
                                          NOTIFICATION_CONTENT_TYPE_E type)
{
    // Validation failures are rejected before the window is consulted, so they do not move it.
    if (snap_buffer == nullptr) {
        PR_ERR("invalid input");
        notify_record(2, "snap_null");
        return OPRT_INVALID_PARM;
    }
    // The size limit applies only to motion snapshots, not to doorbell or generic uploads.
    if (snap_size > NOTIFY_MOTION_MAX_SIZE) {
        PR_ERR("notification content len is too big, 150KB max");
        notify_record(3, "snap_large");
        return OPRT_INVALID_PARM;
    }
    if (!is_picture(type)) {
        notify_record(4, "type_err");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("size:%d type: %d", snap_size, type);
    const TIME_T now = notification_io()->now();
    // motion_window is kept apart from generic_window, so motion sent both ways is limited
    // separately.
    if (window_refuses(&ipc_sdk_ctl()->motion_window, now)) {
        PR_NOTICE("notify EVENT_ADD_SPACE_TIME hasn't reach,should return");
        return OPRT_COM_ERROR;
    }
    // The record holds one unit: the single snapshot.
    return with_message(
        1, "malloc notification message failed", 5, "malloc_err", [&](void* record) -> OPERATE_RET {
            auto* msg = static_cast<NOTIFICATION_MESSAGE*>(record);
            OPERATE_RET rc = OPRT_OK;
            for (INT_T attempt = 0; attempt < kMotionAttempts; ++attempt) {
                // Each attempt sends only its own upload.
                msg->count = 0;
                // Motion uploads ask for encryption (TRUE), while doorbell snapshots are uploaded
                // with FALSE.
                rc = notification_content_upload_from_buffer(now, kSuffix[type], snap_buffer,
                                                             static_cast<INT_T>(snap_size), TRUE, msg);
                if (rc == OPRT_OK) {
                    rc = notification_message_upload(NOTIFY_DP_MOTION, msg, kSendTimeout);
                }
                if (rc == OPRT_OK) {
                    return OPRT_OK;
                }
            }
            // rc holds the failure of the last attempt, whether that was the upload or the send.
            notify_record(6, "upload_err");
            return rc;
        });
}

OPERATE_RET ravu_ipc_notify_door_bell_press_generic(DOORBELL_TYPE_E doorbell_type, CHAR_T* snap_buffer,
                                                    UINT_T snap_size, NOTIFICATION_CONTENT_TYPE_E type)
{
    if (doorbell_type != DOORBELL_NORMAL && doorbell_type != DOORBELL_AC) {
        PR_ERR("invalid input");
        notify_record(7, "doorbell_err");
        return OPRT_INVALID_PARM;
    }
    // Only a normal doorbell needs a picture; the AC kind is reported as an event only.
    const bool normal = doorbell_type == DOORBELL_NORMAL;
    if (normal && snap_buffer == nullptr) {
        PR_ERR("invalid input");
        notify_record(8, "snap_err");
        return OPRT_INVALID_PARM;
    }
    if (normal && !is_picture(type)) {
        PR_ERR("unsupported notify data type %d", type);
        notify_record(4, "type_err");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("size:%d type %d", snap_size, type);
    const TIME_T now = notification_io()->now();
    // Only an AC press can reach the empty suffix, since a normal press already checked the type.
    const char* suffix = static_cast<UINT_T>(type) < kSuffix.size() ? kSuffix[type] : "";
    // The event goes out before any snapshot upload, so the press is reported even if the upload
    // fails later.
    OPERATE_RET rc = notification_io()->doorbell_event(normal ? "doorbell" : "ac_doorbell",
                                                       static_cast<UINT_T>(now), suffix);
    if (rc != OPRT_OK) {
        PR_ERR("doorbell event fail %d", rc);
        notify_record(9, "mq43_err");
        return rc;
    }
    PR_DEBUG("send mq done");
    // The AC press ends here, without taking the mutex or allocating a record.
    if (!normal) {
        return OPRT_OK;
    }
    return with_message(1, "malloc notification message failed", 10, "malloc_msg_err",
                        [&](void* record) -> OPERATE_RET {
                            auto* msg = static_cast<NOTIFICATION_MESSAGE*>(record);
                            OPERATE_RET up = OPRT_OK;
                            for (INT_T attempt = 0; attempt < kUploadAttempts; ++attempt) {
                                msg->count = 0;
                                up = notification_content_upload_from_buffer(
                                    now, suffix, snap_buffer, static_cast<INT_T>(snap_size), FALSE, msg);
                                if (up == OPRT_OK) {
                                    break;
                                }
                            }
                            if (up != OPRT_OK) {
                                notify_record(6, "upload_err");
                                return up;
                            }
                            PR_DEBUG("send snap done");
                            // The snapshot data point is used here, not the generic message
                            // upload.
                            up = notification_snapshot_message_upload(NOTIFY_DP_DOORBELL, msg, kSendTimeout);
                            if (up != OPRT_OK) {
                                notify_record(11, "up_msg_err");
                                return up;
                            }
                            PR_DEBUG("send dp done");
                            return OPRT_OK;
                        });
}

OPERATE_RET ravu_ipc_door_bell_press(DOORBELL_TYPE_E doorbell_type, CHAR_T* snap_buffer, UINT_T snap_size,
                                     NOTIFICATION_CONTENT_TYPE_E type)
{
    // Takes the doorbell kind from the caller.
    return ravu_ipc_notify_door_bell_press_generic(doorbell_type, snap_buffer, snap_size, type);
}

OPERATE_RET ravu_ipc_notify_door_bell_press(CHAR_T* snap_buffer, UINT_T snap_size,
                                            NOTIFICATION_CONTENT_TYPE_E type)
{
    // Always a normal press, so a picture buffer is required.
    return ravu_ipc_notify_door_bell_press_generic(DOORBELL_NORMAL, snap_buffer, snap_size, type);
}

OPERATE_RET ravu_ipc_notify_generic(NOTIFICATION_DATA_GENERIC_T* notify)
{
    if (notify == nullptr) {
        PR_ERR("param is null");
        notify_record(12, "notify_null");
        return OPRT_COM_ERROR;
    }
    // The name indexes the command table.
    if (static_cast<UINT_T>(notify->name) >= g_notify_cmd_table.size()) {
        PR_ERR("name is invalid.%d", notify->name);
        notify_record(13, "name_err");
        return OPRT_INVALID_PARM;
    }
    const TIME_T now = notification_io()->now();
    // Only the motion name is limited in time; other generic names are never refused.
    if (notify->name == NOTIFICATION_NAME_MOTION && window_refuses(&ipc_sdk_ctl()->generic_window, now)) {
        PR_NOTICE("EVENT_ADD_SPACE_TIME hasn't reaching");
        return OPRT_COM_ERROR;
    }
    // The record is sized by unit_count, so each unit has room in it.
    return with_message(notify->unit_count, "notification_message_malloc failed", 5, "malloc_err",
                        [&](void* msg) { return send_generic(*notify, now, msg); });
}

OPERATE_RET ravu_ipc_notify_with_text(NOTIFICATION_DATA_GENERIC_T* notify, NOTIFY_TEXT_T* text)
{
    if (notify == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (text == nullptr) {
        return ravu_ipc_notify_generic(notify);
    }
    // The padding object is joined to any existing extra data; see notify_text_extra.
    std::string extra = notify_text_extra(notify->extra_data, text);
    CHAR_T* const old = notify->extra_data;
    // The caller's struct is borrowed for the call and restored afterwards; extra must outlive the
    // send, which it does as a local.
    notify->extra_data = extra.data();
    const OPERATE_RET rc = ravu_ipc_notify_generic(notify);
    notify->extra_data = old;
    return rc;
}

OPERATE_RET ravu_ipc_notify_with_event(CHAR_T* snap_buffer, UINT_T snap_size,
                                       NOTIFICATION_CONTENT_TYPE_E type, NOTIFICATION_NAME_E name)
{
    if (snap_buffer == nullptr || snap_size == 0) {
        PR_ERR("param error, buffer error");
        return OPRT_INVALID_PARM;
    }
    if (static_cast<UINT_T>(type) >= NOTIFICATION_CONTENT_TYPE_MAX) {
        PR_ERR("param error, type error");
        return OPRT_INVALID_PARM;
    }
    if (static_cast<UINT_T>(name) >= NOTIFY_TYPE_MAX) {
        PR_ERR("param error, name error");
        return OPRT_INVALID_PARM;
    }
    // Room for the head plus one unit. HeapFree releases it on every return.
    std::unique_ptr<NOTIFICATION_DATA_GENERIC_T, HeapFree> n(static_cast<NOTIFICATION_DATA_GENERIC_T*>(
        std::calloc(1, sizeof(NOTIFICATION_DATA_GENERIC_T) + sizeof(NOTIFICATION_UNIT_T))));
    if (n == nullptr) {
        PR_ERR("NOTIFYCATION MALLOC FAILED");
        return OPRT_MALLOC_FAILED;
    }
    n->unit_count = 1;
    n->name = name;
    n->extra_data = nullptr;
    // snprintf truncates to the field's size, if needed, and always terminates the text.
    std::snprintf(n->type, sizeof n->type, "%s", "image");
    std::snprintf(n->with, sizeof n->with, "%s", "resources");
    // Points at the caller's buffer; the buffer must stay valid until the call returns.
    n->unit[0].data = reinterpret_cast<BYTE_T*>(snap_buffer);
    n->unit[0].len = static_cast<INT_T>(snap_size);
    n->unit[0].type = type;
    // A notification that did not go out is a failure for the caller.
    return ravu_ipc_notify_generic(n.get());
}
