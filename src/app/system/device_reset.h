// Factory reset and restart, as the SDK (and the controller's reset command)
// call them: both end in the platform's reboot.
#pragma once

#include "base/types.h"

// The order that tells the controller the device was reset.
#define RESET_ORDER 3
// How long a reset waits for the serial thread to write that order.
#define RESET_ORDER_WAIT_MS 1500

// Queues the reset order, removes the databases and the room file, waits
// until the order is on the line (at most RESET_ORDER_WAIT_MS, logged if
// not), syncs and reboots.
VOID_T IPC_APP_Reset_System_CB(INT_T kind);
VOID_T IPC_APP_Restart_Process_CB(VOID_T);
