// H.264 access units of an Annex-B file, for the tests that feed real video
// into the ring (the ring's own tests and the recorders' feeders), and the
// feeders' append of one frame time.
#pragma once

#include "common/file_util.h"
#include "media/ring/ring_buffer.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace ringtest
{

struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool idr = false;
};

inline std::string read_file(const std::string& path)
{
    return ravu_test::read_file(path);
}

// NAL unit type of the NAL starting after the start code that ends at `i`.
inline int nal_type(const std::string& s, size_t i)
{
    return i < s.size() ? (static_cast<uint8_t>(s[i]) & 0x1F) : -1;
}

// Splits an Annex-B stream at its access unit delimiters (NAL type 9).
inline std::vector<AccessUnit> split_access_units(const std::string& s)
{
    std::vector<size_t> starts; // offsets of the start codes of AUD NALs
    std::vector<std::pair<size_t, int>> nals;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const size_t at = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.emplace_back(at, nal_type(s, i + 3));
            if (nal_type(s, i + 3) == 9) {
                starts.push_back(at);
            }
            i += 2;
        }
    }
    std::vector<AccessUnit> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        AccessUnit au;
        au.bytes.assign(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
        for (const auto& n : nals) {
            au.idr = au.idr || (n.first >= starts[k] && n.first < end && n.second == 5);
        }
        units.push_back(std::move(au));
    }
    return units;
}

// Splits an Annex-B stream without delimiters into frames: a frame starts at
// a parameter set or at a slice when the frame so far already has one (one
// slice per frame, as the fixtures are made).
inline std::vector<AccessUnit> split_frames(const std::string& s)
{
    std::vector<AccessUnit> units;
    AccessUnit cur;
    bool hasSlice = false;
    size_t from = std::string::npos;
    auto close_nal = [&](size_t end) {
        if (from != std::string::npos) {
            cur.bytes.insert(cur.bytes.end(), s.begin() + static_cast<long>(from),
                             s.begin() + static_cast<long>(end));
        }
    };
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) {
            continue;
        }
        const size_t at = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
        const int type = nal_type(s, i + 3);
        close_nal(at);
        const bool slice = type == 1 || type == 5;
        if ((type == 7 || slice) && hasSlice) {
            units.push_back(std::move(cur));
            cur = AccessUnit{};
            hasSlice = false;
        }
        hasSlice = hasSlice || slice;
        cur.idr = cur.idr || type == 5;
        from = at;
        i += 2;
    }
    close_nal(s.size());
    if (!cur.bytes.empty()) {
        units.push_back(std::move(cur));
    }
    return units;
}

// Appends one frame time: the access unit to the main video channel, then
// `audioSize` bytes to the audio channel, both stamped `stamp`. The readers
// take video, then audio in each turn, so a turn that found no video yet
// could take audio appended meanwhile and file it ahead of its video:
// `lookedAgain`, when given, waits between the two until the reader has
// looked for video again. False when the ring refused either frame (the
// audio is not offered after a refused video frame).
inline bool append_frame_time(const AccessUnit& au, const void* audio, UINT_T audioSize, UINT64_T stamp,
                              const std::function<void()>& lookedAgain = nullptr)
{
    if (ravu_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO_MAIN, au.bytes.data(),
                                         static_cast<UINT_T>(au.bytes.size()),
                                         au.idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, stamp) != 0) {
        return false;
    }
    if (lookedAgain) {
        lookedAgain();
    }
    return ravu_ipc_ring_buffer_append_data(E_CHANNEL_AUDIO, static_cast<const BYTE_T*>(audio), audioSize,
                                            E_AUDIO_FRAME, stamp) == 0;
}

} // namespace ringtest
