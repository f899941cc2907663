// Random data from the system's secure generator.
#pragma once

#include "base/types.h"

OPERATE_RET ravu_get_random_data(BYTE_T* dst, INT_T size, BYTE_T range);
OPERATE_RET ravu_get_random_string(CHAR_T* dst, INT_T size);
UINT_T ravu_random(VOID_T);
