// links: cloud device_core base platform
// Storage configuration answers from the cloud: the readers take any JSON
// (wrong types, overlong members, missing objects) and every text they fill
// stays terminated within its field.
#include "cloud/storage/cloud_storage.h"
#include "wifi_hwl_stubs.h"

#include <cJSON.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

void check_terminated(const CLOUD_CONFIG_S& c)
{
    const CHAR_T* texts[] = {c.provider, c.ak,          c.sk,          c.expiration,
                             c.bucket,   c.endpoint,    c.region,      c.media_path,
                             c.log_path, c.detect_path, c.preset_path, c.store_mode};
    for (const CHAR_T* t : texts) {
        if (memchr(t, '\0', CLOUD_CFG_TEXT_LEN) == nullptr) {
            std::abort();
        }
    }
    if (memchr(c.token, '\0', sizeof c.token) == nullptr) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        return 0;
    }
    CLOUD_CONFIG_S c{};
    cloud_storage_config_parse(&c, root, TRUE);
    check_terminated(c);
    c = CLOUD_CONFIG_S{};
    cloud_detect_storage_config_parse(&c, root);
    check_terminated(c);
    cloud_set_preset_storage_config(&c, root);
    check_terminated(c);
    cloud_storage_restriction_parse(&c, root);
    cJSON_Delete(root);
    return 0;
}
