/*
 * Turns door events into data-point reports sent through the controller hook, keeping each door's
 * last reported lock state in the application state block. Lock reports go through ReportDoor,
 * which stores the new state and reports it under DoorReportLock, so the stored state always
 * matches the last report. The unlock answer reports every time, while the change report is sent
 * only when the value differs. DoorOpenedByCommand reports the door open, then lengthens the
 * shared unlock timer with a compare-and-swap loop.
 */
#include "app/controller/intercom_report.h"

#include "app/controller/app_state.h"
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

namespace
{

// Under DoorReportLock: the state is stored and reported in one step, so the
// last report a door's data point carries is its kept state.
BOOL_T ReportDoor(INT_T door, BOOL_T value, bool changes_only)
{
    if (door != 0 && door != 1) {
        return FALSE;
    }
    APP_STATE_S& s = AppState();
    const BYTE_T open = value != FALSE ? 1 : 0;
    std::lock_guard<std::mutex> lk(s.DoorReportLock);
    // exchange stores the new state even when the report is then skipped; for an unchanged value
    // that store changes nothing.
    if (s.DoorReportedOpen[door].exchange(open) == open && changes_only) {
        return FALSE;
    }
    BOOL_T v = open != 0 ? TRUE : FALSE;
    CtrlHookDpReport(static_cast<BYTE_T>(door == 0 ? DP_DOOR1_UNLOCK : DP_DOOR2_UNLOCK), PROP_BOOL, &v);
    return TRUE;
}

} // namespace

VOID_T ResponedDoorUnlock(INT_T door, BOOL_T value)
{
    ReportDoor(door, value, false);
}

BOOL_T ReportDoorLockChange(INT_T door, BOOL_T value)
{
    return ReportDoor(door, value, true);
}

BOOL_T DoorShownOpen(INT_T door)
{
    if (door != 0 && door != 1) {
        return FALSE;
    }
    return AppState().DoorReportedOpen[door].load() != 0 ? TRUE : FALSE;
}

VOID_T ReportDoorKept(INT_T door)
{
    if (door != 0 && door != 1) {
        return;
    }
    APP_STATE_S& s = AppState();
    std::lock_guard<std::mutex> lk(s.DoorReportLock);
    BOOL_T v = s.DoorReportedOpen[door].load() != 0 ? TRUE : FALSE;
    CtrlHookDpReport(static_cast<BYTE_T>(door == 0 ? DP_DOOR1_UNLOCK : DP_DOOR2_UNLOCK), PROP_BOOL, &v);
}

VOID_T DoorOpenedByCommand(INT_T door)
{
    if (door != 0 && door != 1) {
        return;
    }
    ResponedDoorUnlock(door, TRUE);
    APP_STATE_S& s = AppState();
    const uint16_t open_ticks = s.UnlockTicks.load();
    // The loop below raises the timer to open_ticks only while the current value is smaller. That
    // value is read as signed, with a negative one counted as 0. A failed compare_exchange reloads
    // v and the loop retries. Example: timer 300 and open_ticks 200 keep 300; a timer of 0xFFFF
    // (-1 signed) counts as 0 and becomes 200.
    uint16_t v = s.gUnlockTimer.load();
    // A time already running longer (the other door's) is kept.
    while ((static_cast<int16_t>(v) > 0 ? v : 0) < open_ticks &&
           !s.gUnlockTimer.compare_exchange_strong(v, open_ticks)) {
    }
}
