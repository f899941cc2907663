// The application's side of the camera SDK: the device's identity and paths
// (one record, filled at start-up), the SDK's start with the application's
// callbacks, and the SDK services start-up runs once the cloud is online (the
// clock, SD storage, AI-detection uploads). Nothing here includes the SDK's
// own header, so callers that also use the controller's names can include it.
#pragma once

#include "base/types.h"
#include "device_core/dp_desc.h" // DP_PROP_TP_E

#define IPC_STORAGE_PATH "/DeviceInfo/ravu/"
#define IPC_UPGRADE_FILE_PATH "/dev/KT770_rootfs.bin"
#define IPC_SD_BASE_PATH "/mnt/sdcard/"
#define IPC_SW_VERSION "2.0.15"
#define IPC_SERIAL_NUM "ravu_ipc"
#define IPC_MAX_P2P_USER 6
#define IPC_SD_MAX_EVENTS_PER_DAY 500
// The product key is a setting (same default as the design's fixed one).
#define IPC_PRODUCT_KEY_SETTING "product_key"
#define IPC_PRODUCT_KEY_DEFAULT "hq3kz8wmpd2xra7n"

typedef struct {
    CHAR_T storage_path[64 + 1];
    CHAR_T upgrade_file_path[64 + 1];
    CHAR_T sd_base_path[64 + 1];
    CHAR_T product_key[16 + 1];
    CHAR_T uuid[25 + 1];
    CHAR_T auth_key[32 + 1];
    CHAR_T p2p_id[25 + 1];
    CHAR_T dev_sw_version[20 + 1];
    UINT_T max_p2p_user;
} IPC_MGR_INFO_S;

// The record IPC_APP_Init_SDK filled (zeroed before).
const IPC_MGR_INFO_S* IPC_APP_Get_Mgr_Info(VOID_T);

// Fills the record (device.conf, settings), the media description and the
// ring channels, LED event 0, then starts the SDK in start_mode with token
// and sets its log level. The SDK's results are logged, not acted on: 0.
OPERATE_RET IPC_APP_Init_SDK(INT_T start_mode, const CHAR_T* token);

// The cloud's clock onto the board, then the time frame to the controller.
// 0, or the SDK's failure code.
OPERATE_RET IPC_APP_Sync_Utc_Time(VOID_T);

// SD storage on path with the media description, at most 500 events a day,
// no hardware AES. 0 or -1.
INT_T RAVU_APP_Init_Stream_Storage(const CHAR_T* path);

// Cloud storage with the media description and the OpenSSL AES operations. 0.
INT_T RAVU_APP_Enable_CloudStorage(VOID_T);

// AI-detection uploads with the media description. 0.
INT_T RAVU_APP_Enable_AI_Detect(VOID_T);

// Doorbell video messages (video and audio, 10 s) with the media description. 0.
INT_T RAVU_APP_Enable_DOORBELL(VOID_T);

// The factory reset as the SDK's reset callback reaches it: through the
// controller's hook record (defined with start-up), so there is one reset entry.
VOID_T IPC_APP_Gw_Reset_Forward(INT_T kind);

// The capability list to the cloud (last step of start-up).
OPERATE_RET IPC_APP_Upload_Skills(VOID_T);

// The SDK calls the controller's hook record points at (kind and content type
// as the record passes them).
OPERATE_RET IPC_APP_Dp_Report(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* value,
                              UINT_T cnt);
OPERATE_RET IPC_APP_Notify_Door_Bell(INT_T kind, const CHAR_T* picture, UINT_T size, INT_T content_type);
OPERATE_RET IPC_APP_Sd_Set_Write_Mode(INT_T mode);
