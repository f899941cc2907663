// links: device cloud device_core base platform
// The summer-time table text as the cloud sends it: any text is loaded or
// refused, every entry that is not two whole POSIX seconds stays {0, 0}.
#include "base/log/log.h"
#include "device/enrol/gw_reset.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool up = CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr) == OPRT_OK;
    (void)up;
    const std::string text(reinterpret_cast<const char*>(data), size);
    gw_load_sum_time_zone_tbl(text.c_str());
    return 0;
}
