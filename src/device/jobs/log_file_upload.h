// The cloud's request for the log file: "/tmp/ravu.log" under the device
// root goes to object storage and the cloud hears its name over MQTT.
// gw_upload_log (cloud_jobs.h) posts the request to the handler.
#pragma once

#include "device_core/gw_cntl_hooks.h"

#define LOG_FILE_PATH "/tmp/ravu.log"

// The device core's hook entry of the log-file upload handler.
VOID_T log_file_upload_fill_hooks(GW_CNTL_HOOKS_S* hooks);
