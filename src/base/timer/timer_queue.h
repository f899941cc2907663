// A queue of software timers with expiries on the monotonic (s, ms) clock of the
// time service. Ids are 16-bit, handed out ascending and never reused below the
// tail. Callbacks run outside the queue lock on the dispatching thread.
#pragma once

#include "base/types.h"

typedef USHORT_T TIMER_ID;
typedef void (*P_TIMER_FUNC)(TIMER_ID timerID, void* pTimerArg);

typedef INT_T TIMER_TYPE;
enum : TIMER_TYPE {
    TIMER_ONCE = 0,
    TIMER_CYCLE = 1,
};

typedef struct {
    TIME_S sExpireTime;
    TIME_MS msExpireTime;
    TIME_MS msCycle;
    BOOL_T isTimerRun;
    P_TIMER_FUNC pTimerFunc;
    TIMER_ID timerID;
    TIMER_TYPE timer_type;
    void* pTimerArg;
} TIMER;

typedef struct TIMER_QUE_S* TIMER_QUE_HANDLE;

OPERATE_RET CreateTimerQueAndInit(TIMER_QUE_HANDLE* pTimerQueHandle);
OPERATE_RET GetIdleTimerId(TIMER_QUE_HANDLE timerQueHandle, TIMER_ID* pTimerID);
OPERATE_RET AddTimerToQueue(TIMER_QUE_HANDLE timerQueHandle, TIME_MS timeCycle, P_TIMER_FUNC pTimerFunc,
                            TIMER_ID timerID, void* pTimerArg);
// Picks the next id and adds the timer under one lock, so that concurrent adders
// never collide on an id. *pTimerID gets the id tried (0 once ids are exhausted).
OPERATE_RET AddTimerWithIdleId(TIMER_QUE_HANDLE timerQueHandle, TIME_MS timeCycle, P_TIMER_FUNC pTimerFunc,
                               void* pTimerArg, TIMER_ID* pTimerID);
// Unlinks and frees the timer. When its callback is running on another thread,
// waits until that callback has returned; from inside the callback it does not wait.
OPERATE_RET DeleteTimerFromQueue(TIMER_QUE_HANDLE timerQueHandle, TIMER_ID timerID);
// A cyclic timer needs a positive interval (the given one, or the stored one when 0): else -2.
OPERATE_RET StartTimerFromQueue(TIMER_QUE_HANDLE timerQueHandle, TIMER_ID timerID, TIME_MS timeCycle,
                                TIMER_TYPE timer_type);
OPERATE_RET TriggerTimerFromQueue(TIMER_QUE_HANDLE timerQueHandle, TIMER_ID timerID);
OPERATE_RET StopTimerFromQueue(TIMER_QUE_HANDLE timerQueHandle, TIMER_ID timerID);
// Runs every due timer. One thread dispatches a queue.
OPERATE_RET DispatchTimerFromQuene(TIMER_QUE_HANDLE timerQueHandle);
// The dispatcher's sleep: returns once a running timer is due, a timer was
// started, triggered or added, the queue was woken, or maxMs have passed,
// whichever comes first. An idle queue so costs no wake-ups.
OPERATE_RET WaitTimerQueueDue(TIMER_QUE_HANDLE timerQueHandle, TIME_MS maxMs);
// Ends the dispatcher's current and every later wait at once (its thread is
// about to be asked to stop).
OPERATE_RET WakeTimerQueue(TIMER_QUE_HANDLE timerQueHandle);
OPERATE_RET GetTimerNodeNum(TIMER_QUE_HANDLE timerQueHandle, INT_T* pTimerNodeNum);
BOOL_T IsThisTimerRun(TIMER_QUE_HANDLE timerQueHandle, TIMER_ID timerID);
OPERATE_RET ReleaseTimerQue(TIMER_QUE_HANDLE timerQueHandle);

// ---- Test seam ----
// How many threads sleep in WaitTimerQueueDue right now (counted under the
// queue lock, so a change made after reading 1 is one the sleeper must see).
INT_T TimerQueueSleepers(TIMER_QUE_HANDLE timerQueHandle);
