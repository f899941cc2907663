// A process-wide message module started once on first use ("cmmod", "dpmod"):
// its handle and the lock of its start, kept by the module's own file.
#pragma once

#include "base/queue/module.h"

#include <atomic>
#include <mutex>

struct SHARED_MODULE_S {
    SHARED_MODULE_S(const char* n, UINT_T stack) : name(n), stack_size(stack) {}
    const char* name;
    UINT_T stack_size;
    std::mutex init_lock;
    std::atomic<MODULE_HANDLE> module{nullptr};
};

MODULE_HANDLE shared_module_get(SHARED_MODULE_S& m);
// Starts the system timer and the module's thread once; later calls return OPRT_OK.
OPERATE_RET shared_module_init(SHARED_MODULE_S& m);
