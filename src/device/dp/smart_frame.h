// The data-point engine as the MQTT channel reaches it: commands posted to
// the engine, queries, the serial number of reports and the re-sync after a
// login. The engine's service defines these.
#pragma once

#include "device_core/payload_codec.h"

#include "base/util/rfc_data.h"
#include "device/dp/dp_report.h"
#include "device_core/gw_cntl.h"

#include <cJSON.h>

// Valid only during the callback: the engine frees them (and the JSON the
// texts point into) when it returns.
struct QZ_RECV_OBJ_DP_S {
    DP_CMD_TYPE_E cmd_tp;
    BYTE_T dtt_tp;
    CHAR_T* cid; // NULL for the own device
    UINT_T dps_cnt;
    QZ_OBJ_DP_S dps[1];
};

struct QZ_RECV_RAW_DP_S {
    DP_CMD_TYPE_E cmd_tp;
    BYTE_T dtt_tp;
    CHAR_T* cid;
    BYTE_T dpid;
    UINT_T len;
    BYTE_T data[1];
};

struct QZ_DP_QUERY_S {
    CHAR_T* cid;
    UINT_T cnt;
    BYTE_T dpid[1];
};

// A command as posted to the engine; the engine owns and deletes cmd_js once
// the post succeeded.
typedef struct {
    DP_CMD_TYPE_E tp;
    cJSON* cmd_js;
} SF_GW_DEV_CMD_S;

// A report message: serial number, text length and the text with its NUL,
// carried in a reference-counted block.
typedef struct {
    UINT_T serno;
    UINT_T len;
    CHAR_T data[1];
} MSG_DATA_S;

// On failure the caller keeps cmd->cmd_js.
OPERATE_RET sf_send_gw_dev_cmd(SF_GW_DEV_CMD_S* cmd);
// Test seam (fuzz harnesses and unit tests; the device never sets it): with
// on, sf_send_gw_dev_cmd runs the command handler on the caller's thread
// instead of posting to "cmmod", and the engine need not be started.
VOID_T sf_set_inline_cmds(BOOL_T on);
// Either array may be NULL; the trees stay the caller's.
OPERATE_RET sf_respone_obj_dp_query(cJSON* cid_arr, cJSON* dpid_arr);
UINT_T sf_get_serial_no(VOID_T);
// The not yet confirmed values of a node as a DP object (wrapped as a report
// text with add_dev_id); *pack_over says whether every DP fitted. Free it.
CHAR_T* sf_pack_local_obj_dp_data(DEV_CNTL_N_S* node, UINT_T max_len, BOOL_T add_dev_id, BOOL_T* pack_over,
                                  BOOL_T reset_flow_ctl);
// Starts the system timer, "cmmod" and the command message; 0 also when started.
OPERATE_RET smart_frame_init(VOID_T);
OPERATE_RET sf_start_sync_obj_dp(VOID_T);

// Starts the engine, with the system timer thread and "cmmod" under it; a
// second call returns 0.
OPERATE_RET smart_frame_init(VOID_T);
