// The discovery broadcast: every 5 s a type-19 frame under app key 2 to
// 255.255.255.255:6667, so phone apps on the network find the device. Not
// sent while three healthy LAN clients are connected.
#pragma once

#include "base/types.h"

#define LAN_DSCVY_PORT 6667
#define LAN_DSCVY_INTERVAL_MS 5000
#define FRM_TP_DISCOVERY 19

OPERATE_RET lan_dscvy_start(VOID_T);
// No tick runs after this returns.
VOID_T lan_dscvy_stop(VOID_T);
// The discovery JSON of the device now (Malloc text), NULL on failure.
CHAR_T* lan_dscvy_message(const CHAR_T* ip);
