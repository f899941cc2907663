// The stamp "t" of a received document, read by one rule for every path
// (MQTT commands and signalling, LAN commands and queries): the guard judges
// what the handlers act on, so no path may read another "t" than it.
#pragma once

#include "base/types.h"

#include <cjson/cJSON.h>

// TRUE and *t set when doc's member "t" (found as every lookup finds it: the
// case of its name ignored) is a whole JSON number from 1 to 4294967295;
// FALSE and *t 0 when it is absent or anything else.
BOOL_T cmd_guard_stamp(const cJSON* doc, TIME_T* t);
