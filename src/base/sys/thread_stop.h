// Asking a thread of ours to stop. A thread that is still starting (state 0)
// refuses the request for a moment, so it is repeated for up to a second.
#pragma once

#include "base/sys/sys_calls.h"
#include "base/sys/thread_mgr.h"

inline OPERATE_RET request_thread_stop(THRD_HANDLE thrd)
{
    OPERATE_RET ret = DeleteThrdHandle(thrd);
    for (int i = 0; i < 100 && ret == OPRT_COM_ERROR; ++i) {
        SystemSleep(10);
        ret = DeleteThrdHandle(thrd);
    }
    return ret;
}
