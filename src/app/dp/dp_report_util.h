// One report helper per data-point type, as the SDK's report takes them:
// bool and value as a pointer to a 32-bit number, enum and string as text.
#pragma once

#include "base/types.h"

VOID_T AppReportBool(BYTE_T dp_id, BOOL_T value);
VOID_T AppReportValue(BYTE_T dp_id, INT_T value);
// The enum's number as decimal text.
VOID_T AppReportEnum(BYTE_T dp_id, UINT_T value);
// The enum as text already (a stored setting read back).
VOID_T AppReportEnumText(BYTE_T dp_id, const CHAR_T* text);
VOID_T AppReportStr(BYTE_T dp_id, const CHAR_T* text);
