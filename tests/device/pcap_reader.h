// A small reader of classic pcap files (no libpcap): the records' bytes in order.
#pragma once

#include "common/file_util.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace provtest
{
// Empty when the file is missing or not a little-endian pcap.
inline std::vector<std::vector<uint8_t>> read_pcap(const std::string& path, uint32_t* linktype = nullptr)
{
    const std::string bytes = ravu_test::read_file(path);
    const std::vector<uint8_t> b(bytes.begin(), bytes.end());
    std::vector<std::vector<uint8_t>> out;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, &b[at], 4);
        return v;
    };
    if (b.size() < 24 || (u32(0) != 0xA1B2C3D4U && u32(0) != 0xA1B23C4DU)) {
        return out;
    }
    if (linktype != nullptr) {
        *linktype = u32(20);
    }
    size_t at = 24;
    while (at + 16 <= b.size()) {
        const uint32_t incl = u32(at + 8);
        at += 16;
        if (at + incl > b.size()) {
            break;
        }
        out.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + incl));
        at += incl;
    }
    return out;
}
} // namespace provtest
