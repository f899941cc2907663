// Named threads with a cooperative stop protocol: a stop request puts the
// thread's record on the delete list, the thread sees it through
// ThreadRunSelfSpace and returns, and the record is freed once it finished.
#pragma once

#include "base/types.h"

typedef void* THRD_HANDLE;

typedef void (*THRD_FUNC_T)(void* pArg);
typedef void (*P_THRD_FUNC_T)(void* pArg);
typedef void (*P_CONSTRUCT_FUNC)(void);
typedef void (*P_EXTRACT_FUNC)(void);

typedef struct {
    UINT_T stackDepth; // bytes; applied when at least PTHREAD_STACK_MIN, else the default stack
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

OPERATE_RET CreateAndStart(THRD_HANDLE* pThrdHandle, P_CONSTRUCT_FUNC enter, P_EXTRACT_FUNC exit,
                           P_THRD_FUNC_T pThrdFunc, void* pThrdFuncArg, const THRD_PARAM_S* thrd_param);
INT_T GetThrdSta(THRD_HANDLE thrdHandle);
OPERATE_RET DeleteThrdHandle(THRD_HANDLE thrdHandle);
OPERATE_RET ThreadRunSelfSpace(THRD_HANDLE thrdHandle, BOOL_T* bl);
// Diagnostics: records on the delete list (asked to stop, not yet freed).
INT_T ThrdDelListCount(VOID_T);
