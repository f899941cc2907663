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
// True for the node of the device's own id (case ignored).
BOOL_T sf_is_own_id(const CHAR_T* id);
