// Pictures read back through ffmpeg as packed 8-bit RGB, so a test compares
// what the device drew with how an independent decoder sees the source.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/subprocess.h"

namespace ravu_test
{

// Decodes `input_args` (e.g. "-i pic.bmp", or "-f rawvideo -pixel_format rgb555le
// -video_size 300x480 -i dump") to rgb24 rows; empty when ffmpeg failed.
inline std::vector<uint8_t> ffmpeg_rgb24(const std::string& input_args)
{
    int rc = 0;
    const std::string out = run_command("ffmpeg -nostdin -hide_banner -loglevel error " + input_args +
                                            " -frames:v 1 -f rawvideo -pix_fmt rgb24 -",
                                        &rc);
    EXPECT_EQ(rc, 0) << "ffmpeg could not read " << input_args;
    return rc == 0 ? std::vector<uint8_t>(out.begin(), out.end()) : std::vector<uint8_t>();
}

// Counts the pixels of the w x h area at the top left whose channels differ
// between two rgb24 pictures of widths wa and wb after keeping the top 5 bits.
inline int rgb24_differences_5bit(const std::vector<uint8_t>& a, int wa, const std::vector<uint8_t>& b,
                                  int wb, int w, int h)
{
    int diff = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const size_t ia = (static_cast<size_t>(y) * wa + x) * 3 + c;
                const size_t ib = (static_cast<size_t>(y) * wb + x) * 3 + c;
                if (ia >= a.size() || ib >= b.size() || (a[ia] >> 3) != (b[ib] >> 3)) {
                    ++diff;
                    break;
                }
            }
        }
    }
    return diff;
}

} // namespace ravu_test
