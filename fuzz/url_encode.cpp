// links: cloud device_core base platform
// The object-name encoder with random text and limits: it writes at most three
// bytes a source byte and a terminator, and only unreserved bytes and %XX.
#include "cloud/storage/cloud_storage.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) {
        return 0;
    }
    const UINT_T limit = data[0];
    const std::string src(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<CHAR_T> dest(3 * static_cast<size_t>(limit) + 1, '#');
    const INT_T ret = aos_url_encode(dest.data(), src.c_str(), limit);
    const size_t n = std::strlen(src.c_str());
    if ((ret == 0) != (n <= limit) || std::strlen(dest.data()) > 3 * static_cast<size_t>(limit)) {
        std::abort();
    }
    for (const CHAR_T* p = dest.data(); *p != '\0'; ++p) {
        if (*p == '%' && (std::strchr("0123456789ABCDEF", p[1]) == nullptr || p[1] == '\0')) {
            std::abort();
        }
    }
    return 0;
}
