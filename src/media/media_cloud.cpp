// Routes the media services' cloud calls.
#include "media/media_cloud.h"

#include "base/log.h"

#include <atomic>

namespace
{

// Until the cloud API's named calls are linked in, the default answers that
// the cloud cannot be reached.
OPERATE_RET no_storage_key(cJSON** result)
{
    (void)result;
    PR_ERR("cloud call ravu.device.ipc.storage.secret.get not available");
    return OPRT_COM_ERROR;
}

OPERATE_RET no_skill_update(const CHAR_T* dev_id, const CHAR_T* skill)
{
    (void)dev_id;
    (void)skill;
    PR_ERR("cloud call ravu.device.skill.update not available");
    return OPRT_COM_ERROR;
}

constexpr MEDIA_CLOUD_CALLS_S kCloudCalls = {no_storage_key, no_skill_update};

std::atomic<const MEDIA_CLOUD_CALLS_S*>& calls()
{
    static std::atomic<const MEDIA_CLOUD_CALLS_S*> g_calls{&kCloudCalls};
    return g_calls;
}

} // namespace

VOID_T media_cloud_set_calls(const MEDIA_CLOUD_CALLS_S* c)
{
    calls().store(c != nullptr ? c : &kCloudCalls, std::memory_order_release);
}

OPERATE_RET media_cloud_storage_key_get(cJSON** result)
{
    return calls().load(std::memory_order_acquire)->storage_key_get(result);
}

OPERATE_RET media_cloud_update_skill(const CHAR_T* dev_id, const CHAR_T* skill)
{
    return calls().load(std::memory_order_acquire)->update_skill(dev_id, skill);
}
