/*
 * Splits an H.264 byte stream into access units and loads the stream files the emulated encoders
 * play. FindNals lists each start code with the byte where its NAL header sits;
 * h264_split_access_units walks that list, reads each NAL's type and the first bit of its slice
 * header, and closes one access unit where the next begins. load_stream_fixture reads a whole
 * file, splits it when it is H.264, finds the first IDR and keeps the result in a process-wide
 * cache guarded by its own mutex.
 */
#include "platform/media/h264_au.h"
#include "platform/plat_log.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace
{

// start is where an access unit is cut, so a leading zero byte goes with the NAL it precedes;
// payload is the index of the NAL header byte.
struct Nal {
    size_t start; // first byte of the start code (including a leading zero byte)
    size_t payload;
};

// Start codes 00 00 01, with the zero byte before them when there is one.
std::vector<Nal> FindNals(const uint8_t* d, size_t len)
{
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= len; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            size_t start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
            // A borrowed zero byte must not reach back before the previous NAL's header byte.
            if (!nals.empty() && start < nals.back().payload) {
                start = i;
            }
            nals.push_back({start, i + 3});
            // Skips the rest of the start code so that the loop's ++i resumes at the payload.
            i += 2;
        }
    }
    return nals;
}

bool IsSlice(int type)
{
    return type >= 1 && type <= 5;
}

} // namespace

std::vector<AccessUnit> h264_split_access_units(const uint8_t* data, size_t len)
{
    std::vector<AccessUnit> aus;
    const std::vector<Nal> nals = FindNals(data, len);
    bool have_slice = false;
    for (size_t n = 0; n < nals.size(); ++n) {
        const size_t p = nals[n].payload;
        // A start code at the very end has no header byte to read.
        if (p >= len) {
            break;
        }
        const int type = data[p] & 0x1f;
        const bool first_mb_zero = p + 1 < len && (data[p + 1] & 0x80) != 0; // ue(v) of 0 is a single 1 bit
        // The first NAL always opens a unit. SEI, SPS, PPS and AUD, or a slice with
        // first_mb_in_slice 0, open a new one only after a slice. Example: SPS, PPS, IDR, then a
        // type-1 slice with first_mb 0 gives two units, the first holding SPS, PPS and IDR.
        bool starts_au = aus.empty();
        if (!starts_au && have_slice) {
            starts_au = type == 6 || type == 7 || type == 8 || type == 9 || (IsSlice(type) && first_mb_zero);
        }
        if (starts_au) {
            if (!aus.empty()) {
                // The previous unit ends where this NAL's start code begins.
                aus.back().len = nals[n].start - aus.back().offset;
            }
            aus.push_back({nals[n].start, 0, false});
            have_slice = false;
        }
        if (IsSlice(type)) {
            have_slice = true;
        }
        if (type == 5) {
            aus.back().idr = true;
        }
    }
    if (!aus.empty()) {
        // The last unit runs to the end of the data.
        aus.back().len = len - aus.back().offset;
    }
    return aus;
}

std::shared_ptr<const StreamFixture> load_stream_fixture(const std::string& host_path, bool jpeg)
{
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<const StreamFixture>> cache;
    std::lock_guard<std::mutex> lk(mu);
    // The prefix keeps one path loaded as JPEG and as H.264 in separate entries. A failed load is
    // not cached, so it is tried again on the next call.
    const std::string key = (jpeg ? "jpeg:" : "h264:") + host_path;
    auto it = cache.find(key);
    if (it != cache.end()) {
        return it->second;
    }
    FILE* f = std::fopen(host_path.c_str(), "rb");
    if (f == nullptr) {
        return nullptr;
    }
    auto fx = std::make_shared<StreamFixture>();
    fx->jpeg = jpeg;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        fx->bytes.insert(fx->bytes.end(), buf, buf + n);
    }
    std::fclose(f);
    if (fx->bytes.empty()) {
        return nullptr;
    }
    if (!jpeg) {
        fx->aus = h264_split_access_units(fx->bytes.data(), fx->bytes.size());
        size_t i = 0;
        // Units before the first IDR are skipped here, and playback loops back to this index.
        while (i < fx->aus.size() && !fx->aus[i].idr) {
            ++i;
        }
        if (i == fx->aus.size()) {
            PLAT_ERR("mpi emulator: %s holds no IDR picture", host_path.c_str());
            return nullptr;
        }
        fx->first_idr = i;
    }
    cache.emplace(key, fx);
    return fx;
}
