// Notification content: the detect-storage configuration (trusted for 600 s),
// the uploads of pictures, media and audio into a message record, and the
// message and snapshot-URL data points. No lock of its own: the facade runs
// every notification under its notification mutex.
#pragma once

#include "base/types.h"
#include "cloud/api/cloud_config.h"
#include "cloud/storage/cloud_storage.h"
#include "media/notify/notify_message.h"

#define NOTIFY_ERR_INIT (-1100)
#define NOTIFY_ERR_PUT (-1102)
#define NOTIFY_ERR_PACK (-1103)
#define NOTIFY_ERR_KIND (-4)
#define NOTIFY_CONFIG_TTL 600

// What the service calls outside itself; the defaults are the cloud's and the
// device's. Tests put their own in.
typedef struct {
    OPERATE_RET (*get_config)(CLOUD_CONFIG_S* config);
    OPERATE_RET (*require_ca)(const CHAR_T* host, UINT_T ca_type);
    // Must set config->object to the uploaded object's path.
    OPERATE_RET(*put)
    (CLOUD_CONFIG_S* config, const CHAR_T* method, CLOUD_UPLOAD_PATH_E path, const CHAR_T* file,
     const CHAR_T* content_type, const BYTE_T* data, UINT_T len);
    // time_str NULL: reported without a time text.
    OPERATE_RET(*report_raw)
    (BYTE_T dp, const BYTE_T* data, UINT_T len, UINT_T time_out, const CHAR_T* time_str);
    OPERATE_RET (*doorbell_event)(const CHAR_T* etype, UINT_T current_time, const CHAR_T* suffix);
    TIME_T (*now)(VOID_T); // POSIX s: names, windows, the cache and the URL expiry
} NOTIFY_IO_S;

// NULL puts the defaults back; also forgets the configuration and the names
// given so far.
VOID_T notification_set_io(const NOTIFY_IO_S* io);
const NOTIFY_IO_S* notification_io(VOID_T);

OPERATE_RET notification_content_upload_from_buffer(TIME_T current_time, const CHAR_T* suffix,
                                                    const CHAR_T* data, INT_T data_len, BOOL_T encryptNeeded,
                                                    void* message);
OPERATE_RET notification_content_upload_from_buffer_generic(TIME_T current_time, const CHAR_T* suffix,
                                                            const CHAR_T* data, INT_T data_len,
                                                            const CHAR_T* secret_key, void* message);
OPERATE_RET notification_message_upload(BYTE_T dp, void* message, UINT_T time_out);
OPERATE_RET notification_message_upload_generic(BYTE_T dp, void* message, UINT_T time_out,
                                                const CHAR_T* notify_cmd, const CHAR_T* notify_with,
                                                const CHAR_T* notify_type, const CHAR_T* extra_data);
OPERATE_RET notification_snapshot_message_upload(BYTE_T dp, void* message, UINT_T time_out);

// Records a failure's short word in the "notify" log sequence (step number and text).
VOID_T notify_record(BYTE_T step, const CHAR_T* word);
