// links: base platform
// Base64 text from the cloud and the store: any bytes must decode or be
// refused without reading or writing out of bounds.
#include "base/crypto/base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte picks the capacity of the bounded decode.
    const size_t cap = data[0];
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0'); // may hold earlier NULs too: decoding stops at the first

    const size_t len = std::strlen(text.data());
    std::vector<uint8_t> out(len * 3 / 4 + 1);
    const int n = ravu_base64_decode(text.data(), out.data());
    if (n > static_cast<int>(len * 3 / 4)) {
        std::abort();
    }
    std::vector<uint8_t> bounded(cap);
    const int m = ravu_base64_decode_n(text.data(), bounded.data(), cap);
    if (m > static_cast<int>(cap) ||
        (m >= 0 && (n != m || std::memcmp(out.data(), bounded.data(), m) != 0))) {
        std::abort();
    }
    // What decodes re-encodes into the canonical text, which decodes back to the same bytes.
    if (n > 0) {
        std::vector<char> again(4 * ((n + 2) / 3) + 1);
        ravu_base64_encode(out.data(), again.data(), n);
        std::vector<uint8_t> back(n + 1);
        if (ravu_base64_decode(again.data(), back.data()) != n ||
            std::memcmp(back.data(), out.data(), n) != 0) {
            std::abort();
        }
    }
    return 0;
}
