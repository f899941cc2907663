// Work queues: jobs (a callback and its argument) run first in, first out on a
// fixed set of worker threads, for work that may block for long. The default
// queue has two workers, "wk_th-0" and "wk_th-1". Workers never stop.
#pragma once

#include "base/types.h"

typedef void (*WK_CALLBACK)(void* data);

typedef INT_T WT_STAT_E;
enum : WT_STAT_E {
    WT_IDLE = 1,
    WT_BUSY = 2,
};

typedef struct WORK_QUEUE_MANAGE_S* WORK_QUEUE_HANDLE;

OPERATE_RET work_queue_create(WORK_QUEUE_HANDLE* pHandle, UINT_T stack_size, BYTE_T priority,
                              UINT_T thread_num);
OPERATE_RET work_queue_add(WORK_QUEUE_HANDLE handle, WK_CALLBACK cb, void* data);
// Jobs added and not yet ended: those waiting and those running.
OPERATE_RET work_queue_get_unfinished(WORK_QUEUE_HANDLE handle, UINT_T* num);
OPERATE_RET work_queue_release(WORK_QUEUE_HANDLE handle);

OPERATE_RET qz_work_queue_init(VOID_T);
OPERATE_RET qz_work_queue_add(WK_CALLBACK cb, void* data);
OPERATE_RET qz_work_queue_get_unfinished(UINT_T* num);
