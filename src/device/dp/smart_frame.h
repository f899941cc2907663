// The data-point engine as the MQTT channel reaches it: commands posted to
// the engine, queries, the serial number of reports and the re-sync after a
// login. The engine's service defines these.
#pragma once

#include "device_core/payload_codec.h"

#include <cJSON.h>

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
// Either array may be NULL; the trees stay the caller's.
OPERATE_RET sf_respone_obj_dp_query(cJSON* cid_arr, cJSON* dpid_arr);
UINT_T sf_get_serial_no(VOID_T);
OPERATE_RET sf_start_sync_obj_dp(VOID_T);

// Starts the engine, with the system timer thread and "cmmod" under it; a
// second call returns 0.
OPERATE_RET smart_frame_init(VOID_T);
