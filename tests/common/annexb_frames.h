// Annex-B frames that stress a start-code search, for the tests that pin the
// packed bytes of every packer: zero-dense payloads (emulation-prevention
// 00 00 03 runs, lone zeros, 00 00 02), three- and four-byte start codes,
// extra zeros before a code, unit lengths on each side of the fragment sizes
// (1190 and 1250), bytes before the first code and codes in the last bytes of
// a frame. The bytes come from a fixed generator: the same on every host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravu_test
{

struct AnnexbFrame {
    const char* name;
    std::vector<uint8_t> bytes;
};

// Appends a start code and a NAL unit of len bytes (header included) whose
// payload holds no start code: a zero pair is always followed by 02 or 03.
inline void append_nal(std::vector<uint8_t>& out, uint8_t header, size_t len, bool four, uint32_t& seed)
{
    if (four) {
        out.push_back(0);
    }
    out.insert(out.end(), {0, 0, 1, header});
    size_t zeros = 0;
    for (size_t i = 1; i < len; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t r = seed >> 8;
        uint8_t b = 0;
        if (zeros == 2) {
            b = (r & 1) != 0 ? 3 : 2;
        } else if (r % 5 == 0) {
            b = 0;
        } else {
            b = static_cast<uint8_t>(r >> 8);
            if (b < 4) {
                b = static_cast<uint8_t>(b + 4);
            }
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    // A unit never ends in a zero: it would join the next start code.
    if (len > 1 && out.back() == 0) {
        out.back() = 0x80;
    }
}

inline std::vector<AnnexbFrame> annexb_stress_frames()
{
    uint32_t seed = 20261213u;
    std::vector<AnnexbFrame> frames;
    {
        AnnexbFrame f{"key frame: SPS, PPS and a long IDR", {}};
        append_nal(f.bytes, 0x67, 21, true, seed);
        append_nal(f.bytes, 0x68, 4, true, seed);
        append_nal(f.bytes, 0x65, 5003, false, seed);
        frames.push_back(f);
    }
    for (const size_t len :
         {2u, 1189u, 1190u, 1191u, 1192u, 1249u, 1250u, 1251u, 1252u, 2380u, 2381u, 2500u, 2501u, 3751u}) {
        AnnexbFrame f{"one unit on a fragment edge", {}};
        append_nal(f.bytes, 0x41, len, len % 2 == 0, seed);
        frames.push_back(f);
    }
    {
        AnnexbFrame f{"three-byte codes between short units", {}};
        for (int i = 0; i < 40; ++i) {
            append_nal(f.bytes, 0x06, static_cast<size_t>(3 + i * 7), i % 3 == 0, seed);
        }
        frames.push_back(f);
    }
    {
        AnnexbFrame f{"extra zeros before a code", {}};
        append_nal(f.bytes, 0x41, 700, true, seed);
        f.bytes.insert(f.bytes.end(), {0, 0});
        append_nal(f.bytes, 0x41, 1800, true, seed);
        frames.push_back(f);
    }
    {
        AnnexbFrame f{"bytes before the first code", {0x55, 0x00, 0x01, 0x00, 0x00, 0x02}};
        append_nal(f.bytes, 0x41, 1300, false, seed);
        frames.push_back(f);
    }
    for (const size_t tail : {1u, 2u, 3u}) {
        AnnexbFrame f{"a code in the last bytes", {}};
        append_nal(f.bytes, 0x41, 900, true, seed);
        f.bytes.insert(f.bytes.end(), {0, 0, 1, 0x41, 0x9A, 0x9B});
        f.bytes.resize(f.bytes.size() - 3 + tail);
        frames.push_back(f);
    }
    {
        AnnexbFrame f{"two codes with nothing between", {}};
        append_nal(f.bytes, 0x41, 600, true, seed);
        f.bytes.insert(f.bytes.end(), {0, 0, 1});
        append_nal(f.bytes, 0x41, 600, false, seed);
        frames.push_back(f);
    }
    return frames;
}

} // namespace ravu_test
