// Data-point reports of the public API: the values and their time stamps
// composed as JSON texts and handed to the engine's report calls.
#pragma once

#include "device/dp/dp_report.h"

// Codes of composition.
enum : OPERATE_RET {
    OPRT_DP_ENUM_OUT_OF_RANGE = -903,
    OPRT_DP_NOT_FOUND = -944,
    OPRT_DP_TYPE_MISMATCH = -945,
};

// *values: {"<dpid>":<value>,...}; with times non-NULL and a stamped value,
// *times: {"<dpid>":<stamp>,...} (else NULL). Both are Malloc'd, the caller
// frees them. Strings and enum names are JSON-escaped.
OPERATE_RET dp_obj_compose(const CHAR_T* dev_id, const QZ_OBJ_DP_S* dp_data, UINT_T cnt, CHAR_T** values,
                           CHAR_T** times);

OPERATE_RET dev_report_dp_json_async(const CHAR_T* dev_id, const QZ_OBJ_DP_S* dp_data, UINT_T cnt,
                                     BOOL_T force_send);
OPERATE_RET dev_report_dp_stat_sync_extend(const CHAR_T* dev_id, const QZ_OBJ_DP_S* dp_data, UINT_T cnt,
                                           UINT_T timeout, BOOL_T enable_auto_retrans);
OPERATE_RET dev_report_dp_raw_sync_extend(const CHAR_T* dev_id, BYTE_T dpid, const BYTE_T* data, UINT_T len,
                                          UINT_T timeout, BOOL_T enable_auto_retrans);
OPERATE_RET dev_report_dp_raw_sync_extend_with_time(const CHAR_T* dev_id, BYTE_T dpid, const BYTE_T* data,
                                                    UINT_T len, UINT_T timeout, BOOL_T enable_auto_retrans,
                                                    const CHAR_T* time_str);
