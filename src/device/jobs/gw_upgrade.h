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
