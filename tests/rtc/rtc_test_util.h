// Helpers of the rtc tests: the Python peers, JSON answers, fixtures, packet
// files for the depacketizers and ffmpeg's frame digests.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"

namespace rtctest
{

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

inline JsonPtr parse_json(const std::string& text)
{
    return JsonPtr(cJSON_Parse(text.c_str()), &cJSON_Delete);
}

inline std::string source_path(const std::string& rel)
{
    return std::string(RAVU_SOURCE_DIR) + "/" + rel;
}

// Runs tests/rtc/rtp_peer.py with args (stdin from a file when given) and
// returns its JSON answer; a failed run fails the test.
inline JsonPtr rtp_peer(const std::string& args, const std::string& stdin_file = "")
{
    int rc = 0;
    std::string cmd = std::string(RAVU_PYTHON) + " " + source_path("tests/rtc/rtp_peer.py") + " " + args;
    if (!stdin_file.empty()) {
        cmd += " < " + stdin_file;
    }
    const std::string out = ravu_test::run_command(cmd, &rc);
    EXPECT_EQ(rc, 0) << cmd;
    JsonPtr json = parse_json(out);
    EXPECT_NE(json, nullptr) << out;
    return json;
}

inline int json_int(const cJSON* obj, const char* key)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(v) ? v->valueint : -1;
}

inline double json_num(const cJSON* obj, const char* key)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

inline std::string json_str(const cJSON* obj, const char* key)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : std::string();
}

inline const cJSON* json_at(const cJSON* obj, const char* key)
{
    return cJSON_GetObjectItemCaseSensitive(obj, key);
}

// A checked-in fixture without its "#" comment lines.
inline std::string fixture_sdp(const std::string& name)
{
    const std::string text = ravu_test::read_file(source_path("tests/rtc/fixtures/" + name));
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        nl = nl == std::string::npos ? text.size() : nl + 1;
        if (text[pos] != '#') {
            out.append(text, pos, nl - pos);
        }
        pos = nl;
    }
    return out;
}

// Packets for depay.py: each a 32-bit big-endian length and the bytes.
class PacketFile
{
public:
    void add(const uint8_t* data, size_t len)
    {
        const auto n = static_cast<uint32_t>(len);
        const uint8_t head[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        bytes_.append(reinterpret_cast<const char*>(head), 4);
        bytes_.append(reinterpret_cast<const char*>(data), len);
        ++count_;
    }
    size_t count() const { return count_; }
    void save(const std::string& path) const { ravu_test::write_file(path, bytes_); }

private:
    std::string bytes_;
    size_t count_ = 0;
};

// ffmpeg's per-frame digests of a stream, without the header lines.
inline std::string framemd5(const std::string& path, const std::string& format)
{
    int rc = 0;
    const std::string out = ravu_test::run_command("ffmpeg -nostdin -hide_banner -loglevel error -f " +
                                                       format + " -i " + path + " -f framemd5 - 2>&1",
                                                   &rc);
    EXPECT_EQ(rc, 0) << out;
    std::string frames;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        nl = nl == std::string::npos ? out.size() : nl + 1;
        if (out[pos] != '#') {
            frames.append(out, pos, nl - pos);
        }
        pos = nl;
    }
    return frames;
}

// framemd5 of a fixture file (made once per build folder, never changed in
// place): the media tests of every process compare against the same
// fixtures, so the digests are kept in a folder beside the fixtures', under a
// name that holds the file's size, change time and a hash of its bytes.
inline std::string fixture_framemd5(const std::string& path, const std::string& format)
{
    namespace fs = std::filesystem;
    struct stat st {
    };
    const std::string bytes = ravu_test::read_file(path);
    if (::stat(path.c_str(), &st) != 0 || bytes.empty()) {
        return framemd5(path, format);
    }
    const fs::path p(path);
    const std::string dir = p.parent_path().string() + "_framemd5";
    const std::string cached = dir + "/" + p.filename().string() + "." + format + "." +
                               std::to_string(st.st_size) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + "." +
                               std::to_string(std::hash<std::string>{}(bytes));
    std::string frames = ravu_test::read_file(cached);
    if (!frames.empty()) {
        return frames;
    }
    const bool failed_before = ::testing::Test::HasFailure();
    frames = framemd5(path, format);
    if (!frames.empty() && ::testing::Test::HasFailure() == failed_before) {
        // Written aside and renamed: a parallel test reads the whole file or none.
        std::error_code ec;
        fs::create_directories(dir, ec);
        const std::string part = cached + ".part" + std::to_string(::getpid());
        ravu_test::write_file(part, frames);
        fs::rename(part, cached, ec);
    }
    return frames;
}

// Runs depay.py and checks the rebuilt stream decodes to the source's frames
// (source: a fixture file).
inline void expect_same_frames(const std::string& packets, const std::string& codec,
                               const std::string& source, const std::string& format,
                               const std::string& extra = "")
{
    const std::string rebuilt = packets + ".rebuilt";
    int rc = 0;
    const std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) + " " + source_path("tests/rtc/depay.py") + " " +
                                   codec + " " + packets + " " + rebuilt + " " + extra + " 2>&1",
                               &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::string want = fixture_framemd5(source, format);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(framemd5(rebuilt, format), want) << codec << " rebuilt from " << packets;
}

// The emulator's media files (made by ffmpeg once per build folder).
inline std::string media_dir()
{
    return ravu_test::make_media_fixtures("media_fixtures",
                                          {"1280x720.h264", "1280x720.h265", "16000_mono.aac"});
}

// The access units of an Annex-B stream: each ends after its picture's slice
// (one slice per picture in the fixtures); parameter sets join the next picture.
inline std::vector<std::string> access_units(const std::string& stream, bool hevc)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::string> units;
    size_t unit_start = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        size_t h = starts[k];
        while (stream[h] == 0) {
            ++h;
        }
        const auto header = static_cast<uint8_t>(stream[h + 1]);
        const int type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
        const bool picture = hevc ? type < 32 : (type == 1 || type == 5);
        if (picture) {
            units.push_back(stream.substr(unit_start, end - unit_start));
            unit_start = end;
        }
    }
    return units;
}

} // namespace rtctest
