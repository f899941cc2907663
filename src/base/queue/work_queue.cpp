/*
 * Runs jobs on a fixed set of worker threads that take them oldest first from one list guarded by
 * the queue's mutex. Each worker sleeps on its own condition variable until its wake flag is set.
 * An add links the job, counts it as unfinished and wakes one idle worker, marking it busy, while
 * a worker that has finished a job looks at the list again by itself. The unfinished count falls
 * only after a job has returned. A process-wide default queue is created once under a lock and
 * published through an atomic handle, which adds read without the lock.
 */
#include "base/queue/work_queue.h"

#include "base/log/log.h"
#include "base/mem/pool_object.h"
#include "base/sys/handle_lockable.h"
#include "base/sys/sync_prims.h"
#include "base/sys/thread_mgr.h"
#include "base/util/ravu_list.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace
{

// A waiting job; the worker frees it after the callback returns.
struct WORK_NODE_S {
    LIST_HEAD link; // in the queue's list of waiting jobs
    WK_CALLBACK cb;
    void* data;
};

} // namespace

struct WORK_THREAD_S {
    // Cleared only by destroy_queue, which ends the worker's loop.
    BOOL_T run = TRUE;
    THRD_HANDLE thrd = nullptr;
    // The wake signal: a flag, set by an add (or by the worker itself after a job).
    bool wake = true;
    std::condition_variable_any wakeCond;
    // IDLE lets the next add claim this worker; the add itself then sets BUSY.
    WT_STAT_E stat = WT_IDLE;
    WORK_QUEUE_MANAGE_S* wk_que_mag = nullptr;
};

struct WORK_QUEUE_MANAGE_S {
    LIST_HEAD list{&list, &list};
    MUTEX_HANDLE mutex = nullptr;
    WORK_THREAD_S* wk_thrd = nullptr;
    UINT_T wk_thrd_num = 0;
    UINT_T unfinished = 0; // jobs waiting or running
    // Workers whose loop has not ended; only waited for when creation fails.
    UINT_T live = 0;
    std::condition_variable_any ended;
};

namespace
{

using Guard = std::unique_lock<HandleLockable>;

// Defaults for the default queue: stack size, priority and worker count.
constexpr UINT_T kDefaultStack = 2560;
constexpr BYTE_T kDefaultPriority = 3;
constexpr UINT_T kDefaultWorkers = 2;

struct DefaultQueue {
    std::mutex init_lock;
    std::atomic<WORK_QUEUE_HANDLE> handle{nullptr};
};
DefaultQueue s_default_queue;

// The oldest waiting job, unlinked; null when there is none.
WORK_NODE_S* take_job_locked(WORK_QUEUE_MANAGE_S* q)
{
    if (ravu_list_empty(&q->list)) {
        return nullptr;
    }
    LIST_HEAD* first = q->list.next;
    ravu_list_del(first);
    return ravu_list_entry(first, WORK_NODE_S, link);
}

void work_queue_run(void* arg)
{
    auto* wt = static_cast<WORK_THREAD_S*>(arg);
    WORK_QUEUE_MANAGE_S* q = wt->wk_que_mag;
    HandleLockable lock(q->mutex);
    Guard guard(lock);
    // The wait holds the queue's mutex, so a flag that an add sets under that mutex is never
    // missed.
    while (wt->run) {
        wt->wakeCond.wait(guard, [wt] { return wt->wake || !wt->run; });
        wt->wake = false;
        // A worker that is stopping takes no job.
        WORK_NODE_S* job = wt->run ? take_job_locked(q) : nullptr;
        if (job == nullptr) {
            // With nothing left, the worker can be claimed by an add again.
            wt->stat = WT_IDLE;
            continue;
        }
        wt->stat = WT_BUSY;
        // E.g. with both workers busy and three adds, no worker is woken; each goes back to the
        // list after its job, and the third job goes to whichever worker finishes first.
        wt->wake = true; // look at the list again after this job
        guard.unlock();
        // The job runs with the mutex released, so it may add more jobs.
        job->cb(job->data);
        Free(job);
        guard.lock();
        // Decremented only after the callback has returned, so the unfinished count includes jobs
        // that are running.
        --q->unfinished;
    }
    // Done while the mutex is still held from the loop, so the wait in destroy_queue sees it.
    --q->live;
    q->ended.notify_all();
}

// Asks every worker made so far to stop, waits for them to leave their loop and
// frees the queue. Only used when creation fails, before any job was added.
void destroy_queue(WORK_QUEUE_MANAGE_S* q, UINT_T made)
{
    // Without a mutex no worker was started, so there is nothing to stop.
    if (q->mutex != nullptr) {
        HandleLockable lock(q->mutex);
        Guard guard(lock);
        for (UINT_T i = 0; i < made; ++i) {
            q->wk_thrd[i].run = FALSE;
            q->wk_thrd[i].wakeCond.notify_all();
        }
        q->ended.wait(guard, [q] { return q->live == 0; });
        guard.unlock();
        for (UINT_T i = 0; i < made; ++i) {
            DeleteThrdHandle(q->wk_thrd[i].thrd);
        }
    }
    // Every slot was built with placement new, so each is destroyed by hand before the array is
    // freed; wk_thrd_num is still 0 when the array was never built.
    for (UINT_T i = 0; q->wk_thrd != nullptr && i < q->wk_thrd_num; ++i) {
        q->wk_thrd[i].~WORK_THREAD_S();
    }
    Free(q->wk_thrd);
    if (q->mutex != nullptr) {
        ReleaseMutex(q->mutex);
    }
    pool_delete(q);
}

} // namespace

OPERATE_RET work_queue_create(WORK_QUEUE_HANDLE* pHandle, UINT_T stack_size, BYTE_T priority,
                              UINT_T thread_num)
{
    // Zero workers is refused.
    if (pHandle == nullptr || thread_num == 0) {
        return OPRT_INVALID_PARM;
    }
    WORK_QUEUE_MANAGE_S* q = pool_new<WORK_QUEUE_MANAGE_S>();
    if (q == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    q->wk_thrd = static_cast<WORK_THREAD_S*>(Malloc(sizeof(WORK_THREAD_S) * thread_num));
    if (q->wk_thrd == nullptr) {
        destroy_queue(q, 0);
        return OPRT_MALLOC_FAILED;
    }
    for (UINT_T i = 0; i < thread_num; ++i) {
        // Malloc gives raw memory, so each worker record is constructed in place.
        new (&q->wk_thrd[i]) WORK_THREAD_S();
        q->wk_thrd[i].wk_que_mag = q;
    }
    q->wk_thrd_num = thread_num;
    OPERATE_RET ret = CreateMutexAndInit(&q->mutex);
    if (ret != OPRT_OK) {
        q->mutex = nullptr;
        destroy_queue(q, 0);
        return ret;
    }
    for (UINT_T i = 0; i < thread_num; ++i) {
        char name[16];
        // Names run wk_th-0, wk_th-1 and so on, cut to 15 characters.
        std::snprintf(name, sizeof(name), "%s-%d", "wk_th", static_cast<int>(i));
        const THRD_PARAM_S param = {stack_size, priority, name};
        {
            MutexGuard guard(q->mutex);
            // Counted before the thread starts, so the worker's final decrement never takes live
            // below zero; undone below when the start fails.
            ++q->live;
        }
        ret = CreateAndStart(&q->wk_thrd[i].thrd, nullptr, nullptr, work_queue_run, &q->wk_thrd[i], &param);
        if (ret != OPRT_OK) {
            {
                MutexGuard guard(q->mutex);
                --q->live;
            }
            // Only workers 0 to i-1 were started, so only they are stopped and waited for.
            destroy_queue(q, i);
            return ret;
        }
    }
    *pHandle = q;
    return OPRT_OK;
}

OPERATE_RET work_queue_add(WORK_QUEUE_HANDLE q, WK_CALLBACK cb, void* data)
{
    if (q == nullptr || cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* job = static_cast<WORK_NODE_S*>(Malloc(sizeof(WORK_NODE_S)));
    if (job == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    job->cb = cb;
    job->data = data;
    MutexGuard guard(q->mutex);
    // Tail insert: jobs are taken oldest first.
    ravu_list_add_tail(&job->link, &q->list);
    ++q->unfinished;
    // Claim the idle worker as we wake it, so that the next add wakes another one.
    // With every worker busy nobody is woken: each looks at the list after its job.
    for (UINT_T i = 0; i < q->wk_thrd_num; ++i) {
        WORK_THREAD_S& wt = q->wk_thrd[i];
        if (wt.stat == WT_IDLE) {
            wt.stat = WT_BUSY;
            wt.wake = true;
            wt.wakeCond.notify_one();
            break;
        }
    }
    return OPRT_OK;
}

OPERATE_RET work_queue_get_unfinished(WORK_QUEUE_HANDLE q, UINT_T* num)
{
    // The count of waiting and running jobs, read with the queue's mutex.
    return locked_read(q, &WORK_QUEUE_MANAGE_S::mutex, &WORK_QUEUE_MANAGE_S::unfinished, num);
}

OPERATE_RET work_queue_release(WORK_QUEUE_HANDLE)
{
    return OPRT_OK;
}

OPERATE_RET qz_work_queue_init(VOID_T)
{
    // The lock makes concurrent first calls create a single queue; the release store lets readers
    // using an acquire load see a fully created queue.
    std::lock_guard<std::mutex> guard(s_default_queue.init_lock);
    if (s_default_queue.handle.load(std::memory_order_acquire) != nullptr) {
        PR_NOTICE("qz work queue is alreayd inited");
        return OPRT_OK;
    }
    PR_DEBUG("init work queue. stack size:%d pro:%d num:%d", static_cast<int>(kDefaultStack),
             kDefaultPriority, static_cast<int>(kDefaultWorkers));
    WORK_QUEUE_HANDLE q = nullptr;
    const OPERATE_RET ret = work_queue_create(&q, kDefaultStack, kDefaultPriority, kDefaultWorkers);
    if (ret != OPRT_OK) {
        PR_ERR("qz work queue create fails. ret:%d", ret);
        return ret;
    }
    s_default_queue.handle.store(q, std::memory_order_release);
    PR_DEBUG("qz work queue create success");
    return OPRT_OK;
}

OPERATE_RET qz_work_queue_add(WK_CALLBACK cb, void* data)
{
    WORK_QUEUE_HANDLE q = s_default_queue.handle.load(std::memory_order_acquire);
    // An add made before qz_work_queue_init fails with OPRT_COM_ERROR.
    if (q == nullptr) {
        PR_ERR("qz work queue is NOT inited");
        return OPRT_COM_ERROR;
    }
    const OPERATE_RET ret = work_queue_add(q, cb, data);
    if (ret != OPRT_OK) {
        PR_ERR("qz work queue add fails. ret:%d", ret);
        return ret;
    }
    PR_DEBUG("qz work queue add success");
    return OPRT_OK;
}

OPERATE_RET qz_work_queue_get_unfinished(UINT_T* num)
{
    WORK_QUEUE_HANDLE q = s_default_queue.handle.load(std::memory_order_acquire);
    if (q == nullptr) {
        return OPRT_COM_ERROR;
    }
    return work_queue_get_unfinished(q, num);
}
