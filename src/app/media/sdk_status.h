// The SDK's network status as the application takes it, the LED and sound
// events, and start-up's wait for the cloud link.
#pragma once

#include "base/types.h"

typedef enum {
    IPC_BOOTUP_FINISH = 0,
    IPC_START_WIFI_CFG = 1,
    IPC_REV_WIFI_CFG = 2,
    IPC_CONNECTING_WIFI = 3,
    IPC_MQTT_ONLINE = 4,
    IPC_RESET_SUCCESS = 5,
} IPC_APP_NOTIFY_EVENT_E;

// Status codes the application acts on.
#define SDK_STATUS_CLOUD_ONLINE 7
#define SDK_STATUS_CLOUD_LOST 12

// Sets LedStatus for the event: 0 boot finished; 1, 3, 5 configuring; 4 online.
VOID_T IPC_APP_Notify_LED_Sound_Status_CB(IPC_APP_NOTIFY_EVENT_E event);

// 7: LED event 4, then the cloud link counts as up (for good). 12: LedStatus
// 7 and order 22 with the current door. Others: nothing. Repeats are harmless.
VOID_T __IPC_APP_Get_Net_Status_cb(BYTE_T status);

// Start-up's wait: polls once a second until the cloud link is up; TRUE then,
// FALSE when max_polls ran out first (0: wait for ever).
BOOL_T IPC_APP_Wait_Cloud_Online(UINT_T max_polls);
