// Base-layer bring-up, called first by the SDK start.
#include "base/sys/platform_init.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/net/dns_cache.h"
#include "base/time/uni_time.h"

#include <cjson/cJSON.h>
#include <mutex>

namespace
{
struct PlatformInitControl {
    std::mutex mutex;
    bool done = false;
};
PlatformInitControl s_init;
} // namespace

// Steps in order, stopping at the first failure. Any second call returns -1 and
// changes nothing: the steps are not safe to run twice.
OPERATE_RET adapter_platform_init(VOID_T)
{
    std::lock_guard<std::mutex> lock(s_init.mutex);
    if (s_init.done) {
        return OPRT_COM_ERROR;
    }
    s_init.done = true;
    OPERATE_RET ret = CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, uni_log_output);
    if (ret != OPRT_OK) {
        return ret;
    }
    // The DNS cache comes up before the pool, so it lives on the heap.
    ret = unw_init_dns_cache();
    if (ret != OPRT_OK) {
        return ret;
    }
    ret = SysMemoryPoolSetup();
    if (ret != OPRT_OK) {
        return ret;
    }
    cJSON_Hooks hooks{Malloc, Free};
    cJSON_InitHooks(&hooks);
    return uni_time_init();
}
