#include "base/log/log.h"
#include "cloud/api/gw_cloud_calls.h"
#include "cloud/api/ipc_cloud_calls.h"
#include "cloud/storage/cloud_storage.h"

OPERATE_RET cloud_get_storage_config(CLOUD_CONFIG_S* config, BOOL_T withvideostorage)
{
    if (config == nullptr) {
        return OPRT_INVALID_PARM;
    }
    cJSON* result = nullptr;
    OPERATE_RET ret = httpc_cloud_storage_cfg_get(&result, withvideostorage ? 1 : 0);
    if (ret == OPRT_OK) {
        ret = cloud_storage_config_parse(config, result, withvideostorage);
    }
    cJSON_Delete(result);
    return ret;
}

OPERATE_RET cloud_get_detect_storage_config(CLOUD_CONFIG_S* config)
{
    if (config == nullptr) {
        return OPRT_INVALID_PARM;
    }
    cJSON* result = nullptr;
    OPERATE_RET ret = httpc_cloud_motion_detect_doorbell_cfg_get(&result);
    if (ret == OPRT_OK) {
        ret = cloud_detect_storage_config_parse(config, result);
    }
    cJSON_Delete(result);
    return ret;
}

OPERATE_RET cloud_get_storage_restriction_config(CLOUD_CONFIG_S* config)
{
    if (config == nullptr) {
        return OPRT_INVALID_PARM;
    }
    cJSON* result = nullptr;
    OPERATE_RET ret = httpc_restriction_cfg_get(&result);
    if (ret == OPRT_OK) {
        ret = cloud_storage_restriction_parse(config, result);
    } else {
        PR_ERR("fail to get storage restriction config");
    }
    cJSON_Delete(result);
    return ret;
}
