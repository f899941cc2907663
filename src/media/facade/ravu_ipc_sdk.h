// The camera SDK's public face for the application: start parameters, start
// and start-up modes, time, identity and status, data-point reports, upgrade,
// provisioning, log settings and the custom MQTT reports. Other media
// services declare their calls beside this header, each in its own.
#pragma once

#include "base/net/dns_cache.h"
#include "base/types.h"
#include "device/jobs/gw_upgrade.h"
#include "device_core/gw_cntl.h"

#include <ctime>

// --- Start parameters ---
typedef VOID_T (*RAVU_IPC_STATUS_CB)(BYTE_T status); // work or network status, one byte
typedef VOID_T (*RAVU_IPC_RESTART_CB)(VOID_T);

typedef struct {
    CHAR_T storage_path[64 + 1]; // the SDK's own files (store, log sequences)
    CHAR_T product_key[16 + 1];
    CHAR_T uuid[25 + 1];
    CHAR_T auth_key[32 + 1];
    CHAR_T p2p_id[25 + 1];
    CHAR_T dev_sw_version[20 + 1];
    CHAR_T dev_serial_num[32 + 1];
    DEV_OBJ_DP_CMD_CB dev_obj_dp_cb;
    DEV_RAW_DP_CMD_CB dev_raw_dp_cb;
    DEV_DP_QUERY_CB dev_dp_query_cb;
    RAVU_IPC_STATUS_CB status_changed_cb;
    GW_UG_INFORM_CB gw_ug_cb;
    GW_RESET_IFM_CB gw_rst_cb;
    RAVU_IPC_RESTART_CB gw_restart_cb;
    BOOL_T mem_save_mode;
    VOID_T* p_reserved;
} RAVU_IPC_ENV_VAR_S;

typedef enum {
    WIFI_INIT_AUTO = 0,
    WIFI_INIT_AP = 1,
    WIFI_INIT_DEBUG =
        2, // joins the debug network (settings wifi.debug_ssid / wifi.debug_passwd) with the token
    WIFI_INIT_NULL = 3,
} WIFI_INIT_MODE_E;

typedef enum {
    E_IPC_UNREGISTERED = 0,
    E_IPC_REGISTERED = 1,
    E_IPC_ACTIVEATED = 2,
} IPC_REGISTER_STATUS;

// --- Notification types (their operations are declared with the notification service) ---
typedef enum {
    DOORBELL_NORMAL = 0,
    DOORBELL_AC = 1,
} DOORBELL_TYPE_E;

typedef enum {
    NOTIFICATION_CONTENT_MP4 = 0,
    NOTIFICATION_CONTENT_JPEG = 1,
    NOTIFICATION_CONTENT_PNG = 2,
    NOTIFICATION_CONTENT_AUDIO = 3,
    NOTIFICATION_CONTENT_TYPE_MAX = 4,
} NOTIFICATION_CONTENT_TYPE_E;

typedef enum {
    NOTIFICATION_NAME_MOTION = 0,
    NOTIFICATION_NAME_DOORBELL = 1,
    NOTIFICATION_NAME_DEV_LINK = 2,
    NOTIFICATION_NAME_PASSBY = 3,
    NOTIFICATION_NAME_LINGER = 4,
    NOTIFICATION_NAME_MESSAGE = 5,
    NOTIFICATION_NAME_CALL_ACCEPT = 6,
    NOTIFICATION_NAME_CALL_NOT_ACCEPT = 7,
    NOTIFICATION_NAME_CALL_REFUSE = 8,
    NOTIFICATION_NAME_HUMAN = 9,
    NOTIFICATION_NAME_PCD = 10,
    NOTIFICATION_NAME_CAR = 11,
    NOTIFICATION_NAME_BABY_CRY = 12,
    NOTIFICATION_NAME_ABNORMAL_SOUND = 13,
    NOTIFICATION_NAME_FACE = 14,
    NOTIFICATION_NAME_ANTIBREAK = 15,
    NOTIFICATION_NAME_RECORD_ONLY = 16,
    NOTIFICATION_NAME_IO_ALARM = 17,
    NOTIFICATION_NAME_LOW_BATTERY = 18,
    NOTIFICATION_NAME_NOUSE = 19,
    NOTIFICATION_NAME_COVER = 20,
    NOTIFICATION_NAME_FULL_BATTERY = 21,
    NOTIFICATION_NAME_USER_IO = 22,
    NOTIFY_TYPE_MAX = 23,
} NOTIFICATION_NAME_E;

typedef struct {
    BYTE_T* data;
    INT_T len;
    CHAR_T secret_key[16 + 1]; // empty: not encrypted
    NOTIFICATION_CONTENT_TYPE_E type;
} NOTIFICATION_UNIT_T;

typedef struct {
    INT_T unit_count;
    NOTIFICATION_NAME_E name;
    CHAR_T* extra_data; // a JSON fragment, may be NULL
    CHAR_T type[16];
    CHAR_T with[16];
    NOTIFICATION_UNIT_T unit[]; // unit_count units follow the record
} NOTIFICATION_DATA_GENERIC_T;

typedef enum {
    NOTIFY_TEXT_KEY_POWER = 0,
    NOTIFY_TEXT_KEY_TEMPERATURE = 1,
} NOTIFY_TEXT_KEY_E;

typedef struct {
    NOTIFY_TEXT_KEY_E key;
    CHAR_T value[16];
} TEXT_KV_T;

typedef struct {
    INT_T text_cnt;
    TEXT_KV_T text[];
} NOTIFY_TEXT_T;

// --- Start ---
// Copies the parameters and brings the core up; -2 for NULL.
OPERATE_RET ravu_ipc_init_sdk(const RAVU_IPC_ENV_VAR_S* p_var);
// After a successful init only (else -1). Modes 0 to 2 (else -2).
OPERATE_RET ravu_ipc_start_sdk(WIFI_INIT_MODE_E wifi_mode, const CHAR_T* pToken);

// --- Time ---
// Broken-down times of this SDK give the full year in tm_year and months 1 to 12 in tm_mon.
OPERATE_RET ravu_ipc_get_service_time(TIME_T* time_utc, INT_T* time_zone);
OPERATE_RET ravu_ipc_get_service_time_force(TIME_T* time_utc, INT_T* time_zone);
OPERATE_RET ravu_ipc_set_service_time(TIME_T new_time_utc);
OPERATE_RET ravu_ipc_get_utc_time(TIME_T* time_utc);
OPERATE_RET ravu_ipc_get_utc_tm(struct tm* utc_tm);
OPERATE_RET ravu_ipc_get_local_time(TIME_T in_time, struct tm* local_tm);
OPERATE_RET ravu_ipc_get_tm_with_timezone_dls(struct tm* local_tm);
OPERATE_RET ravu_ipc_check_in_dls(TIME_T time_utc, BOOL_T* pIsDls);

// --- Identity and status ---
// Copies the id without a terminator and sets *len to its length.
OPERATE_RET ravu_ipc_get_device_id(CHAR_T* buf, INT_T* len);
IPC_REGISTER_STATUS ravu_ipc_get_register_status(VOID_T);
// 1 while the cloud link is up, else 0.
INT_T ravu_ipc_get_mqtt_status(VOID_T);
// Free plus cached memory in kB, from the kernel's memory summary; -1 when unreadable.
OPERATE_RET ravu_ipc_get_free_ram(UINT_T* free_kb);
OPERATE_RET ravu_ipc_get_heartbeat_data(BYTE_T* arr, UINT_T* len);
// Sets the global log level. The file argument is taken so callers that name
// one build, but it is not applied: no unbounded log file on the flash.
OPERATE_RET ravu_ipc_set_log_attr(INT_T log_level, const CHAR_T* file);
OPERATE_RET ravu_ipc_send_custom_mqtt_msg(UINT_T protocol, const CHAR_T* p_data);

// --- Data-point reports: types 0 bool, 1 value, 2 string, 3 enum (decimal text), 4 bitmap ---
// bool, value and bitmap read a 32-bit number at pVal; string takes pVal as text.
OPERATE_RET ravu_ipc_dp_report(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* pVal,
                               UINT_T cnt);
OPERATE_RET ravu_ipc_dp_report_async(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* pVal,
                                     UINT_T cnt);
OPERATE_RET ravu_ipc_dp_report_sync(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* pVal,
                                    UINT_T cnt, UINT_T timeout);

// --- Upgrade ---
// Starts the download: get_file_cb sees each block in order, upgrd_notify_cb the result (0: success).
OPERATE_RET ravu_ipc_upgrade_sdk(const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                                 UPGRADE_NOTIFY_CB upgrd_notify_cb, VOID_T* pri_data);
// 0 to 100; throttled (see the source); a send error still gives 0.
OPERATE_RET ravu_ipc_upgrade_progress_report(UINT_T percent);
OPERATE_RET ravu_ipc_upgrade_progress_status(const CHAR_T* devId, BYTE_T tp, INT_T status);
// The offer's image is stored and marked for flashing: the same offer is never
// taken again (gw_upgrade_offer_stored). 0 or the store's code.
OPERATE_RET ravu_ipc_upgrade_offer_stored(const FW_UG_S* fw);
// The folder images are stored in: each download checks its room first.
VOID_T ravu_ipc_upgrade_image_dir(const CHAR_T* dir);

// --- Provisioning ---
#define RAVU_IPC_DIRECT_CONNECT_QRCODE 0
// {"s": SSID, "t": token, "p": password (optional)}: -802 unparsable, -803
// "s" or "t" missing or not a text. Taken once until ravu_ipc_qrcode_recon_init.
OPERATE_RET ravu_ipc_direct_connect(const CHAR_T* p_str, INT_T source);
VOID_T ravu_ipc_qrcode_recon_init(VOID_T);
// 100 to 2000 ms, else -4.
OPERATE_RET ravu_ipc_wifi_switch_signal_channel_time_set(UINT_T ms);

// --- Custom reports ---
OPERATE_RET ravu_ipc_report_living_msg(UINT_T error_code, UINT_T force, UINT_T timeout);
OPERATE_RET ravu_ipc_report_p2p_msg(VOID_T);
