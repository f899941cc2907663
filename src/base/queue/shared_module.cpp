/*
 * Starts a shared message module at most once: the init lock makes concurrent starters take turns,
 * and the handle is stored with release order only after a successful start, for lock-free
 * readers.
 */
#include "base/queue/shared_module.h"

#include "base/timer/sys_timer.h"

MODULE_HANDLE shared_module_get(SHARED_MODULE_S& m)
{
    return m.module.load(std::memory_order_acquire);
}

OPERATE_RET shared_module_init(SHARED_MODULE_S& m)
{
    std::lock_guard<std::mutex> guard(m.init_lock);
    if (shared_module_get(m) != nullptr) {
        return OPRT_OK;
    }
    OPERATE_RET ret = system_timer_init();
    if (ret != OPRT_OK) {
        return ret;
    }
    // Stack size, priority 4 and name, with no enter or exit functions.
    const THRD_PARAM_S param = {m.stack_size, 4, m.name};
    MODULE_HANDLE mod = nullptr;
    ret = CreateModuleAndStart(&mod, nullptr, nullptr, &param);
    if (ret == OPRT_OK) {
        m.module.store(mod, std::memory_order_release);
    }
    return ret;
}
