// Access units of an Annex-B H.264 elementary stream, and the stream files the
// emulated encoders read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AccessUnit {
    size_t offset = 0; // first byte of the AU's first start code
    size_t len = 0;
    bool idr = false;
};

// Cuts an Annex-B stream into access units: a new AU starts at an SPS, PPS, AUD or
// SEI once the current AU holds a slice, or at a slice whose first_mb_in_slice is
// 0 while the current AU holds a slice. Bytes before the first start code are
// skipped.
std::vector<AccessUnit> h264_split_access_units(const uint8_t* data, size_t len);

struct StreamFixture {
    std::vector<uint8_t> bytes;
    std::vector<AccessUnit> aus; // empty for a JPEG picture
    size_t first_idr = 0;        // the loop restarts here
    bool jpeg = false;
};

// Loads (once per path, kept for the process lifetime so that a pack handed out
// stays valid) a stream file. nullptr when the file cannot be read, is empty, or
// an H.264 file holds no IDR.
std::shared_ptr<const StreamFixture> load_stream_fixture(const std::string& host_path, bool jpeg);
