#include "base/timer/sys_timer.h"

#include "base/log/log.h"
#include "base/mem/pool_object.h"
#include "base/sys/sys_calls.h"
#include "base/sys/thread_mgr.h"
#include "base/sys/thread_stop.h"

#include <atomic>
#include <mutex>

namespace
{

// The longest sleep with nothing due: a clock moved by the time service (or a
// test) is looked at again within this bound.
constexpr TIME_MS kMaxIdleMs = 1000;

// What one "sys_timer" thread runs on: its own handle (to watch its stop request)
// and its queue, which it releases when it stops.
struct TimerThread {
    THRD_HANDLE thrd = nullptr;
    TIMER_QUE_HANDLE que = nullptr;
};

struct SysTimerCntl {
    std::mutex init_lock;
    std::atomic<TIMER_QUE_HANDLE> que{nullptr};
    TimerThread* run = nullptr;
};

SysTimerCntl s_sys_timer;

void sys_timer_thrd(void* arg)
{
    auto* run = static_cast<TimerThread*>(arg);
    if (run->que == nullptr) {
        PR_ERR("sys timer handle init fail.");
        return;
    }
    PR_NOTICE("system timer process run.");
    while (GetThrdSta(run->thrd) == STATE_RUNNING) {
        DispatchTimerFromQuene(run->que);
        // Sleeps until the earliest timer is due (or one is started), so callbacks
        // run no later than the 10 ms tick would run them, and an idle queue
        // does not wake the thread 100 times a second.
        WaitTimerQueueDue(run->que, kMaxIdleMs);
    }
    PR_NOTICE("system timer process exit.");
    const OPERATE_RET ret = ReleaseTimerQue(run->que);
    if (ret != OPRT_OK) {
        PR_ERR("ReleaseTimerQue Fails. %d", ret);
    } else {
        PR_NOTICE("ReleaseTimerQue Success");
    }
    pool_delete(run);
}

TIMER_QUE_HANDLE inited_queue()
{
    TIMER_QUE_HANDLE q = s_sys_timer.que.load(std::memory_order_acquire);
    if (q == nullptr) {
        PR_ERR("system timer has not been inited");
    }
    return q;
}

// One operation on the inited queue: OPRT_COM_ERROR before init, else the
// operation's result, a failure reported through fail(ret).
template <class Op, class Fail> OPERATE_RET on_queue(Op op, Fail fail)
{
    TIMER_QUE_HANDLE q = inited_queue();
    if (q == nullptr) {
        return OPRT_COM_ERROR;
    }
    const OPERATE_RET ret = op(q);
    if (ret != OPRT_OK) {
        fail(ret);
    }
    return ret;
}

} // namespace

OPERATE_RET system_timer_init(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_sys_timer.init_lock);
    if (s_sys_timer.que.load(std::memory_order_acquire) != nullptr) {
        PR_NOTICE("system timer has been inited");
        return OPRT_OK;
    }
    TimerThread* run = pool_new<TimerThread>();
    if (run == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    OPERATE_RET ret = CreateTimerQueAndInit(&run->que);
    if (ret != OPRT_OK) {
        PR_ERR("create timer queue fails");
        pool_delete(run);
        return ret;
    }
    const TIMER_QUE_HANDLE que = run->que;
    const THRD_PARAM_S param = {3072, 5, "sys_timer"};
    ret = CreateAndStart(&run->thrd, nullptr, nullptr, sys_timer_thrd, run, &param);
    if (ret != OPRT_OK) {
        PR_ERR("create timer thread fails");
        ReleaseTimerQue(que);
        pool_delete(run);
        return ret;
    }
    s_sys_timer.run = run;
    s_sys_timer.que.store(que, std::memory_order_release);
    return OPRT_OK;
}

OPERATE_RET sys_add_timer(P_TIMER_FUNC pTimerFunc, void* pTimerArg, TIMER_ID* p_timerID)
{
    TIMER_QUE_HANDLE q = inited_queue();
    if (q == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (pTimerFunc == nullptr || p_timerID == nullptr) {
        PR_ERR("add timer fails, invild input");
        return OPRT_INVALID_PARM;
    }
    TIMER_ID id = 0;
    const OPERATE_RET ret = AddTimerWithIdleId(q, 0, pTimerFunc, pTimerArg, &id);
    if (ret != OPRT_OK) {
        if (id == 0) {
            PR_ERR("timer ids exhausted: the newest timer holds id 65535");
        }
        PR_ERR("add timer to queue fails %d", ret);
        return ret;
    }
    *p_timerID = id;
    return OPRT_OK;
}

OPERATE_RET sys_start_timer(TIMER_ID timerID, TIME_MS timeCycle, TIMER_TYPE timer_type)
{
    return on_queue(
        [&](TIMER_QUE_HANDLE q) { return StartTimerFromQueue(q, timerID, timeCycle, timer_type); },
        [&](OPERATE_RET ret) {
            PR_ERR("Start Timer Fails %d %d %d ret:%d", timerID, static_cast<int>(timeCycle), timer_type,
                   ret);
        });
}

OPERATE_RET sys_trigger_timer(TIMER_ID timerID)
{
    return on_queue([&](TIMER_QUE_HANDLE q) { return TriggerTimerFromQueue(q, timerID); },
                    [&](OPERATE_RET ret) { PR_ERR("Trigger Timer Fails %d  ret:%d", timerID, ret); });
}

OPERATE_RET sys_stop_timer(TIMER_ID timerID)
{
    return on_queue([&](TIMER_QUE_HANDLE q) { return StopTimerFromQueue(q, timerID); },
                    [&](OPERATE_RET ret) { PR_ERR("Stop Timer Fails %d ret:%d", timerID, ret); });
}

OPERATE_RET sys_delete_timer(TIMER_ID timerID)
{
    return on_queue([&](TIMER_QUE_HANDLE q) { return DeleteTimerFromQueue(q, timerID); },
                    [&](OPERATE_RET ret) { PR_ERR("Delete Timer Fails %d ret:%d", timerID, ret); });
}

BOOL_T IsThisSysTimerRun(TIMER_ID timerID)
{
    TIMER_QUE_HANDLE q = inited_queue();
    return q == nullptr ? FALSE : IsThisTimerRun(q, timerID);
}

OPERATE_RET system_timer_release(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_sys_timer.init_lock);
    if (inited_queue() == nullptr) {
        return OPRT_COM_ERROR;
    }
    s_sys_timer.que.store(nullptr, std::memory_order_release);
    // The thread may be dispatching (or this may be one of its callbacks), so the
    // queue is released by the thread itself once it has left its loop.
    TimerThread* run = s_sys_timer.run;
    s_sys_timer.run = nullptr;
    // Woken before the stop request: afterwards the thread may already have
    // released the queue.
    WakeTimerQueue(run->que);
    const OPERATE_RET ret = request_thread_stop(run->thrd);
    if (ret != OPRT_OK) {
        PR_ERR("Delete System Timer Thread Fails. %d", ret);
        return ret;
    }
    PR_NOTICE("Delete System Timer Thread Success");
    return OPRT_OK;
}
