// The public device API's firmware and version calls.
#pragma once

#include "device/jobs/gw_upgrade.h"

// Starts the download of an accepted offer for the device itself; notify
// turns the MQTT progress reports on.
OPERATE_RET ravu_iot_upgrade_gw_notify(const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                                       UPGRADE_NOTIFY_CB upgrd_nofity_cb, VOID_T* pri_data, BOOL_T notify,
                                       UINT_T download_buf_size);
OPERATE_RET ravu_iot_gw_version_update(BYTE_T type, const CHAR_T* ver);
