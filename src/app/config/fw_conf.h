// "/etc/Fw.conf": the firmware version for tools outside the application,
// "2.0.15" and a terminating zero byte, written at every start.
#pragma once

#include "base/types.h"

#define FW_CONF_PATH "/etc/Fw.conf"

OPERATE_RET SetFwVersion(VOID_T);
