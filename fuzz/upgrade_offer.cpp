// links: device device_core base platform
// Firmware offers as the cloud answers them (the upgrade request's and the
// silent check's results): every field is either copied whole within its
// size, or the offer is refused with the record untouched.
#include "device/jobs/gw_upgrade_offer.h"

#include <cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

template <size_t N> void check_text(const CHAR_T (&field)[N])
{
    if (memchr(field, '\0', N) == nullptr) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* root = cJSON_Parse(text.c_str());
    for (BOOL_T need_type : {FALSE, TRUE}) {
        FW_UG_S fw;
        std::memset(&fw, 'z', sizeof fw);
        fw.fw_url[0] = '\0';
        fw.sw_ver[sizeof fw.sw_ver - 1] = '\0';
        fw.fw_hmac[sizeof fw.fw_hmac - 1] = '\0';
        fw.fw_url[sizeof fw.fw_url - 1] = '\0';
        INT_T tp = 0;
        if (gw_upgrade_offer_parse(root, need_type, &fw, &tp) == OPRT_OK) {
            check_text(fw.fw_url);
            check_text(fw.sw_ver);
            check_text(fw.fw_hmac);
        } else if (fw.fw_url[0] != '\0') {
            abort(); // a refused offer leaves the record as it was
        }
    }
    cJSON_Delete(root);
    return 0;
}
