#include "app/controller/intercom_report.h"

#include "app/controller/controller_hooks.h"
#include "base/log/log.h"

VOID_T ResponedDoorbell(INT_T door, INT_T state)
{
    if ((door != 0 && door != 1) || (state != 0 && state != 1)) {
        return;
    }
    CHAR_T text[2] = {state == 0 ? '0' : '1', '\0'};
    PR_RAW_NOTICE(state == 0 ? "[%s] Door%d To Ring" : "[%s] Door%d To Normal", __func__, door);
    CtrlHookDpReport(static_cast<BYTE_T>(door == 0 ? DP_DOORBELL_1 : DP_DOORBELL_2), PROP_ENUM, text);
}

VOID_T ResponedDoorUnlock(INT_T door, BOOL_T value)
{
    if (door != 0 && door != 1) {
        return;
    }
    BOOL_T v = value;
    CtrlHookDpReport(static_cast<BYTE_T>(door == 0 ? DP_DOOR1_UNLOCK : DP_DOOR2_UNLOCK), PROP_BOOL, &v);
}
