// Shared pieces of the capture tests: stream files made by ffmpeg, a private device
// root per test, the emulator's call log, and the application hooks, which record
// what the pipeline hands over.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/media_frame.h"
#include "common/mpi_call_log.h"

namespace capture_test
{

// Folder with 1280x720.h264, 640x360.h264, black_360P.h264, 1280x720.jpg and the PCM files (made
// once, then reused).
const std::string& FixtureDir();

using ravu_test::CallNames;
using ravu_test::CallsNamed;
using ravu_test::LoggedCall;
using ravu_test::ReadCallLog;

struct RecordedFrame {
    MEDIA_FRAME_TYPE_E type;
    std::vector<uint8_t> data;
    uint64_t pts;
    uint64_t timestamp;
};

// What the hooks saw; one instance, reset by each test.
struct HookRecorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RecordedFrame> frames[2];
    // Ring channel 9: every frame counted, the first kAudioKept kept (an unpaced
    // input hands over thousands a second).
    static constexpr size_t kAudioKept = 2000;
    std::vector<RecordedFrame> audio;
    size_t audio_count = 0;
    // Set once a test's stop has returned: a frame handed over after it counts as late.
    std::atomic<bool> audio_stopped{false};
    unsigned audio_late = 0;
    unsigned black[2] = {0, 0};
    unsigned hide_osd = 0;
    std::atomic<uint16_t> door_wait{0xFFFF};
    std::atomic<uint8_t> video_enable{1};
    // While hold_video is set, a video hand-off waits inside the hook (and sets
    // video_held), so a test can act while the thread holds an encoder frame.
    bool hold_video = false;
    bool video_held = false;

    void Reset();
    // Lets a held video hand-off go on, and the next ones through.
    void ReleaseVideo();
    // Waits until pred() holds (checked under the lock) or the deadline passes.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline);
};
HookRecorder& Hooks();

// Private device root, a clean emulator, the fixture files; stops what a test left running.
class CaptureTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    std::string root_;
};

} // namespace capture_test
