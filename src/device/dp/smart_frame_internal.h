// What the command, query and report sides of the data-point engine share.
#pragma once

#include "device/dp/smart_frame.h"

#define OPRT_SF_DP_SKIPPED (-945) // a command member the record has no room for

// "{"dps":<dps>[,"cid":"<id>"][,"t":<time>]}" in a Malloc text; the cid only
// for a device other than the own one. -3 no memory, -1 format failed.
OPERATE_RET sf_add_devid_time_to_dpstr(const DEV_CNTL_N_S* node, const CHAR_T* dps, const CHAR_T* time,
                                       CHAR_T** out);
// A report message of the text with the next serial number, in a block of two
// references (LAN and MQTT).
OPERATE_RET sf_mk_rfc_msg_data(const CHAR_T* text, RFC_DATA_S** out);
// Answers with the cached values of the listed data points (LAN and MQTT).
OPERATE_RET sf_response_query_obj_dp(const DEV_CNTL_N_S* node, const BYTE_T* ids, UINT_T cnt);
// The cached value of an object data point in its JSON form; NULL to skip.
cJSON* sf_dp_json_value(const DP_CNTL_S* dp);
// Arms the one-shot re-sync timer (2000 ms).
VOID_T sf_arm_sync(VOID_T);
// The re-sync round on "cmmod".
VOID_T sf_tmm_dp_sync_cb(TM_MSG_S* tmm);
// Sets the report state of every data point of a report text ("dps", "cid");
// with flow the confirmed report is counted in its window.
OPERATE_RET sf_set_obj_dp_pv_stat(const CHAR_T* text, DP_PV_STAT_E stat, BOOL_T flow);

// The data point of that id in a node; NULL for none (ids are 0..255).
DP_CNTL_S* sf_find_dp(DEV_CNTL_N_S* node, INT_T id);
// The index of an enum name in the data point's range; -1 for none.
INT_T sf_enum_index(const DP_PROP_ENUM_S* e, const CHAR_T* name);

// True for the node of the device's own id (case ignored).
BOOL_T sf_is_own_id(const CHAR_T* id);
