// links: cloud device_core base platform
// The address lookup's copy of a decrypted result: any JSON, with members of
// any type and length, must leave the activation record whole (every text
// terminated within its field) or unchanged.
#include "base/log/log.h"
#include "cloud/api/gw_url_cfg.h"
#include "wifi_hwl_stubs.h"

#include <cJSON.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr);
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 100000) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    cJSON* result = cJSON_Parse(text.c_str());
    GW_ACTV_IF_S actv;
    std::memset(&actv, 'z', sizeof actv);
    actv.summer_time_zone[GW_SUMMER_TM_ZONE_LEN] = '\0';
    for (CHAR_T* f : {actv.http_url, actv.https_url, actv.httpsPSK_url, actv.mq_meida_url, actv.mq_tls_url,
                      actv.mq_proto_url}) {
        f[GW_URL_LEN] = '\0';
    }
    actv.time_zone[GW_TIME_ZONE_LEN] = '\0';
    const GW_ACTV_IF_S before = actv;
    const OPERATE_RET rc = gw_cloud_url_copy(result, (data[0] & 1) != 0 ? TRUE : FALSE, &actv);
    cJSON_Delete(result);
    if (rc != OPRT_OK && std::memcmp(&before, &actv, sizeof actv) != 0) {
        std::abort(); // a refused result changed the record
    }
    for (const CHAR_T* f : {actv.http_url, actv.https_url, actv.httpsPSK_url, actv.mq_meida_url,
                            actv.mq_tls_url, actv.mq_proto_url}) {
        if (strnlen(f, GW_URL_LEN + 1) > GW_URL_LEN) {
            std::abort();
        }
    }
    if (strnlen(actv.time_zone, sizeof actv.time_zone) > GW_TIME_ZONE_LEN ||
        strnlen(actv.summer_time_zone, sizeof actv.summer_time_zone) > GW_SUMMER_TM_ZONE_LEN) {
        std::abort();
    }
    return 0;
}
