/*
 * Fetches the three storage configurations from the cloud and reads each answer into the caller's
 * config with the matching parse function. fetch_and_parse runs the request, parses the answer
 * only when the request succeeded, and deletes the answer in every case.
 */
#include "base/log/log.h"
#include "cloud/api/gw_cloud_calls.h"
#include "cloud/api/ipc_cloud_calls.h"
#include "cloud/storage/cloud_storage.h"

namespace
{

// One named call, its answer read into config and released.
template <typename Fetch, typename Parse>
OPERATE_RET fetch_and_parse(CLOUD_CONFIG_S* config, Fetch fetch, Parse parse)
{
    if (config == nullptr) {
        return OPRT_INVALID_PARM;
    }
    cJSON* result = nullptr;
    OPERATE_RET ret = fetch(&result);
    if (ret == OPRT_OK) {
        // The parse result becomes the call's result; members written before a failed parse stay
        // in config.
        ret = parse(config, result);
    }
    // On a failed request result may still be null, which cJSON_Delete ignores.
    cJSON_Delete(result);
    return ret;
}

} // namespace

OPERATE_RET cloud_get_storage_config(CLOUD_CONFIG_S* config, BOOL_T withvideostorage)
{
    // The flag goes to the request as 1 or 0, and also to the parse, which reads videoLongestTime
    // only when it is set.
    return fetch_and_parse(
        config, [&](cJSON** r) { return httpc_cloud_storage_cfg_get(r, withvideostorage ? 1 : 0); },
        [&](CLOUD_CONFIG_S* c, const cJSON* r) {
            return cloud_storage_config_parse(c, r, withvideostorage);
        });
}

OPERATE_RET cloud_get_detect_storage_config(CLOUD_CONFIG_S* config)
{
    return fetch_and_parse(config, httpc_cloud_motion_detect_doorbell_cfg_get,
                           cloud_detect_storage_config_parse);
}

OPERATE_RET cloud_get_storage_restriction_config(CLOUD_CONFIG_S* config)
{
    return fetch_and_parse(
        config,
        [](cJSON** r) {
            const OPERATE_RET ret = httpc_restriction_cfg_get(r);
            if (ret != OPRT_OK) {
                PR_ERR("fail to get storage restriction config");
            }
            return ret;
        },
        cloud_storage_restriction_parse);
}
