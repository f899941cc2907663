// Mutex and semaphore handles: a POSIX object in a block from Malloc.
#include "base/sys/sync_prims.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"

#include <pthread.h>
#include <semaphore.h>

namespace
{
// Handles are untyped pointers; these casts recover the POSIX object that the matching Create
// function placed in the block.
pthread_mutex_t* as_mutex(MUTEX_HANDLE h)
{
    return static_cast<pthread_mutex_t*>(h);
}
sem_t* as_sem(SEM_HANDLE h)
{
    return static_cast<sem_t*>(h);
}
} // namespace

// The mutex lives in a pool block from Malloc with default attributes; on any failure
// *pMutexHandle is left unwritten, so callers must not read it unless OPRT_OK came back.
OPERATE_RET CreateMutexAndInit(MUTEX_HANDLE* pMutexHandle)
{
    if (pMutexHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* m = static_cast<pthread_mutex_t*>(Malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    if (pthread_mutex_init(m, nullptr) != 0) {
        Free(m);
        return OPRT_CR_MUTEX_ERR;
    }
    *pMutexHandle = m;
    return OPRT_OK;
}

OPERATE_RET MutexLock(MUTEX_HANDLE mutexHandle)
{
    if (mutexHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Every nonzero pthread result folds into one code, so the specific error number is not passed
    // on to the caller.
    return pthread_mutex_lock(as_mutex(mutexHandle)) == 0 ? OPRT_OK : OPRT_MUTEX_LOCK_ERR;
}

OPERATE_RET MutexUnLock(MUTEX_HANDLE mutexHandle)
{
    if (mutexHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return pthread_mutex_unlock(as_mutex(mutexHandle)) == 0 ? OPRT_OK : OPRT_MUTEX_UNLOCK_ERR;
}

// Freeing only after a successful destroy keeps a failed release retryable with the same handle.
OPERATE_RET ReleaseMutex(MUTEX_HANDLE mutexHandle)
{
    if (mutexHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (pthread_mutex_destroy(as_mutex(mutexHandle)) != 0) {
        return OPRT_MUTEX_RELEASE_ERR; // still in use: the block stays
    }
    Free(mutexHandle);
    return OPRT_OK;
}

// sem_max appears only in the failure log, so the semaphore has no ceiling. The pshared argument 0
// makes it private to this process's threads. Unlike the mutex, a failed init writes nullptr to
// *pHandle.
OPERATE_RET CreateAndInitSemaphore(SEM_HANDLE* pHandle, UINT_T semCnt, UINT_T sem_max)
{
    if (pHandle == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    auto* s = static_cast<sem_t*>(Malloc(sizeof(sem_t)));
    if (s == nullptr) {
        PR_ERR("malloc fails");
        return OPRT_MALLOC_FAILED;
    }
    if (sem_init(s, 0, semCnt) != 0) {
        PR_ERR("semaphore init fails %d %d", static_cast<int>(semCnt), static_cast<int>(sem_max));
        Free(s);
        *pHandle = nullptr;
        return OPRT_INIT_SEM_FAILED;
    }
    *pHandle = s;
    return OPRT_OK;
}

// An interrupted wait returns -202 with errno left at EINTR for the caller.
OPERATE_RET WaitSemaphore(SEM_HANDLE semHandle)
{
    if (semHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return sem_wait(as_sem(semHandle)) == 0 ? OPRT_OK : OPRT_WAIT_SEM_FAILED;
}

OPERATE_RET PostSemaphore(SEM_HANDLE semHandle)
{
    if (semHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return sem_post(as_sem(semHandle)) == 0 ? OPRT_OK : OPRT_POST_SEM_FAILED;
}

OPERATE_RET ReleaseSemaphore(SEM_HANDLE semHandle)
{
    if (semHandle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Unlike ReleaseMutex, the block is freed whatever sem_destroy returns, so the handle is gone
    // after any non-null call; a failure reports OPRT_MUTEX_RELEASE_ERR.
    const int r = sem_destroy(as_sem(semHandle));
    Free(semHandle);
    return r == 0 ? OPRT_OK : OPRT_MUTEX_RELEASE_ERR;
}
