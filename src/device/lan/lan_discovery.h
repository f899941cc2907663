// The discovery broadcast: every 5 s a type-19 frame under app key 2 to
// 255.255.255.255:6667, so phone apps on the network find the device. Not
// sent under the legacy versions while three healthy key holders are
// connected. Under "4.0" the message is signed (lan_dscvy_message).
#pragma once

#include "base/types.h"

#define LAN_DSCVY_PORT 6667
#define LAN_DSCVY_INTERVAL_MS 5000
#define FRM_TP_DISCOVERY 19
#define LAN_DSCVY_SIG_LEN 16 // bytes of the signature, sent as hex

OPERATE_RET lan_dscvy_start(VOID_T);
// No tick runs after this returns.
VOID_T lan_dscvy_stop(VOID_T);
// The discovery JSON of the device now (Malloc text), NULL on failure;
// under "4.0" signed with count as its "n".
CHAR_T* lan_dscvy_message(const CHAR_T* ip, unsigned long long count);
