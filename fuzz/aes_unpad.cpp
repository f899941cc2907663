// links: base platform
// Encrypted payloads from the LAN, MQTT and the store: decryption of any bytes
// under a fixed key, then unpadding, must never read or write out of bounds,
// and a length that comes back must lie inside the buffer.
#include "base/crypto/aes.h"

#include <array>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    const std::array<uint8_t, 24> key = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                         13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const auto len = static_cast<UINT_T>(size);

    // The unpadding alone, on the raw bytes.
    const INT_T plain = aes_get_actual_length(data, len);
    if (plain >= 0 && (static_cast<UINT_T>(plain) >= len || len - plain > 16)) {
        std::abort();
    }

    BYTE_T* out = nullptr;
    UINT_T out_len = 0;
    std::array<uint8_t, 16> iv{};
    const OPERATE_RET rc = size % 3 == 0 ? aes128_ecb_decode(data, len, &out, &out_len, key.data())
                           : size % 3 == 1
                               ? aes128_cbc_decode(data, len, key.data(), iv.data(), &out, &out_len)
                               : aes192_cbc_decode(data, len, key.data(), iv.data(), &out, &out_len);
    if (rc != 0) {
        if (out != nullptr) {
            std::abort();
        }
        return 0;
    }
    if (out_len != len || out[out_len] != 0) {
        std::abort();
    }
    const INT_T n = aes_get_actual_length(out, out_len);
    if (n >= 0 && static_cast<UINT_T>(n) >= out_len) {
        std::abort();
    }
    aes_free_data(out);
    return 0;
}
