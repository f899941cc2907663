// Interim OS adaptation: plain POSIX calls without the stop protocol's delete
// list; replaced by the full thread manager.
#include "base/system.h"

#include "platform/mono_clock.h"
#include "platform/secure_random.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{
// Per-thread record whose state runs 0 (starting), 1 (function running), 2 (stop asked), 3
// (finished). It is read and written with sequentially consistent atomics because the creator and
// the thread both touch it without a lock.
struct ThreadRecord {
    pthread_t id{};
    int state = 0;
    P_THRD_FUNC_T func = nullptr;
    void* arg = nullptr;
    P_CONSTRUCT_FUNC enter = nullptr;
    P_EXTRACT_FUNC exit = nullptr;
    // Ten name characters plus a terminator; calloc zeroes the record and strncpy copies at most
    // 10, so the name always ends in NUL.
    char name[11] = {};
};

void* thread_main(void* p)
{
    auto* rec = static_cast<ThreadRecord*>(p);
    prctl(PR_SET_NAME, rec->name);
    if (rec->enter != nullptr) {
        rec->enter();
    }
    // State 1 is set only after enter returns, so DeleteThrdHandle refuses a stop until then.
    __atomic_store_n(&rec->state, 1, __ATOMIC_SEQ_CST);
    rec->func(rec->arg);
    // Returning from func does not end the thread: it polls every 20 ms until DeleteThrdHandle
    // stores 2, then runs exit and marks 3.
    while (__atomic_load_n(&rec->state, __ATOMIC_SEQ_CST) != 2) {
        SystemSleep(20);
    }
    if (rec->exit != nullptr) {
        rec->exit();
    }
    __atomic_store_n(&rec->state, 3, __ATOMIC_SEQ_CST);
    return nullptr;
}
} // namespace

// Bare numeric codes: -2 for a null out pointer, -3 when malloc fails, 0 on success. The block
// comes from the system heap, not the pool.
OPERATE_RET CreateMutexAndInit(MUTEX_HANDLE* out)
{
    if (out == nullptr) {
        return -2;
    }
    auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr) {
        return -3;
    }
    pthread_mutex_init(m, nullptr);
    *out = m;
    return 0;
}
OPERATE_RET MutexLock(MUTEX_HANDLE h)
{
    return h == nullptr ? -2 : (pthread_mutex_lock(static_cast<pthread_mutex_t*>(h)) == 0 ? 0 : -105);
}
OPERATE_RET MutexUnLock(MUTEX_HANDLE h)
{
    return h == nullptr ? -2 : (pthread_mutex_unlock(static_cast<pthread_mutex_t*>(h)) == 0 ? 0 : -108);
}
OPERATE_RET ReleaseMutex(MUTEX_HANDLE h)
{
    if (h == nullptr) {
        return -2;
    }
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(h));
    std::free(h);
    return 0;
}

// The unnamed third parameter is the maximum count, which is ignored here.
OPERATE_RET CreateAndInitSemaphore(SEM_HANDLE* out, UINT_T cnt, UINT_T)
{
    if (out == nullptr) {
        return -2;
    }
    auto* s = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
    if (s == nullptr) {
        return -3;
    }
    sem_init(s, 0, cnt);
    *out = s;
    return 0;
}
OPERATE_RET WaitSemaphore(SEM_HANDLE h)
{
    return h == nullptr ? -2 : (sem_wait(static_cast<sem_t*>(h)) == 0 ? 0 : -202);
}
OPERATE_RET PostSemaphore(SEM_HANDLE h)
{
    return h == nullptr ? -2 : (sem_post(static_cast<sem_t*>(h)) == 0 ? 0 : -203);
}
OPERATE_RET ReleaseSemaphore(SEM_HANDLE h)
{
    if (h == nullptr) {
        return -2;
    }
    sem_destroy(static_cast<sem_t*>(h));
    std::free(h);
    return 0;
}

// Stack size and priority in param are not used; only the name is. The thread is detached, so
// nothing joins it.
OPERATE_RET CreateAndStart(THRD_HANDLE* out, P_CONSTRUCT_FUNC enter, P_EXTRACT_FUNC exit, P_THRD_FUNC_T func,
                           void* arg, const THRD_PARAM_S* param)
{
    if (out == nullptr || func == nullptr) {
        return -2;
    }
    auto* rec = static_cast<ThreadRecord*>(std::calloc(1, sizeof(ThreadRecord)));
    if (rec == nullptr) {
        return -3;
    }
    rec->func = func;
    rec->arg = arg;
    rec->enter = enter;
    rec->exit = exit;
    if (param != nullptr && param->thrdname != nullptr) {
        std::strncpy(rec->name, param->thrdname, 10);
    }
    *out = rec;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int r = pthread_create(&rec->id, &attr, thread_main, rec);
    pthread_attr_destroy(&attr);
    // On create failure the record is freed and *out is reset to null, so the caller holds no
    // handle.
    if (r != 0) {
        std::free(rec);
        *out = nullptr;
        return -302;
    }
    return 0;
}
INT_T GetThrdSta(THRD_HANDLE h)
{
    return h == nullptr ? -1 : __atomic_load_n(&static_cast<ThreadRecord*>(h)->state, __ATOMIC_SEQ_CST);
}
// Returns -1 while the thread is still in state 0, and any later state is overwritten with 2, so
// callers retry until the thread has started.
OPERATE_RET DeleteThrdHandle(THRD_HANDLE h)
{
    if (h == nullptr) {
        return -2;
    }
    auto* rec = static_cast<ThreadRecord*>(h);
    if (__atomic_load_n(&rec->state, __ATOMIC_SEQ_CST) == 0) {
        return -1;
    }
    __atomic_store_n(&rec->state, 2, __ATOMIC_SEQ_CST);
    return 0;
}
OPERATE_RET ThreadRunSelfSpace(THRD_HANDLE h, BOOL_T* bl)
{
    if (h == nullptr || bl == nullptr) {
        return -2;
    }
    *bl = pthread_equal(static_cast<ThreadRecord*>(h)->id, pthread_self()) != 0;
    return 0;
}

SYS_TICK_T GetSystemTickCount(VOID_T)
{
    return plat_tick_ms();
}
UINT_T GetTickRateMs(VOID_T)
{
    return 1;
}
// Whole seconds go to sleep and the rest to usleep, keeping the usleep argument below one second:
// 2500 ms gives sleep(2) then usleep(500000).
VOID_T SystemSleep(TIME_MS ms)
{
    if (ms / 1000 != 0) {
        sleep(ms / 1000);
    }
    if (ms % 1000 != 0) {
        usleep((ms % 1000) * 1000);
    }
}
BOOL_T SystemIsrStatus(VOID_T)
{
    return FALSE;
}
VOID_T SystemReset(VOID_T) {}
void* SysMalloc(size_t n)
{
    return std::malloc(n);
}
VOID_T SysFree(void* p)
{
    std::free(p);
}
INT_T SysGetHeapSize(VOID_T)
{
    return -1;
}
CHAR_T* GetSerialNo(VOID_T)
{
    return nullptr;
}
const CHAR_T* system_get_rst_info(VOID_T)
{
    return "do't support get reset reason";
}

// Rejection sampling: draws at or above the largest multiple of bound below 256 are redrawn. With
// range 100 the limit is 200, so 200..255 are redrawn and each of 0..99 comes from exactly two
// byte values. Range 0 uses bound 255 and redraws only 255.
OPERATE_RET ravu_get_random_data(BYTE_T* dst, INT_T size, BYTE_T range)
{
    const unsigned bound = range == 0 ? 255u : range;
    for (INT_T i = 0; i < size; ++i) {
        BYTE_T b = 0;
        do {
            plat_random_bytes(&b, 1);
        } while (b >= 256u - (256u % bound));
        dst[i] = static_cast<BYTE_T>(b % bound);
    }
    return 0;
}
// Takes one random byte per character and uses only its low four bits.
OPERATE_RET ravu_get_random_string(CHAR_T* dst, INT_T size)
{
    static const char hex[] = "0123456789abcdef";
    for (INT_T i = 0; i < size; ++i) {
        BYTE_T b = 0;
        plat_random_bytes(&b, 1);
        dst[i] = hex[b & 0x0F];
    }
    return 0;
}
// The bytes come from range 0, so each is 0..254 and no byte of the result is ever 0xFF.
UINT_T ravu_random(VOID_T)
{
    BYTE_T b[4];
    ravu_get_random_data(b, 4, 0);
    return static_cast<UINT_T>(b[0]) | (static_cast<UINT_T>(b[1]) << 8) | (static_cast<UINT_T>(b[2]) << 16) |
           (static_cast<UINT_T>(b[3]) << 24);
}
OPERATE_RET adapter_platform_init(VOID_T)
{
    return 0;
}
