// Routes the media services' cloud calls.
#include "media/cloud_calls/media_cloud.h"

#include "cloud/api/gw_cloud_calls.h"

#include <atomic>

namespace
{

constexpr MEDIA_CLOUD_CALLS_S kCloudCalls = {httpc_iot_cloud_storage_encrypt_key_get,
                                             http_device_update_skill};

std::atomic<const MEDIA_CLOUD_CALLS_S*>& calls()
{
    // Starts at the cloud API's calls. Only the pointer is kept, so a table set with
    // media_cloud_set_calls must stay alive while it is installed.
    static std::atomic<const MEDIA_CLOUD_CALLS_S*> g_calls{&kCloudCalls};
    return g_calls;
}

} // namespace

VOID_T media_cloud_set_calls(const MEDIA_CLOUD_CALLS_S* c)
{
    // The release store here and the acquire loads below let another thread see a newly set table
    // with its members filled.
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
