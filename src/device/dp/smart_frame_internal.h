// What the command, query and report sides of the data-point engine share.
#pragma once

#include "cloud/mqtt/mqtt_client.h"
#include "device/dp/smart_frame.h"

#define OPRT_SF_DP_SKIPPED (-945) // a command member the record has no room for

// What a report checks its members as: object data points, raw ones, or
// object data points as statistics (always sent).
enum : BYTE_T {
    SF_FILTER_OBJ = 0,
    SF_FILTER_RAW = 1,
    SF_FILTER_STAT = 2,
};

// The one report path: checks and takes the members of dp_text for the
// device id (NULL: the own device), sends what is to be sent to the LAN (with
// is_lan_send) and on MQTT with cb(prv_data, or the message when NULL).
// *p_need_send tells whether anything was sent.
OPERATE_RET sf_dp_report_aysnc(const CHAR_T* id, BOOL_T is_lan_send, BYTE_T filter_type,
                               const CHAR_T* dp_text, const CHAR_T* time, BOOL_T force_send,
                               UINT_T time_out_s, MQ_PUB_ASYNC_IFM_CB cb, VOID_T* prv_data,
                               BOOL_T* p_need_send);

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
// The cloud acknowledged a report text: its data points whose cached value is
// still the one reported are confirmed (state 3); every one is counted in its
// window.
OPERATE_RET sf_confirm_obj_dp_pv_stat(const CHAR_T* text);

// The data point of that id in a node; NULL for none (ids are 0..255).
DP_CNTL_S* sf_find_dp(DEV_CNTL_N_S* node, INT_T id);
// The index of an enum name in the data point's range; -1 for none.
INT_T sf_enum_index(const DP_PROP_ENUM_S* e, const CHAR_T* name);

// Checks a member's JSON value against its object data point and reads it
// into out: bool true or false; value a whole number within min..max; string
// a text of at most max_len bytes (out points into v); enum a name of the
// range (out is its index); bitmap a whole 32-bit number, with check_width
// also below 2^max_len. FALSE, with one log line naming the data point, when
// it does not fit; out is then untouched.
BOOL_T sf_value_read(const DP_CNTL_S* dp, const cJSON* v, BOOL_T check_width, QZ_OBJ_DP_VALUE_U* out);
// Whether a value read by sf_value_read equals the data point's cached one.
BOOL_T sf_value_same(const DP_CNTL_S* dp, const QZ_OBJ_DP_VALUE_U* v);

// True for the node of the device's own id (case ignored).
BOOL_T sf_is_own_id(const CHAR_T* id);
