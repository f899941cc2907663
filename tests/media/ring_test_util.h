// Helpers of the ring buffer tests: time seams, checksummed payloads.
#pragma once

#include "media/ring/ring_buffer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace ringtest
{

// Fake time for single-threaded tests: sleeping moves the clock, and a test
// may act (append frames) each time the ring sleeps.
struct FakeTime {
    static inline std::atomic<uint64_t> now{1700000000000ULL};
    static inline std::atomic<uint64_t> slept{0};
    static inline std::atomic<uint32_t> sleeps{0};
    static inline std::function<void(uint32_t)> onSleep;

    static void sleep(UINT_T ms)
    {
        now += ms;
        slept += ms;
        ++sleeps;
        if (onSleep) {
            onSleep(ms);
        }
    }
    static UINT64_T clock() { return now.load(); }
    static void install()
    {
        now = 1700000000000ULL;
        slept = 0;
        sleeps = 0;
        onSleep = nullptr;
        ravu_ipc_ring_buffer_set_time_hooks(sleep, clock);
    }
};

// For threaded tests: polls cost 0.2 ms of real time, the clock is real.
inline void short_sleep(UINT_T)
{
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

inline uint32_t crc32(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

// Payload: {channel, seqNo, length, crc32 of the body} then the body.
constexpr size_t kHead = 16;

inline std::vector<uint8_t> make_payload(uint32_t channel, uint32_t seqNo, uint32_t length, uint32_t salt)
{
    std::vector<uint8_t> p(length < kHead ? kHead : length);
    uint32_t x = seqNo * 2654435761u + salt;
    for (size_t i = kHead; i < p.size(); ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(x >> 16);
    }
    const uint32_t len = static_cast<uint32_t>(p.size());
    const uint32_t crc = crc32(p.data() + kHead, p.size() - kHead);
    std::memcpy(&p[0], &channel, 4);
    std::memcpy(&p[4], &seqNo, 4);
    std::memcpy(&p[8], &len, 4);
    std::memcpy(&p[12], &crc, 4);
    return p;
}

// True when buf holds exactly the payload of frame seqNo of channel.
inline bool payload_ok(const uint8_t* buf, size_t size, uint32_t channel, uint32_t seqNo)
{
    if (size < kHead) {
        return false;
    }
    uint32_t ch = 0, seq = 0, len = 0, crc = 0;
    std::memcpy(&ch, buf, 4);
    std::memcpy(&seq, buf + 4, 4);
    std::memcpy(&len, buf + 8, 4);
    std::memcpy(&crc, buf + 12, 4);
    return ch == channel && seq == seqNo && len == size && crc == crc32(buf + kHead, size - kHead);
}

} // namespace ringtest
