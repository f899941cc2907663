// The cloud jobs the MQTT channel starts: schedule refresh, log uploads and
// the online log service's protocol. Their services define these.
#pragma once

#include "base/types.h"

#include <cJSON.h>

VOID_T start_update_timer_task(VOID_T);
// data: the upload request's text (the query's uuid), len its length.
OPERATE_RET gw_upload_log(const CHAR_T* data, UINT_T len);
// Handler of the online log service's protocol; the root stays the caller's.
INT_T log_serv_handle_mqtt_req(cJSON* root);

// The cloud schedules, started by the activated step with the number of
// slots held before the array grows.
OPERATE_RET timer_task_init(INT_T capacity);

// The online log service: sys_env (NULL: none) reported as a device property,
// the log-sequence files under log_seq_path.
OPERATE_RET log_serv_init(const CHAR_T* sys_env, const CHAR_T* log_seq_path);
