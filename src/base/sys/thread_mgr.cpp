// Named detached threads with a cooperative stop protocol. A stopped thread's
// record goes on the delete list and is freed, strictly from the list head, by
// a later thread start or end: nobody joins a detached thread.
#include "base/sys/thread_mgr.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/sys_calls.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>

namespace
{

constexpr size_t kThrdNameLen = 10;
constexpr TIME_MS kParkPollMs = 200;

struct THRD_MANAGE {
    pthread_t thrdID;
    INT_T thrdRunSta;
    P_THRD_FUNC_T pThrdFunc;
    void* pThrdFuncArg;
    P_CONSTRUCT_FUNC enter;
    P_EXTRACT_FUNC exit;
    CHAR_T thread_name[kThrdNameLen + 1];
    THRD_MANAGE* node; // next record on the delete list
};

// The delete manager. Its mutex also guards every state word and thread id.
// Nothing is logged while it is held: a log output may itself ask a thread's state.
struct DEL_THRD_MAG_S {
    std::mutex mutex;
    THRD_MANAGE* head = nullptr;
    THRD_MANAGE* tail = nullptr;
    INT_T count = 0;
    std::once_flag created;
};
DEL_THRD_MAG_S s_del;

using Lock = std::lock_guard<std::mutex>;

INT_T get_state(const THRD_MANAGE* rec)
{
    Lock lock(s_del.mutex);
    return rec->thrdRunSta;
}

void set_state(THRD_MANAGE* rec, INT_T state)
{
    Lock lock(s_del.mutex);
    rec->thrdRunSta = state;
}

// Unlinks finished records from the head and frees them; stops at the first
// record whose thread has not finished.
void free_finished_records()
{
    THRD_MANAGE* finished = nullptr;
    THRD_MANAGE** finished_tail = &finished;
    CHAR_T blocking[kThrdNameLen + 1] = {};
    {
        Lock lock(s_del.mutex);
        while (s_del.head != nullptr && s_del.head->thrdRunSta == STATE_DELETE) {
            THRD_MANAGE* rec = s_del.head;
            s_del.head = rec->node;
            if (s_del.head == nullptr) {
                s_del.tail = nullptr;
            }
            --s_del.count;
            rec->node = nullptr;
            *finished_tail = rec;
            finished_tail = &rec->node;
        }
        if (s_del.head != nullptr) {
            std::memcpy(blocking, s_del.head->thread_name, sizeof blocking);
        }
    }
    if (finished != nullptr || blocking[0] != '\0') {
        PR_DEBUG("del list not empty...deleting");
    }
    while (finished != nullptr) {
        THRD_MANAGE* rec = finished;
        finished = rec->node;
        PR_DEBUG("Final Free Thread:%s", rec->thread_name);
        PR_DEBUG("real delete thread:0x%lx", static_cast<unsigned long>(rec->thrdID));
        Free(rec);
    }
    if (blocking[0] != '\0') {
        PR_DEBUG("Thread:%s is still running..", blocking);
    }
}

void* thread_wrapper(void* arg)
{
    auto* rec = static_cast<THRD_MANAGE*>(arg);
    {
        Lock lock(s_del.mutex);
        rec->thrdID = pthread_self();
    }
    free_finished_records();
    prctl(PR_SET_NAME, rec->thread_name);
    if (rec->enter != nullptr) {
        PR_DEBUG("enter Thread:%s func call", rec->thread_name);
        rec->enter();
    }
    PR_DEBUG("Thread:%s Exec Start. Set to Running Status", rec->thread_name);
    set_state(rec, STATE_RUNNING);
    rec->pThrdFunc(rec->pThrdFuncArg);
    // A finished function stays parked here until someone asks it to stop.
    while (get_state(rec) != STATE_STOP) {
        SystemSleep(kParkPollMs);
    }
    if (rec->exit != nullptr) {
        PR_DEBUG("exit Thread:%s func call", rec->thread_name);
        rec->exit();
    }
    PR_DEBUG("Thread:%s Exec Finish. Set to Delete Status", rec->thread_name);
    set_state(rec, STATE_DELETE); // from here on any thread may free rec
    free_finished_records();
    return nullptr;
}

} // namespace

OPERATE_RET CreateAndStart(THRD_HANDLE* pThrdHandle, P_CONSTRUCT_FUNC enter, P_EXTRACT_FUNC exit,
                           P_THRD_FUNC_T pThrdFunc, void* pThrdFuncArg, const THRD_PARAM_S* thrd_param)
{
    std::call_once(s_del.created, [] { PR_DEBUG("Init Thread Del Mgr"); });
    if (pThrdFunc == nullptr || pThrdHandle == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    auto* rec = static_cast<THRD_MANAGE*>(Malloc(sizeof(THRD_MANAGE)));
    if (rec == nullptr) {
        PR_ERR("Malloc Thread Mgr Fails");
        return OPRT_MALLOC_FAILED;
    }
    std::memset(rec, 0, sizeof *rec);
    rec->pThrdFunc = pThrdFunc;
    rec->pThrdFuncArg = pThrdFuncArg;
    rec->enter = enter;
    rec->exit = exit;
    rec->thrdRunSta = STATE_EMPTY;
    if (thrd_param != nullptr && thrd_param->thrdname != nullptr) {
        std::strncpy(rec->thread_name, thrd_param->thrdname, kThrdNameLen);
    }
    *pThrdHandle = rec;

    // Default scheduling. A stack size of at least the platform's minimum
    // (bytes) is applied; the small board figures most services pass keep the
    // default stack.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // PTHREAD_STACK_MIN is a long on some C libraries (a sysconf call).
    if (thrd_param != nullptr && thrd_param->stackDepth >= static_cast<size_t>(PTHREAD_STACK_MIN)) {
        pthread_attr_setstacksize(&attr, thrd_param->stackDepth);
    }
    pthread_t id;
    const int r = pthread_create(&id, &attr, thread_wrapper, rec);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        Free(rec);
        *pThrdHandle = nullptr;
        PR_ERR("Create Thread Fails %d", r);
        return OPRT_THRD_CR_FAILED;
    }
    return OPRT_OK;
}

INT_T GetThrdSta(THRD_HANDLE thrdHandle)
{
    if (thrdHandle == nullptr) {
        PR_ERR("Invalid Param");
        return -1;
    }
    return get_state(static_cast<THRD_MANAGE*>(thrdHandle));
}

OPERATE_RET DeleteThrdHandle(THRD_HANDLE thrdHandle)
{
    if (thrdHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* rec = static_cast<THRD_MANAGE*>(thrdHandle);
    // Once the state is 2 the thread may finish and free rec at any moment.
    CHAR_T name[kThrdNameLen + 1];
    std::memcpy(name, rec->thread_name, sizeof name);
    PR_DEBUG("Delete Thread:%s", name);
    INT_T before = 0;
    {
        Lock lock(s_del.mutex);
        before = rec->thrdRunSta;
        if (before == STATE_RUNNING) {
            rec->thrdRunSta = STATE_STOP;
            rec->node = nullptr;
            if (s_del.tail != nullptr) {
                s_del.tail->node = rec;
            } else {
                s_del.head = rec;
            }
            s_del.tail = rec;
            ++s_del.count;
        }
    }
    if (before == STATE_EMPTY) {
        return OPRT_COM_ERROR;
    }
    // A second stop request is a no-op: the record is on the list already.
    if (before == STATE_RUNNING) {
        PR_DEBUG("Add Thread:%s To Delete List", name);
    }
    return OPRT_OK;
}

OPERATE_RET ThreadRunSelfSpace(THRD_HANDLE thrdHandle, BOOL_T* bl)
{
    if (thrdHandle == nullptr || bl == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const auto* rec = static_cast<THRD_MANAGE*>(thrdHandle);
    Lock lock(s_del.mutex);
    *bl = rec->thrdID != pthread_t{} && pthread_equal(rec->thrdID, pthread_self()) ? TRUE : FALSE;
    return OPRT_OK;
}

INT_T ThrdDelListCount(VOID_T)
{
    Lock lock(s_del.mutex);
    return s_del.count;
}
