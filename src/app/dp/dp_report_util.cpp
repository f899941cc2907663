/*
 * Turns each data-point type into the argument CtrlHookDpReport takes: bool and value pass the
 * address of a local copy, and enum and string pass text.
 */
#include "app/dp/dp_report_util.h"

#include <cstdio>

#include "app/controller/controller_hooks.h"

VOID_T AppReportBool(BYTE_T dp_id, BOOL_T value)
{
    BOOL_T v = value;
    CtrlHookDpReport(dp_id, PROP_BOOL, &v);
}

VOID_T AppReportValue(BYTE_T dp_id, INT_T value)
{
    INT_T v = value;
    CtrlHookDpReport(dp_id, PROP_VALUE, &v);
}

VOID_T AppReportEnum(BYTE_T dp_id, UINT_T value)
{
    // Twelve bytes hold the ten digits of any 32-bit unsigned value plus the terminator.
    CHAR_T text[12];
    std::snprintf(text, sizeof(text), "%u", value);
    CtrlHookDpReport(dp_id, PROP_ENUM, text);
}

VOID_T AppReportEnumText(BYTE_T dp_id, const CHAR_T* text)
{
    CtrlHookDpReport(dp_id, PROP_ENUM, const_cast<CHAR_T*>(text));
}

VOID_T AppReportStr(BYTE_T dp_id, const CHAR_T* text)
{
    CtrlHookDpReport(dp_id, PROP_STR, const_cast<CHAR_T*>(text));
}
