// Firmware upgrade requests as the MQTT channel hands them on. The upgrade
// service defines gw_get_upgrd_if.
#pragma once

#include "device_core/gw_cntl.h"

struct FW_UG_S {
    DEV_TYPE_T tp;
    CHAR_T fw_url[256];
    CHAR_T fw_md5[33];
    CHAR_T sw_ver[21];
    UINT_T file_size;
    CHAR_T fw_hmac[65];
};

typedef struct {
    FW_UG_S ug;
    BYTE_T tp;                    // cloud device type
    CHAR_T dev_id[GW_ID_LEN + 1]; // empty for the device itself
} GW_UG_MAG_S;

// Takes the record (a Malloc block) on success; on failure the caller frees it.
OPERATE_RET gw_get_upgrd_if(GW_UG_MAG_S* ug);

// The application's consumer of the image: each block with the bytes it left
// before (remain_len: what it leaves for the next call); non-zero aborts.
typedef OPERATE_RET (*GET_FILE_DATA_CB)(const FW_UG_S* fw, UINT_T total_len, UINT_T offset,
                                        const BYTE_T* data, UINT_T len, UINT_T* remain_len, VOID_T* pri_data);
// The download's result (0: success).
typedef VOID_T (*UPGRADE_NOTIFY_CB)(const FW_UG_S* fw, INT_T download_result, VOID_T* pri_data);
// Starts the one download thread (devid NULL: the device itself); -2 without
// fw or a callback, -1 while one runs, -3 no memory. download_buf_size 0: the default.
OPERATE_RET gw_start_upgrade(const CHAR_T* devid, const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                             VOID_T* pri_data, UPGRADE_NOTIFY_CB upgrd_nofity_cb,
                             BOOL_T upload_upgrade_percent, UINT_T download_buf_size);
