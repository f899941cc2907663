// The camera services' protocols on the main MQTT channel: seven handlers
// that check the fields they need and hand the command on to a callback a
// camera service registered beforehand. All run on "mq_cntl_task".
#pragma once

#include "base/types.h"

#include <cJSON.h>

enum : OPERATE_RET {
    OPRT_CLOUD_STORAGE_EVENT_NO_CB = -2005, // protocol 307 without a callback
};

typedef VOID_T (*IPC_MQT_URL_CB)(const CHAR_T* url);
typedef VOID_T (*IPC_MQT_ACTION_MODE_CB)(const CHAR_T* action, const CHAR_T* mode);
// ext: the event's "ext" as unformatted JSON text, freed after the call.
typedef VOID_T (*IPC_MQT_STORAGE_EVENT_CB)(const CHAR_T* action, INT_T duration, const CHAR_T* ext);
// data: the message's "data" as unformatted JSON text, freed after the call.
typedef VOID_T (*IPC_MQT_DOORBELL_STATUS_CB)(const CHAR_T* event, const CHAR_T* data);
// The text is freed after the call: the callee copies what it keeps.
typedef INT_T (*IPC_RTC_MQTT_DATA_CB)(const CHAR_T* dev_id, const CHAR_T* text, UINT_T len);
// text: cJSON-printed, owned by the callee (release with cJSON_free); NULL for "update".
typedef VOID_T (*IPC_MQT_LOCAL_AI_CB)(const CHAR_T* action, CHAR_T* text);
typedef VOID_T (*IPC_MQT_WIFI_MIGRATE_CB)(const CHAR_T* req_type, const cJSON* data);
// data: the message's "data" object, freed after the handler returns.
typedef VOID_T (*IPC_MQT_MOTO_MSG_CB)(cJSON* data);

// Each setter stores its callback (a later call replaces it); a service may
// set one while the channel runs.
// Registers 301, 300, 307, 304, 308, 302 and 312 with the main channel.
VOID_T iot_register_extra_mqt_cb(VOID_T);

VOID_T ravu_ipc_mqt_EchoShowCb(IPC_MQT_URL_CB cb);
VOID_T ravu_ipc_mqt_cloud_storage_order_cb(IPC_MQT_ACTION_MODE_CB cb);
VOID_T ravu_ipc_mqt_cloud_storage_event_cb(IPC_MQT_STORAGE_EVENT_CB cb);
VOID_T ravu_ipc_mqt_ChromeCastCb(IPC_MQT_URL_CB cb);
VOID_T ravu_ipc_mqt_doorbell_status_cb(IPC_MQT_DOORBELL_STATUS_CB cb);
VOID_T ravu_ipc_mqt_rtc_callback(IPC_RTC_MQTT_DATA_CB cb);
VOID_T ravu_ipc_mqt_cloud_ai_cb(IPC_MQT_ACTION_MODE_CB cb);
VOID_T ravu_ipc_mqt_local_ai_cb(IPC_MQT_LOCAL_AI_CB cb);
VOID_T ravu_ipc_moto_msg_callback(IPC_MQT_MOTO_MSG_CB cb);
// Clears every callback. For tests.
VOID_T ravu_ipc_mqt_reset_cbs(VOID_T);

// The handlers, each given the received root; 0 is success.
INT_T ravu_ipc_3rd_party_streaming_parse(cJSON* root);
INT_T ravu_ipc_cloud_storage_order_request_parse(cJSON* root);
INT_T ravu_ipc_cloud_storage_event_request_parse(cJSON* root);
INT_T ravu_ipc_local_ai_data_sync_parse(cJSON* root);
INT_T ravu_ipc_doorbell_status_parse(cJSON* root);
INT_T ravu_ipc_rtc_msg_parse(cJSON* root);
INT_T ravu_ipc_moto_msg_parse(cJSON* root);
