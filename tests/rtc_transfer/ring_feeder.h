// Feeds the frame ring as the device's encoders would: video clips (access
// units, I-frames marked) and audio in fixed frames, looped at 25 frames a
// second on their channels. The ring's clock is the feeder's: every tick's
// frames carry the tick's time stamp, 40 ms after the last.
#pragma once

#include "media/media_types.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace transfertest
{

class RingFeeder
{
public:
    static constexpr uint64_t kFirstMs = 1700000000000ULL;
    static constexpr uint64_t kTickMs = 40;

    RingFeeder();
    ~RingFeeder();
    RingFeeder(const RingFeeder&) = delete;
    RingFeeder& operator=(const RingFeeder&) = delete;

    // Before start: an Annex-B clip on a video channel, cut into access units.
    void video(int channel, const std::string& annexb, bool hevc);
    // Before start: raw audio cut into frames of `frame` bytes (a partial last
    // frame dropped), or audio frames as they are.
    void audio(int channel, const std::string& bytes, size_t frame);
    void audio(int channel, std::vector<std::string> frames);
    // Whether an access unit opens with a parameter set (the fixtures put them
    // before every I-frame).
    static bool opens_key(const std::string& unit, bool hevc);
    void start();
    void stop();
    // While on, I-frames are left out (the clip goes on past them), as from
    // an encoder that sends no key frame.
    void drop_keys(bool on) { drop_keys_ = on; }
    // The time stamps given to a channel's frames so far, in order.
    std::vector<uint64_t> stamps(int channel);
    // How many frames were appended to a channel.
    size_t appended(int channel);

private:
    struct Clip {
        int channel;
        bool audio;
        std::vector<std::string> frames;
        std::vector<bool> key;
        size_t next = 0;
        std::vector<uint64_t> stamps;
    };
    void run();

    std::vector<Clip> clips_;
    std::mutex m_;
    std::atomic<bool> running_{false};
    std::atomic<bool> drop_keys_{false};
    std::thread thread_;
};

} // namespace transfertest
