// Hex text of bytes and back, for comparing digests and vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravu_test
{

// Each byte becomes two lowercase digits, high nibble first, so 0x3A gives "3a" and the text is
// twice len long.
inline std::string to_hex(const void* data, size_t len)
{
    static const char* digits = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const std::vector<uint8_t>& v)
{
    return to_hex(v.data(), v.size());
}

inline std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // Reads two characters per byte, so "0aff" gives {0x0a, 0xff}; a last character without a
    // partner is left unread.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

} // namespace ravu_test
