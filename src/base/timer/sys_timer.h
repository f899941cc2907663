// The process-wide system timer: one timer queue dispatched every 10 ms by the
// thread "sys_timer". Callbacks are short; long work goes to a message module or
// the work queue.
#pragma once

#include "base/timer/timer_queue.h"

OPERATE_RET system_timer_init(VOID_T);
OPERATE_RET sys_add_timer(P_TIMER_FUNC pTimerFunc, void* pTimerArg, TIMER_ID* p_timerID);
OPERATE_RET sys_start_timer(TIMER_ID timerID, TIME_MS timeCycle, TIMER_TYPE timer_type);
OPERATE_RET sys_trigger_timer(TIMER_ID timerID);
OPERATE_RET sys_stop_timer(TIMER_ID timerID);
// No callback of this timer runs after this returns (unless called from that callback).
OPERATE_RET sys_delete_timer(TIMER_ID timerID);
BOOL_T IsThisSysTimerRun(TIMER_ID timerID);
OPERATE_RET system_timer_release(VOID_T);
