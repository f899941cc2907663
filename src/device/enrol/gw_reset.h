// Remote reset and the summer-time table, as the MQTT channel reaches the
// enrolment service. The enrolment service defines these.
#pragma once

#include "base/types.h"

// gw_rst_tp: 0 local (from the device), 1 remote (from the cloud).
typedef struct {
    BYTE_T gw_rst_tp;
} GW_RESET_S;

enum : BYTE_T {
    GW_LOCAL_RESET = 0,
    GW_REMOTE_UNACTIVE = 1,
};

// Each posts a copy of the request.
OPERATE_RET gw_unregister(const GW_RESET_S* rst);
OPERATE_RET gw_unactive(const GW_RESET_S* rst);
// Loads a JSON array of summer-time ranges into the time service.
OPERATE_RET gw_load_sum_time_zone_tbl(const CHAR_T* tbl);
