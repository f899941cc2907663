/*
 * Keeps software timers in a list ordered by ascending id, each armed with an expiry on the
 * monotonic seconds-and-milliseconds clock read through uni_get_system_time. Every operation takes
 * the queue mutex. A single dispatcher thread alternates between DispatchTimerFromQuene, which
 * runs each due running timer with the lock dropped around the callback, and WaitTimerQueueDue,
 * which sleeps until the earliest expiry or until a change counter moves. Deletes coordinate with
 * the dispatcher through the in-flight fields, so a callback's argument is not freed while it
 * runs. WakeTimerQueue ends all waiting for good before the queue is released.
 */
#include "base/timer/timer_queue.h"

#include "base/mem/pool_object.h"
#include "base/sys/handle_lockable.h"
#include "base/sys/sync_prims.h"
#include "base/time/uni_time.h"
#include "base/util/ravu_list.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{

// Allocated with Malloc by add_locked and freed with Free. Timers are added only at the tail with
// an id above the current tail, which keeps the list sorted; last() and idle_id_locked depend on
// that order.
struct TIMER_LIST {
    LIST_HEAD link; // in the queue's list, ids ascending
    TIMER timer;
};

TIMER_LIST* timer_of(LIST_HEAD* link)
{
    return ravu_list_entry(link, TIMER_LIST, link);
}

struct MonoTime {
    TIME_S s;
    TIME_MS ms;
};

MonoTime mono_now()
{
    MonoTime now{0, 0};
    uni_get_system_time(&now.s, &now.ms);
    return now;
}

// Sets the expiry to from plus msCycle, carrying milliseconds into seconds: from 10 s 800 ms with
// a 1500 ms cycle gives 800 + 500 = 1300 ms, so 10 + 1 + 1 = 12 s and 300 ms.
void arm_from(TIMER& t, const MonoTime& from)
{
    const TIME_MS ms = from.ms + t.msCycle % 1000;
    t.sExpireTime = from.s + t.msCycle / 1000 + ms / 1000;
    t.msExpireTime = ms % 1000;
}

bool is_due(const TIMER& t, const MonoTime& now)
{
    return t.sExpireTime < now.s || (t.sExpireTime == now.s && t.msExpireTime <= now.ms);
}

// Milliseconds from now until the timer is due; 0 when it is due already.
UINT64_T ms_until(const TIMER& t, const MonoTime& now)
{
    if (is_due(t, now)) {
        return 0;
    }
    // Cannot underflow: a timer not yet due has either a later second, so 1000 plus its ms exceeds
    // now.ms, or the same second with a larger ms. Expiry 12 s 300 ms at now 11 s 900 ms gives
    // 1000 + 300 - 900 = 400.
    return (UINT64_T{t.sExpireTime} - now.s) * 1000 + t.msExpireTime - now.ms;
}

} // namespace

struct TIMER_QUE_S {
    // An empty list points at itself.
    LIST_HEAD listHead{&listHead, &listHead};
    USHORT_T timerNodeNum = 0;
    MUTEX_HANDLE mutexHandle = nullptr;
    // The callback the dispatcher runs right now (0: none), the thread running it,
    // and a count of runs, so that a delete can wait for exactly that run to end.
    TIMER_ID inflightID = 0;
    std::thread::id inflightThread;
    UINT64_T inflightRun = 0;
    std::condition_variable_any inflightDone;
    // Bumped on every change that can bring the earliest due time forward, so
    // that a dispatcher sleeping until the old one wakes to look again.
    UINT64_T changes = 0;
    // Set by WakeTimerQueue and never cleared, so every later WaitTimerQueueDue returns at once.
    bool woken = false;
    std::condition_variable_any changed;
    INT_T sleepers = 0; // threads inside changed.wait_for

    // Called with the queue lock held, so a sleeper that recorded changes under the same lock
    // cannot miss the bump.
    void note_change()
    {
        ++changes;
        changed.notify_all();
    }

    TIMER_LIST* find(TIMER_ID id) const
    {
        LIST_HEAD* pos;
        ravu_list_for_each(pos, &listHead)
        {
            if (timer_of(pos)->timer.timerID == id) {
                return timer_of(pos);
            }
        }
        return nullptr;
    }

    // The timer of the highest id; the list must not be empty.
    const TIMER& last() const { return timer_of(listHead.prev)->timer; }
};

namespace
{

// Runs `fn` on the node of `id` under the queue lock; -402 when absent.
template <typename Fn> OPERATE_RET with_timer(TIMER_QUE_HANDLE q, TIMER_ID id, Fn fn)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(q->mutexHandle);
    TIMER_LIST* node = q->find(id);
    if (node == nullptr) {
        return OPRT_TIMER_ID_NOT_FOUND;
    }
    return fn(node->timer);
}

} // namespace

OPERATE_RET CreateTimerQueAndInit(TIMER_QUE_HANDLE* pTimerQueHandle)
{
    if (pTimerQueHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    TIMER_QUE_S* q = pool_new<TIMER_QUE_S>();
    if (q == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    const OPERATE_RET ret = CreateMutexAndInit(&q->mutexHandle);
    if (ret != OPRT_OK) {
        pool_delete(q);
        return ret;
    }
    *pTimerQueHandle = q;
    return OPRT_OK;
}

namespace
{

// After id 65535 the sum wraps to 0 in TIMER_ID, which add_locked rejects, so ids run out.
// Deleting the tail timer makes its id available again, since the next id derives from the new
// tail.
TIMER_ID idle_id_locked(const TIMER_QUE_S* q)
{
    return ravu_list_empty(&q->listHead) ? 1 : static_cast<TIMER_ID>(q->last().timerID + 1);
}

OPERATE_RET add_locked(TIMER_QUE_S* q, TIME_MS timeCycle, P_TIMER_FUNC pTimerFunc, TIMER_ID timerID,
                       void* pTimerArg)
{
    if (timerID == 0) {
        return OPRT_INVALID_PARM;
    }
    // An id at or below the tail would break the ascending order; it is reported as existing when
    // present, else as invalid.
    if (!ravu_list_empty(&q->listHead) && timerID <= q->last().timerID) {
        return q->find(timerID) != nullptr ? OPRT_TIMER_ID_EXIST : OPRT_TIMER_ID_INVALID;
    }
    auto* node = static_cast<TIMER_LIST*>(Malloc(sizeof(TIMER_LIST)));
    if (node == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // Value-initialised, so the timer starts stopped with a zero expiry until StartTimerFromQueue
    // arms it.
    node->timer = TIMER{};
    node->timer.msCycle = timeCycle;
    node->timer.pTimerFunc = pTimerFunc;
    node->timer.timerID = timerID;
    node->timer.timer_type = TIMER_ONCE;
    node->timer.pTimerArg = pTimerArg;
    ravu_list_add_tail(&node->link, &q->listHead);
    ++q->timerNodeNum;
    q->note_change();
    return OPRT_OK;
}

} // namespace

OPERATE_RET GetIdleTimerId(TIMER_QUE_HANDLE q, TIMER_ID* pTimerID)
{
    if (q == nullptr || pTimerID == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(q->mutexHandle);
    *pTimerID = idle_id_locked(q);
    return OPRT_OK;
}

OPERATE_RET AddTimerToQueue(TIMER_QUE_HANDLE q, TIME_MS timeCycle, P_TIMER_FUNC pTimerFunc, TIMER_ID timerID,
                            void* pTimerArg)
{
    if (q == nullptr || pTimerFunc == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(q->mutexHandle);
    return add_locked(q, timeCycle, pTimerFunc, timerID, pTimerArg);
}

OPERATE_RET AddTimerWithIdleId(TIMER_QUE_HANDLE q, TIME_MS timeCycle, P_TIMER_FUNC pTimerFunc,
                               void* pTimerArg, TIMER_ID* pTimerID)
{
    if (q == nullptr || pTimerFunc == nullptr || pTimerID == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(q->mutexHandle);
    const TIMER_ID id = idle_id_locked(q);
    // The id is written out even when the add fails, which lets a caller see 0 once ids are
    // exhausted.
    const OPERATE_RET ret = add_locked(q, timeCycle, pTimerFunc, id, pTimerArg);
    *pTimerID = id;
    return ret;
}

OPERATE_RET DeleteTimerFromQueue(TIMER_QUE_HANDLE q, TIMER_ID timerID)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The handle mutex is wrapped so std::unique_lock and condition_variable_any can lock it, and
    // unlock it while waiting.
    HandleLockable lock(q->mutexHandle);
    std::unique_lock<HandleLockable> guard(lock);
    TIMER_LIST* node = q->find(timerID);
    if (node == nullptr) {
        return OPRT_TIMER_ID_NOT_FOUND;
    }
    ravu_list_del(&node->link);
    --q->timerNodeNum;
    Free(node);
    // The dispatcher copied the callback before unlocking; the owner may free its
    // argument as soon as we return, so wait until that run is over.
    if (q->inflightID == timerID && q->inflightThread != std::this_thread::get_id()) {
        // The wait also ends when the run count changes, because a new timer added at the freed
        // tail id can start its own run under the same id; the wait must end with the old run
        // rather than follow the new one.
        const UINT64_T run = q->inflightRun;
        q->inflightDone.wait(guard,
                             [q, timerID, run] { return q->inflightID != timerID || q->inflightRun != run; });
    }
    return OPRT_OK;
}

OPERATE_RET StartTimerFromQueue(TIMER_QUE_HANDLE q, TIMER_ID timerID, TIME_MS timeCycle,
                                TIMER_TYPE timer_type)
{
    return with_timer(q, timerID, [&](TIMER& t) {
        const TIME_MS cycle = timeCycle != 0 ? timeCycle : t.msCycle;
        // A cyclic timer of 0 ms would be due again at once and spin the dispatcher.
        if (timer_type == TIMER_CYCLE && cycle == 0) {
            return OPRT_INVALID_PARM;
        }
        t.msCycle = cycle;
        // Arming from the current time means a restart puts the expiry a full cycle ahead,
        // dropping whatever remained of the previous cycle.
        arm_from(t, mono_now());
        t.timer_type = timer_type;
        t.isTimerRun = TRUE;
        q->note_change();
        return OPRT_OK;
    });
}

OPERATE_RET TriggerTimerFromQueue(TIMER_QUE_HANDLE q, TIMER_ID timerID)
{
    return with_timer(q, timerID, [q](TIMER& t) {
        // Due now; "one second ago" would underflow within the clock's first second.
        const MonoTime now = mono_now();
        // Only the expiry moves; a stopped timer stays idle because dispatch also requires
        // isTimerRun.
        t.sExpireTime = now.s;
        t.msExpireTime = now.ms;
        q->note_change();
        return OPRT_OK;
    });
}

OPERATE_RET StopTimerFromQueue(TIMER_QUE_HANDLE q, TIMER_ID timerID)
{
    return with_timer(q, timerID, [](TIMER& t) {
        // No note_change: stopping cannot bring the earliest expiry forward, so at worst a sleeper
        // wakes early and finds nothing due.
        t.isTimerRun = FALSE;
        return OPRT_OK;
    });
}

OPERATE_RET DispatchTimerFromQuene(TIMER_QUE_HANDLE q)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MonoTime now = mono_now();
    HandleLockable lock(q->mutexHandle);
    std::unique_lock<HandleLockable> guard(lock);
    for (;;) {
        TIMER* due = nullptr;
        LIST_HEAD* pos;
        // The scan restarts from the head after each callback, because the callback, or another
        // thread while the lock was dropped, may have added, deleted or restarted timers.
        ravu_list_for_each(pos, &q->listHead)
        {
            TIMER& t = timer_of(pos)->timer;
            if (t.pTimerFunc != nullptr && t.isTimerRun && is_due(t, now)) {
                due = &t;
                break;
            }
        }
        if (due == nullptr) {
            return OPRT_OK;
        }
        TIMER& t = *due;
        // Re-armed or stopped before the callback runs, so a callback that stops or restarts its
        // own timer keeps that change.
        if (t.timer_type == TIMER_CYCLE) {
            now = mono_now();
            arm_from(t, now);
        } else {
            t.isTimerRun = FALSE;
        }
        // Copied under the lock, because the node may be unlinked and freed by a delete once the
        // lock is dropped.
        const P_TIMER_FUNC func = t.pTimerFunc;
        void* const arg = t.pTimerArg;
        const TIMER_ID id = t.timerID;
        q->inflightID = id;
        q->inflightThread = std::this_thread::get_id();
        ++q->inflightRun;
        guard.unlock();
        func(id, arg);
        guard.lock();
        // Clearing the in-flight id and notifying releases any DeleteTimerFromQueue waiting for
        // this run.
        q->inflightID = 0;
        q->inflightThread = std::thread::id();
        q->inflightDone.notify_all();
    }
}

OPERATE_RET WaitTimerQueueDue(TIMER_QUE_HANDLE q, TIME_MS maxMs)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    HandleLockable lock(q->mutexHandle);
    std::unique_lock<HandleLockable> guard(lock);
    if (q->woken) {
        return OPRT_OK;
    }
    const MonoTime now = mono_now();
    // With maxMs 1000 and one running timer due in 400 ms, the sleep is 400 ms.
    UINT64_T wait = maxMs;
    LIST_HEAD* pos;
    ravu_list_for_each(pos, &q->listHead)
    {
        const TIMER& t = timer_of(pos)->timer;
        if (t.pTimerFunc != nullptr && t.isTimerRun) {
            wait = std::min(wait, ms_until(t, now));
        }
    }
    if (wait == 0) {
        return OPRT_OK;
    }
    // The count is read under the same lock as the expiries above, so any start, trigger or add
    // after this point changes it and ends the wait.
    const UINT64_T seen = q->changes;
    // Counted for TimerQueueSleepers.
    ++q->sleepers;
    q->changed.wait_for(guard, std::chrono::milliseconds(wait),
                        [q, seen] { return q->woken || q->changes != seen; });
    --q->sleepers;
    return OPRT_OK;
}

OPERATE_RET WakeTimerQueue(TIMER_QUE_HANDLE q)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(q->mutexHandle);
    q->woken = true;
    q->changed.notify_all();
    return OPRT_OK;
}

OPERATE_RET GetTimerNodeNum(TIMER_QUE_HANDLE q, INT_T* pTimerNodeNum)
{
    return locked_read(q, &TIMER_QUE_S::mutexHandle, &TIMER_QUE_S::timerNodeNum, pTimerNodeNum);
}

INT_T TimerQueueSleepers(TIMER_QUE_HANDLE q)
{
    if (q == nullptr) {
        return 0;
    }
    MutexGuard guard(q->mutexHandle);
    return q->sleepers;
}

BOOL_T IsThisTimerRun(TIMER_QUE_HANDLE q, TIMER_ID timerID)
{
    BOOL_T run = FALSE;
    // A null queue or an absent id leaves run FALSE.
    with_timer(q, timerID, [&run](TIMER& t) {
        run = t.isTimerRun;
        return OPRT_OK;
    });
    return run;
}

OPERATE_RET ReleaseTimerQue(TIMER_QUE_HANDLE q)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // No lock is taken here, so no other thread may still use the queue; the mutex is released
    // before the nodes are freed.
    const OPERATE_RET ret = ReleaseMutex(q->mutexHandle);
    if (ret != OPRT_OK) {
        return ret;
    }
    LIST_HEAD* pos;
    LIST_HEAD* n;
    // The safe walk reads the next link before each node is freed.
    ravu_list_for_each_safe(pos, n, &q->listHead)
    {
        Free(timer_of(pos));
    }
    pool_delete(q);
    return OPRT_OK;
}
