// The cloud schedules: fetched in pages from the cloud, kept in "timer_arr"
// across restarts and checked every 15 s against the local clock; a due one
// runs its data points as a device command of type 2 and leaves a timer log.
// timer_task_init and start_update_timer_task are declared in cloud_jobs.h.
#pragma once

#include "base/types.h"
#include "device/jobs/cloud_jobs.h"

// Stops the query and drops the held schedules (the record stays), so that a
// later timer_task_init starts afresh. For tests and shut-down; call it while
// no query runs.
VOID_T timer_task_uninit(VOID_T);

// Query rounds finished since init (each 15 s), for those who wait on them.
UINT_T timer_task_rounds(VOID_T);
// Schedules held.
UINT_T timer_task_count(VOID_T);
