/*
 * Drives the frame ring from a test thread on a clock the test controls. Clips registered through
 * video or audio each set up their ring channel. start launches run, which every 40 ms of real
 * time appends the next frame of each clip under m_, stamps each accepted append with the feeder
 * time, then advances that time by one tick. The ring reads time through feeder_now, so a recorded
 * stamp is the time the ring saw.
 */
#include "ring_feeder.h"

#include "../rtc/rtc_test_util.h"
#include "media/ring/ring_buffer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace transfertest
{

namespace
{

// Shared by the feeder thread and the ring's time hook; the constructor resets it so each feeder
// starts at kFirstMs.
std::atomic<uint64_t> g_now{RingFeeder::kFirstMs};

UINT64_T feeder_now()
{
    return g_now.load();
}

} // namespace

bool RingFeeder::opens_key(const std::string& unit, bool hevc)
{
    // The first three-byte start code (also the tail of a four-byte one) locates the NAL header
    // byte that follows it.
    const size_t sc = unit.find(std::string("\0\0\1", 3));
    if (sc == std::string::npos || sc + 3 >= unit.size()) {
        return false;
    }
    const auto b = static_cast<uint8_t>(unit[sc + 3]);
    // Per the H.264 and HEVC NAL header layouts: HEVC type 32 is a VPS (byte 0x40 gives 32), and
    // H.264 type 7 is an SPS (0x67 & 0x1F gives 7).
    return hevc ? ((b >> 1) & 0x3F) == 32 : (b & 0x1F) == 7;
}

RingFeeder::RingFeeder()
{
    g_now = kFirstMs;
    ravu_ipc_ring_buffer_set_time_hooks(nullptr, feeder_now);
}

RingFeeder::~RingFeeder()
{
    // The thread is joined before the ring stops, so no append races the teardown, and the time
    // hooks are removed for later users of the ring.
    stop();
    ravu_ipc_ring_buffer_stop();
    ravu_ipc_ring_buffer_uninit();
    ravu_ipc_ring_buffer_set_time_hooks(nullptr, nullptr);
}

void RingFeeder::video(int channel, const std::string& annexb, bool hevc)
{
    Clip c{channel, false, rtctest::access_units(annexb, hevc), {}, 0, {}};
    for (const std::string& u : c.frames) {
        c.key.push_back(opens_key(u, hevc));
    }
    ASSERT_FALSE(c.frames.empty());
    ASSERT_TRUE(c.key[0]) << "a clip starts with an I-frame";
    ASSERT_EQ(ravu_ipc_ring_buffer_init(channel, 2048, 25, 4, nullptr), 0);
    clips_.push_back(std::move(c));
}

void RingFeeder::audio(int channel, const std::string& bytes, size_t frame)
{
    std::vector<std::string> frames;
    // Only whole frames are taken: 1000 bytes in frames of 320 give three, and the last 40 bytes
    // are dropped.
    for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
        frames.push_back(bytes.substr(at, frame));
    }
    audio(channel, std::move(frames));
}

void RingFeeder::audio(int channel, std::vector<std::string> frames)
{
    Clip c{channel, true, std::move(frames), {}, 0, {}};
    c.key.assign(c.frames.size(), false);
    ASSERT_FALSE(c.frames.empty());
    ASSERT_EQ(ravu_ipc_ring_buffer_init(channel, 128, 25, 4, nullptr), 0);
    clips_.push_back(std::move(c));
}

void RingFeeder::start()
{
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void RingFeeder::stop()
{
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void RingFeeder::run()
{
    auto due = std::chrono::steady_clock::now();
    while (running_) {
        {
            std::lock_guard<std::mutex> lock(m_);
            for (Clip& c : clips_) {
                const std::string& f = c.frames[c.next];
                const MEDIA_FRAME_TYPE_E type = c.audio         ? E_AUDIO_FRAME
                                                : c.key[c.next] ? E_VIDEO_I_FRAME
                                                                : E_VIDEO_PB_FRAME;
                if (ravu_ipc_ring_buffer_append_data(c.channel, reinterpret_cast<const BYTE_T*>(f.data()),
                                                     static_cast<UINT_T>(f.size()), type, 0) == 0) {
                    // Only an accepted append is stamped, so stamps and appended count the frames
                    // the ring took.
                    c.stamps.push_back(g_now.load());
                }
                c.next = (c.next + 1) % c.frames.size();
            }
        }
        // The producer's pace: one tick of frames every 40 ms of real time.
        due += std::chrono::milliseconds(kTickMs);
        // Each deadline is set from the previous one, not from now, so the time spent appending
        // adds no drift.
        std::this_thread::sleep_until(due);
        // The clock moves after the sleep, so the first tick's frames carry kFirstMs and each
        // later tick 40 ms more.
        g_now += kTickMs;
    }
}

std::vector<uint64_t> RingFeeder::stamps(int channel)
{
    std::lock_guard<std::mutex> lock(m_);
    for (const Clip& c : clips_) {
        if (c.channel == channel) {
            return c.stamps;
        }
    }
    return {};
}

size_t RingFeeder::appended(int channel)
{
    return stamps(channel).size();
}

} // namespace transfertest
