// Base-layer bring-up: log, DNS cache, memory pool, JSON hooks, time.
#pragma once

#include "base/types.h"

OPERATE_RET adapter_platform_init(VOID_T);
