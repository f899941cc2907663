// The 720p H.264 clip of tools/media_fixtures as access units (made into a
// temporary folder on first use), for the packing benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// The tree comes from the build (RAVU_SOURCE_DIR): __FILE__ is relative when
// the compiler cache rewrites paths, and would name no script from the bench's folder.
std::string fixture_dir()
{
    const std::string src = RAVU_SOURCE_DIR;
    const std::string dir = std::filesystem::temp_directory_path().string() + "/ravu-bench-fixtures";
    if (!std::filesystem::exists(dir + "/1280x720.h264")) {
        const std::string cmd = "sh " + src + "/tools/media_fixtures/make_media_fixtures.sh " + dir;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "cannot make the stream files\n");
        }
    }
    return dir;
}

// The clip's access units: each ends after its picture's slice.
const std::vector<std::vector<uint8_t>>& frames()
{
    static const std::vector<std::vector<uint8_t>> units = [] {
        std::ifstream in(fixture_dir() + "/1280x720.h264", std::ios::binary);
        const std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::vector<uint8_t>> out;
        size_t unit_start = 0;
        for (size_t i = 0; i + 3 < s.size(); ++i) {
            if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) {
                continue;
            }
            const uint8_t type = s[i + 3] & 0x1F;
            size_t next = i + 3;
            while (next + 2 < s.size() && !(s[next] == 0 && s[next + 1] == 0 && s[next + 2] == 1)) {
                ++next;
            }
            size_t end = next + 2 < s.size() ? next : s.size();
            if (end < s.size() && s[end - 1] == 0) {
                --end;
            }
            if (type == 1 || type == 5) {
                out.emplace_back(s.begin() + static_cast<long>(unit_start),
                                 s.begin() + static_cast<long>(end));
                unit_start = end;
            }
            i = next - 1;
        }
        if (out.empty()) {
            // A clip of no frames would time nothing and report it as fast.
            std::fprintf(stderr, "no access units in the 720p clip under %s\n", fixture_dir().c_str());
            std::exit(1);
        }
        return out;
    }();
    return units;
}

uint64_t total_bytes()
{
    uint64_t n = 0;
    for (const auto& f : frames()) {
        n += f.size();
    }
    return n;
}

} // namespace
