// Operating-system adaptation in one include, for callers that want all of
// it: locks, threads, the tick and sleep, random data and bring-up. Code
// that needs one of them includes that header alone.
#pragma once

#include "base/sys/platform_init.h"
#include "base/sys/sync_prims.h"
#include "base/sys/sys_calls.h"
#include "base/sys/sys_random.h"
#include "base/sys/thread_mgr.h"
