// links: base platform
// HTTP dates arrive in server headers; any text must parse or give 0, never crash.
#include "base/time/uni_time.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const TIME_T t = uni_http_date_to_time(text.c_str());
    POSIX_TM_S tm{};
    uni_gmtime_r(&t, &tm);
    month_from_string_short(text.c_str());
    return 0;
}
