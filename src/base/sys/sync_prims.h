// Mutex and semaphore handles over POSIX, and a scoped guard for a mutex
// handle. The handles are opaque so callers never see the host types.
#pragma once

#include "base/types.h"

typedef void* MUTEX_HANDLE;
typedef void* SEM_HANDLE;

OPERATE_RET CreateMutexAndInit(MUTEX_HANDLE* pMutexHandle);
OPERATE_RET MutexLock(MUTEX_HANDLE mutexHandle);
OPERATE_RET MutexUnLock(MUTEX_HANDLE mutexHandle);
OPERATE_RET ReleaseMutex(MUTEX_HANDLE mutexHandle);

OPERATE_RET CreateAndInitSemaphore(SEM_HANDLE* pHandle, UINT_T semCnt, UINT_T sem_max);
OPERATE_RET WaitSemaphore(SEM_HANDLE semHandle);
OPERATE_RET PostSemaphore(SEM_HANDLE semHandle);
OPERATE_RET ReleaseSemaphore(SEM_HANDLE semHandle);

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

// Copies one field of a record out under the record's lock, as the queues'
// count getters answer. OPRT_INVALID_PARM when the record or out is null.
template <class Rec, class Field, class Out>
OPERATE_RET locked_read(Rec* rec, MUTEX_HANDLE Rec::*mutex, Field Rec::*field, Out* out)
{
    if (rec == nullptr || out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(rec->*mutex);
    *out = rec->*field;
    return OPRT_OK;
}
