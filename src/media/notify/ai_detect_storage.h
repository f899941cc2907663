// AI detection of motion events: when the cloud enables it (MQTT order "ai"),
// each new motion start is analysed by the cloud's AI server. One thread takes
// a snapshot, posts it HMAC-signed, and follows the server's commands (detect
// again after a delay, report data, or send the held-back motion notification);
// it posts "pic_stop" when the motion ends. The public calls only record the
// motion state; MQTT orders are recorded and applied by the thread.
#pragma once

#include "base/types.h"
#include "media/facade/ravu_ipc_sdk.h"
#include "media/ipc_media_info.h"

#include <cJSON.h>
#include <string>

#define AI_DETECT_PIC_BUFFER_SIZE 153600
#define AI_DETECT_CONFIG_PERIOD 3600

typedef enum {
    AI_DETECT_OFF = 0,
    AI_DETECT_START = 1,
    AI_DETECT_STOP = 2,
    AI_DETECT_RECORDING = 3,
    AI_DETECT_RECORDING_TO_START = 4,
    AI_DETECT_RECORDING_TO_STOP = 5,
    AI_DETECT_IGNORE = 6,
} AI_DETECT_STATUS_T;

typedef enum {
    AI_CMD_DETECT_PIC = 1,
    AI_CMD_UPLOAD_PIC = 2,
    AI_CMD_DETECT_MEDIA = 3,
    AI_CMD_UPLOAD_MEDIA = 4,
    AI_CMD_REPORT = 5,
} AI_CMD_TYPE_E;

typedef enum {
    AI_CMD_STATUS_START = 1,
    AI_CMD_STATUS_ONGOING = 2,
    AI_CMD_STATUS_END = 3,
} AI_CMD_STATUS_E;

OPERATE_RET ravu_ipc_ai_detect_storage_init(IPC_MEDIA_INFO_S* media_setting);
OPERATE_RET ravu_ipc_ai_detect_storage_exit(VOID_T);
OPERATE_RET ravu_ipc_ai_detect_storage_start(VOID_T);
OPERATE_RET ravu_ipc_ai_detect_storage_start_with_type(NOTIFICATION_NAME_E type);
OPERATE_RET ravu_ipc_ai_detect_storage_stop(VOID_T);

// What the service calls outside itself; the defaults are the cloud's, the
// application's and the clock's. Tests put their own in before init.
typedef struct {
    OPERATE_RET (*config_get)(cJSON** result);
    OPERATE_RET (*require_ca)(const CHAR_T* host, UINT_T ca_type);
    OPERATE_RET(*post)
    (const CHAR_T* url, SYS_TICK_T start_time, const CHAR_T* dev_id, const CHAR_T* sign_method,
     const CHAR_T* sign, const CHAR_T* pre_session_id, const CHAR_T* detect_type, const BYTE_T* data,
     UINT_T data_len, cJSON** result);
    OPERATE_RET (*report)(const CHAR_T* msg, cJSON** result);
    VOID_T (*snapshot)(BYTE_T* buf, UINT_T* size);
    OPERATE_RET(*notify_with_event)
    (CHAR_T* buf, UINT_T size, NOTIFICATION_CONTENT_TYPE_E type, NOTIFICATION_NAME_E name);
    TIME_T (*now)(VOID_T);
    SYS_TICK_T (*now_ms)(VOID_T);
    VOID_T (*sleep_ms)(UINT_T ms);
} AI_DETECT_IO_S;

// The public init puts the defaults (ai_detect_start.cpp) in unless a test set
// its own; NULL clears the table.
VOID_T ai_detect_set_io(const AI_DETECT_IO_S* io);
const AI_DETECT_IO_S* ai_detect_io(VOID_T);

// The MQTT order (protocol 300): recorded here, applied by the next pass.
VOID_T ai_detect_order(const CHAR_T* action, const CHAR_T* mode);
// One pass of the thread (tests drive it directly with the thread not started).
VOID_T ai_detect_pass(VOID_T);
// Test seam: the passes the service's thread has run.
uint64_t ai_detect_thread_turns(VOID_T);
// Parses the server's "result" into the command state; 0, or -802 after a reset.
OPERATE_RET ai_detect_parse_result(const cJSON* result);
// Reads the "Ai" configuration answer into the server address; 0, -803, or the errorCode's code.
OPERATE_RET ai_detect_read_config(const cJSON* result, CHAR_T* url, UINT_T url_size);
// The reportData body: the data escaped as a JSON string, cut at 1023 characters between escapes.
std::string ai_detect_report_body(const cJSON* data);

// Tests: the state, and a start without the thread.
AI_DETECT_STATUS_T ai_detect_status(VOID_T);
AI_CMD_TYPE_E ai_detect_cmd(VOID_T);
const CHAR_T* ai_detect_session_id(VOID_T);
OPERATE_RET ai_detect_init_without_thread(IPC_MEDIA_INFO_S* media_setting);
// Tests: the state back to that of a fresh start, keeping the picture buffer
// (one start serves many parses); -1 when not started.
OPERATE_RET ai_detect_reset(VOID_T);
// The init of the public call, with the worker, once the table is set.
OPERATE_RET ai_detect_init_with_thread(IPC_MEDIA_INFO_S* media_setting);
