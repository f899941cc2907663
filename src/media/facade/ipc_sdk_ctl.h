// The facade's one control block: the start parameters, the notification
// bookkeeping and the throttles of its fronts.
#pragma once

#include "base/sys/system.h"
#include "device_core/log_seq.h"
#include "media/facade/ravu_ipc_sdk.h"

#include <cstdio>

typedef struct {
    TIME_T last_call; // POSIX s of the last call, refused or not
    INT_T refusals;
} IPC_NOTIFY_WINDOW_S;

typedef struct {
    BOOL_T inited; // ravu_ipc_init_sdk succeeded
    RAVU_IPC_ENV_VAR_S env;
    MUTEX_HANDLE notify_mutex;
    IPC_NOTIFY_WINDOW_S motion_window;
    IPC_NOTIFY_WINDOW_S generic_window;
    LOG_SEQ_S* notify_seq;
    BOOL_T upgd_reported; // a progress report was sent
    SYS_TICK_T upgd_last_ms;
    UINT_T upgd_last_percent;
    BOOL_T qrcode_taken;
} IPC_SDK_CTL_S;

IPC_SDK_CTL_S* ipc_sdk_ctl(VOID_T);
