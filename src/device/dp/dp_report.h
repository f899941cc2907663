// A data-point value as the application reports it, and the engine's report
// calls that take the composed texts. The data-point engine defines the calls.
#pragma once

#include "base/types.h"
#include "device_core/dp_desc.h"

typedef union {
    INT_T dp_value;
    UINT_T dp_enum; // index into the data point's enum names
    CHAR_T* dp_str;
    BOOL_T dp_bool;
    UINT_T dp_bitmap;
} QZ_OBJ_DP_VALUE_U;

typedef struct {
    BYTE_T dpid;
    DP_PROP_TP_E type;
    QZ_OBJ_DP_VALUE_U value;
    UINT_T time_stamp; // POSIX seconds; 0: none
} QZ_OBJ_DP_S;

// dev_id NULL: the device itself. The object text is {"<id>":value,...};
// unchanged values are dropped unless force_send or the data point triggers.
OPERATE_RET sf_obj_dp_report_async(const CHAR_T* dev_id, const CHAR_T* data, BOOL_T force_send);
OPERATE_RET sf_stat_dp_report_sync(const CHAR_T* dev_id, const CHAR_T* data, const CHAR_T* time_str,
                                   UINT_T timeout, BOOL_T enable_auto_retrans);
OPERATE_RET sf_raw_dp_report_sync(const CHAR_T* dev_id, BYTE_T dpid, const BYTE_T* data, UINT_T len,
                                  UINT_T timeout, BOOL_T enable_auto_retrans);
OPERATE_RET sf_raw_dp_report_sync_with_time(const CHAR_T* dev_id, BYTE_T dpid, const BYTE_T* data, UINT_T len,
                                            UINT_T timeout, BOOL_T enable_auto_retrans,
                                            const CHAR_T* time_str);
