// The wired MAC address in "/DeviceInfo/mac.conf": six upper-case hex pairs
// joined by colons. A stored address is applied to eth0 at start-up; the zero
// address (or no file) means "learn it": the interface's own address is read
// and stored.
#pragma once

#include "base/types.h"

#define MAC_CONF_PATH "/DeviceInfo/mac.conf"

// OPRT_OK when an address was applied or learnt; a stored text that is not a
// MAC address (anything but hex digits and colons) is refused and left alone.
OPERATE_RET SetMacAddr(VOID_T);
