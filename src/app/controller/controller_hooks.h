// What the controller loop calls in services the application does not hold
// itself: the camera SDK's data-point report and doorbell notification, the
// factory reset, the audio path switch and the Wi-Fi start. They come as one
// record, registered with one call (start-up fills what exists). An entry left
// unset logs one line "<entry> not wired" when called and is skipped.
#pragma once

#include "base/types.h"
#include "device_core/dp_desc.h"       // DP_PROP_TP_E, the SDK's report types
#include "media/facade/ravu_ipc_sdk.h" // DOORBELL_NORMAL, NOTIFICATION_CONTENT_JPEG

typedef struct {
    // As the SDK's data-point report: bool, value and bitmap read a 32-bit
    // number at value; string and enum take it as text. dev_id NULL: this device.
    OPERATE_RET(*dp_report)
    (const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* value, UINT_T cnt);
    // As the SDK's doorbell-press notification with a picture.
    OPERATE_RET (*notify_door_bell)(INT_T kind, const CHAR_T* picture, UINT_T size, INT_T content_type);
    // Factory reset; kind as the SDK's reset callback gets it.
    VOID_T (*reset_system)(INT_T kind);
    // Audio path switch (the audio GPIO): 1 on, 0 off.
    VOID_T (*audio_switch)(INT_T on);
    // Starts the station (2) or the access point (3); called under NetDetlock.
    VOID_T (*wifi_start)(BYTE_T wifi_mode);
    // The SD recorder's write mode (0 none, 1 event, 2 continuous).
    OPERATE_RET (*sd_set_write_mode)(INT_T mode);
    // Starts the SD-card format job, detached.
    VOID_T (*sd_format_start)(VOID_T);
} CONTROLLER_HOOKS_S;

// Copies the record; NULL unsets every entry.
VOID_T SetControllerHooks(const CONTROLLER_HOOKS_S* hooks);

// The calls through the record; an unset entry logs and gives OPRT_COM_ERROR.
OPERATE_RET CtrlHookDpReport(BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* value);
OPERATE_RET CtrlHookNotifyDoorBell(const CHAR_T* picture, UINT_T size);
VOID_T CtrlHookResetSystem(INT_T kind);
VOID_T CtrlHookAudioSwitch(INT_T on);
VOID_T CtrlHookWifiStart(BYTE_T wifi_mode);
OPERATE_RET CtrlHookSdSetWriteMode(INT_T mode);
VOID_T CtrlHookSdFormatStart(VOID_T);
