// The refusal of a cloud call given a null argument.
#pragma once

#include "base/types.h"

// Logs "<name> is null" and gives OPRT_INVALID_PARM.
OPERATE_RET cloud_null_arg(const CHAR_T* name);
