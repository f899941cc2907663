// Shared pieces of the media-platform emulator tests: a private device root and a
// clean emulator per test, the files ffmpeg makes, the call log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace media_emu_test
{

class MediaEmuTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Pools and system up (an all-zero pool configuration).
    void Up();
    std::string root_;
};

// Host path of the stream files (made once by tools/media_fixtures, then reused).
const std::string& FixtureDir();
std::string ReadDeviceFile(const std::string& device_path);
// Names of the logged calls, in order, that start with prefix.
std::vector<std::string> LoggedCalls(const std::string& prefix);

} // namespace media_emu_test
