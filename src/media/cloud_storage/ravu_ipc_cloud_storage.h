// The cloud-storage recorder: main video and the first audio channel read
// through reader slot 1, cut into encrypted slices and PUT to the object
// store, continuously or around events as the cloud's storage order says;
// event slots with their reports; the cloud's store orders and event
// triggers over MQTT.
#pragma once

#include "base/types.h"
#include "cloud/api/cloud_config.h"
#include "cloud/storage/cloud_storage.h"
#include "media/cloud_storage/cloud_storage_events.h"
#include "media/facade/ravu_ipc_sdk.h"
#include "media/ipc_media_info.h"

#include <cJSON.h>

typedef enum {
    ClOUD_STORAGE_STATUS_INIT = 0,
    ClOUD_STORAGE_STATUS_READY = 1,
    ClOUD_STORAGE_STATUS_START = 2,
    ClOUD_STORAGE_STATUS_UPLOADING = 3,
    ClOUD_STORAGE_STATUS_STOP = 4,
    ClOUD_STORAGE_STATUS_HTTPC_ERROR = 5,
    ClOUD_STORAGE_STATUS_ODER_INVALID = 6,
    ClOUD_STORAGE_STATUS_PAUSED = 7,
    ClOUD_STORAGE_STATUS_INVALID = 8,
} ClOUD_STORAGE_STATUS_E;

typedef enum {
    ClOUD_STORAGE_TYPE_CONTINUE = 0, // store mode "alltime"
    ClOUD_STORAGE_TYPE_EVENT = 1,    // store mode "event"
    ClOUD_STORAGE_TYPE_INVALID = 2,
} ClOUD_STORAGE_TYPE_E;

// The hardware AES table of the application: only its init entry is called.
typedef struct AES_HW_CBC_FUNC AES_HW_CBC_FUNC;

#define CLOUD_STORAGE_SNAPSHOT_MAX 102400
#define CLOUD_STORAGE_MAX_BITRATE 2048
#define CLOUD_STORAGE_CONFIG_PERIOD 1800 // s between configuration refreshes
#define CLOUD_STORAGE_EXPIRE_RETRY 3600  // s between refreshes of an invalid order
#define CLOUD_STORAGE_TRIGGER_MAX 1800   // longest MQTT-ordered event, s
#define OPRT_CLOUD_STORAGE_REFUSED (-2000)
#define OPRT_CLOUD_ORDER_UNUSABLE (-2004)

OPERATE_RET ravu_ipc_cloud_storage_init(IPC_MEDIA_INFO_S* media_setting, AES_HW_CBC_FUNC* aes_func);
// Returns once the thread has ended, whatever the ring or the store do
// (a PUT in flight ends at the HTTP client's time-out).
OPERATE_RET ravu_ipc_cloud_storage_uninit(VOID_T);
ClOUD_STORAGE_TYPE_E ravu_ipc_cloud_storage_get_store_mode(VOID_T);
OPERATE_RET ravu_ipc_cloud_storage_set_pre_record_time(INT_T seconds);
OPERATE_RET ravu_ipc_cloud_storage_event_start(CHAR_T* snapshot_buffer, UINT_T snapshot_size,
                                               ClOUD_STORAGE_EVENT_TYPE_E type);
EVENT_ID ravu_ipc_cloud_storage_event_add(CHAR_T* snapshot_buffer, UINT_T snapshot_size,
                                          ClOUD_STORAGE_EVENT_TYPE_E type, UINT_T max_duration);
OPERATE_RET ravu_ipc_cloud_storage_event_stop(VOID_T);
OPERATE_RET ravu_ipc_cloud_storage_event_delete(EVENT_ID event_id);
EVENT_STATUS_E ravu_ipc_cloud_storage_get_event_status(ClOUD_STORAGE_EVENT_TYPE_E type);
EVENT_STATUS_E ravu_ipc_cloud_storage_get_event_status_by_id(EVENT_ID event_id);
OPERATE_RET ravu_ipc_cloud_storage_event_notify(EVENT_ID event_id, ClOUD_STORAGE_EVENT_TYPE_E type);
OPERATE_RET ravu_ipc_cloud_storage_set_event_type(EVENT_ID event_id, ClOUD_STORAGE_EVENT_TYPE_E type);
VOID_T ravu_ipc_cloud_storage_pause(VOID_T);
VOID_T ravu_ipc_cloud_storage_resume(VOID_T);

// The MQTT callbacks init registers (store order, protocol 300; event
// trigger, protocol 307), callable directly.
VOID_T cloud_storage_order_change(const CHAR_T* action, const CHAR_T* store_mode);
VOID_T cloud_storage_event_trigger(const CHAR_T* action, INT_T duration, const CHAR_T* extra);

// What the recorder calls outside itself; the defaults are the cloud's and
// the device's. Tests put their own in before init.
typedef struct {
    OPERATE_RET (*get_config)(CLOUD_CONFIG_S* config, BOOL_T withvideostorage);
    OPERATE_RET (*get_restriction)(CLOUD_CONFIG_S* config);
    OPERATE_RET (*require_ca)(const CHAR_T* host, UINT_T ca_type);
    OPERATE_RET(*put)
    (CLOUD_CONFIG_S* config, const CHAR_T* method, CLOUD_UPLOAD_PATH_E path, const CHAR_T* file,
     const CHAR_T* content_type, const BYTE_T* data, UINT_T len);
    // kind 0 group start, 1 group stop, 2 event report; *reply from the cloud.
    OPERATE_RET (*event_notify)(INT_T kind, const CHAR_T* json, cJSON** reply);
    OPERATE_RET (*notify_generic)(NOTIFICATION_DATA_GENERIC_T* notify);
    // Picture encryption under the cloud's key; *en_buffer from the system heap.
    OPERATE_RET(*encrypt_pic)
    (const BYTE_T* buffer, UINT_T size, BYTE_T** en_buffer, UINT_T* en_size, const BYTE_T* local_aes_key);
    TIME_T (*now)(VOID_T);
    VOID_T (*sleep_ms)(UINT_T ms);
} CLOUD_STORAGE_IO_S;

// NULL puts the defaults back.
VOID_T cloud_storage_set_io(const CLOUD_STORAGE_IO_S* io);
const CLOUD_STORAGE_IO_S* cloud_storage_default_io(VOID_T);
// For tests: the recorder's state word and the slice length in use.
ClOUD_STORAGE_STATUS_E cloud_storage_status(VOID_T);
UINT_T cloud_storage_slice_duration(VOID_T);
// Bytes of slice and encryption buffers held now (none while no group is open).
UINT_T cloud_storage_buffer_held(VOID_T);
// Ring nodes taken since init (appended, or a P-frame dropped before an I-frame).
UINT_T cloud_storage_frames_appended(VOID_T);
