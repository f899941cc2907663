// An in-memory engine behind the media data calls: every write is recorded
// per channel, and a test scripts the queue depth, partial takes and results.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace transfertest
{

class MemEngine
{
public:
    using Bytes = std::vector<uint8_t>;
    // Installs itself as the media data calls, the engine's send (channel-0
    // replies) and the sleep seam for its lifetime; one at a time.
    MemEngine();
    ~MemEngine();
    MemEngine(const MemEngine&) = delete;
    MemEngine& operator=(const MemEngine&) = delete;

    // Queue depths check_buffer reports in turn; the last repeats. Empty: 0.
    void queue_depths(std::deque<uint32_t> depths);
    // check_buffer returns this (0 = success).
    void check_result(int rc);
    // The next sends: each entry takes that many bytes (kWhole: all), or,
    // when negative, returns that value and takes nothing.
    static constexpr int kWhole = INT32_MIN;
    void script_sends(std::deque<int> takes);
    // The records channel's queue takes before it is full (send_room says 0);
    // negative: no limit (the default). add_room: the queue drained by n.
    void room(int channel, int records);
    void add_room(int channel, int records);
    // Called from the sleep seam with the requested ms.
    void on_sleep(std::function<void(unsigned)> fn);
    // Called with the channel at the start of every send, before the bytes are
    // read (a slow link); set before the senders run.
    void on_send(std::function<void(int)> fn) { on_send_ = std::move(fn); }

    // Input of channel 2, read in order: a chunk is read in as many pieces as
    // the reader asks for; a result is returned once. Nothing queued: -3.
    void feed(Bytes chunk);
    void feed_result(int rc);
    // A fake monotonic clock for the media paths (from the first set on).
    void set_clock(uint32_t now_ms);

    std::vector<Bytes> records(int channel);
    void clear_records();
    std::vector<unsigned> sleeps();

    static MemEngine* current();
    int check(int channel, uint32_t* send_used);
    int send(int channel, const void* buf, int len);
    int send_room(int channel);
    void sleep(unsigned ms);
    int recv(int channel, void* buf, int* len);
    uint32_t now() const { return now_ms_; }

private:
    std::mutex mu_;
    std::deque<uint32_t> depths_;
    int check_rc_ = 0;
    std::deque<int> takes_;
    std::vector<Bytes> writes_[4];
    int room_[4] = {-1, -1, -1, -1};
    std::vector<unsigned> sleeps_;
    std::function<void(unsigned)> on_sleep_;
    std::function<void(int)> on_send_;
    std::deque<std::pair<int, Bytes>> input_;
    std::atomic<uint32_t> now_ms_{0};
};

} // namespace transfertest
