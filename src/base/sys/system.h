// Operating-system adaptation: mutexes, semaphores, named threads with a
// cooperative stop protocol, the millisecond tick, sleep and random data.
#pragma once

#include "base/types.h"

typedef void* MUTEX_HANDLE;
typedef void* SEM_HANDLE;
typedef void* THRD_HANDLE;

typedef void (*THRD_FUNC_T)(void* pArg);
typedef void (*P_THRD_FUNC_T)(void* pArg);
typedef void (*P_CONSTRUCT_FUNC)(void);
typedef void (*P_EXTRACT_FUNC)(void);

typedef struct {
    UINT_T stackDepth;
    BYTE_T priority;
    const CHAR_T* thrdname;
} THRD_PARAM_S;

// Thread states.
enum : INT_T {
    STATE_EMPTY = 0,   // record made, thread not yet running its function
    STATE_RUNNING = 1, // thread function running
    STATE_STOP = 2,    // stop requested (on the delete list)
    STATE_DELETE = 3,  // finished, record waits to be freed
};

OPERATE_RET CreateMutexAndInit(MUTEX_HANDLE* pMutexHandle);
OPERATE_RET MutexLock(MUTEX_HANDLE mutexHandle);
OPERATE_RET MutexUnLock(MUTEX_HANDLE mutexHandle);
OPERATE_RET ReleaseMutex(MUTEX_HANDLE mutexHandle);

OPERATE_RET CreateAndInitSemaphore(SEM_HANDLE* pHandle, UINT_T semCnt, UINT_T sem_max);
OPERATE_RET WaitSemaphore(SEM_HANDLE semHandle);
OPERATE_RET PostSemaphore(SEM_HANDLE semHandle);
OPERATE_RET ReleaseSemaphore(SEM_HANDLE semHandle);

OPERATE_RET CreateAndStart(THRD_HANDLE* pThrdHandle, P_CONSTRUCT_FUNC enter, P_EXTRACT_FUNC exit,
                           P_THRD_FUNC_T pThrdFunc, void* pThrdFuncArg, const THRD_PARAM_S* thrd_param);
INT_T GetThrdSta(THRD_HANDLE thrdHandle);
OPERATE_RET DeleteThrdHandle(THRD_HANDLE thrdHandle);
OPERATE_RET ThreadRunSelfSpace(THRD_HANDLE thrdHandle, BOOL_T* bl);
// Diagnostics: records on the delete list (asked to stop, not yet freed).
INT_T ThrdDelListCount(VOID_T);

SYS_TICK_T GetSystemTickCount(VOID_T);
UINT_T GetTickRateMs(VOID_T);
VOID_T SystemSleep(TIME_MS msTime);
BOOL_T SystemIsrStatus(VOID_T);
VOID_T SystemReset(VOID_T);
void* SysMalloc(size_t reqSize);
VOID_T SysFree(void* pReqMem);
INT_T SysGetHeapSize(VOID_T);
CHAR_T* GetSerialNo(VOID_T);
const CHAR_T* system_get_rst_info(VOID_T);

// Random data from the system's secure generator.
OPERATE_RET ravu_get_random_data(BYTE_T* dst, INT_T size, BYTE_T range);
OPERATE_RET ravu_get_random_string(CHAR_T* dst, INT_T size);
UINT_T ravu_random(VOID_T);

// Base-layer bring-up: log, DNS cache, memory pool, JSON hooks, time.
OPERATE_RET adapter_platform_init(VOID_T);

// RAII guard over a MUTEX_HANDLE for code inside modules.
class MutexGuard
{
public:
    explicit MutexGuard(MUTEX_HANDLE m) : m_(m) { MutexLock(m_); }
    ~MutexGuard() { MutexUnLock(m_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    MUTEX_HANDLE m_;
};
