// links: rtc
// The connect token comes from the cloud through the application: parsing,
// the default credentials and randomisation in place must hold for any text.
#include "p2p/p2p_log.h"
#include "rtc/engine/ravu_p2p_rtc.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    cJSON* tree = ravu_p2p_rtc_parse_token(text.c_str(), data[0] & 1);
    cJSON_Delete(tree);
    return 0;
}
