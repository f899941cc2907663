/*
 * Routes the transfer module's data calls, its engine send and its media sleep and clock seams
 * into one MemEngine, reached through a process-wide pointer that the constructor sets. The free
 * functions drop the handle argument and forward to the current engine. Its members record writes
 * per channel, and play back scripted queue depths, send takes and channel-2 input, all under one
 * mutex. Only one MemEngine is current at a time, so it has to outlive every module thread that
 * can still call a seam.
 */
#include "mem_engine.h"

#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/transfer_seams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace transfertest
{
namespace
{

std::atomic<MemEngine*> s_current{nullptr};

// The receive side is always reported empty; only the send depth is scripted.
int mem_check(int, int channel, uint32_t* send_used, uint32_t* recv_used)
{
    if (recv_used != nullptr) {
        *recv_used = 0;
    }
    return MemEngine::current()->check(channel, send_used);
}

int mem_send(int, int channel, const void* buf, int len, int)
{
    return MemEngine::current()->send(channel, buf, len);
}

int mem_recv(int, int channel, void* buf, int* len, int)
{
    return MemEngine::current()->recv(channel, buf, len);
}

int mem_room(int, int channel, int)
{
    return MemEngine::current()->send_room(channel);
}

UINT_T mem_now()
{
    return MemEngine::current()->now();
}

void mem_sleep(UINT_T ms)
{
    MemEngine::current()->sleep(ms);
}

} // namespace

// The pointer is set before the seams are installed, so a call that arrives at once already finds
// this engine.
MemEngine::MemEngine()
{
    s_current = this;
    const TRANSFER_DATA_CALLS_S calls{mem_check, mem_send, mem_recv, mem_room};
    transfer_set_data_calls(&calls);
    transfer_set_media_time_hooks(mem_sleep, nullptr);
    // Replies on channel 0 are recorded too.
    TRANSFER_ENGINE_OPS_S ops = *transfer_engine_ops();
    ops.send_data = mem_send;
    transfer_set_engine_ops(&ops);
}

// Undoes each hook the constructor set, then clears the current pointer.
MemEngine::~MemEngine()
{
    transfer_set_data_calls(nullptr);
    transfer_set_media_time_hooks(nullptr, nullptr);
    transfer_set_engine_ops(nullptr);
    s_current = nullptr;
}

MemEngine* MemEngine::current()
{
    return s_current;
}

void MemEngine::queue_depths(std::deque<uint32_t> depths)
{
    std::lock_guard<std::mutex> lock(mu_);
    depths_ = std::move(depths);
}

void MemEngine::check_result(int rc)
{
    std::lock_guard<std::mutex> lock(mu_);
    check_rc_ = rc;
}

void MemEngine::script_sends(std::deque<int> takes)
{
    std::lock_guard<std::mutex> lock(mu_);
    takes_ = std::move(takes);
}

void MemEngine::room(int channel, int records)
{
    std::lock_guard<std::mutex> lock(mu_);
    room_[channel] = records;
}

void MemEngine::add_room(int channel, int records)
{
    std::lock_guard<std::mutex> lock(mu_);
    room_[channel] += records;
}

int MemEngine::send_room(int channel)
{
    std::lock_guard<std::mutex> lock(mu_);
    // A channel outside 0 to 3, or one whose room is negative, reports 1000 records of room.
    return channel >= 0 && channel < 4 && room_[channel] >= 0 ? room_[channel] : 1000;
}

void MemEngine::on_sleep(std::function<void(unsigned)> fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    on_sleep_ = std::move(fn);
}

std::vector<MemEngine::Bytes> MemEngine::records(int channel)
{
    std::lock_guard<std::mutex> lock(mu_);
    return writes_[channel];
}

void MemEngine::clear_records()
{
    std::lock_guard<std::mutex> lock(mu_);
    for (std::vector<Bytes>& w : writes_) {
        w.clear();
    }
}

std::vector<unsigned> MemEngine::sleeps()
{
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
}

// A scripted error wins over any depth. Depths are used front to back, but the last one is kept
// and repeats. Example: {5, 0} reports 5, then 0 on every later check.
int MemEngine::check(int, uint32_t* send_used)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (check_rc_ != 0) {
        return check_rc_;
    }
    uint32_t depth = 0;
    if (!depths_.empty()) {
        depth = depths_.front();
        if (depths_.size() > 1) {
            depths_.pop_front();
        }
    }
    *send_used = depth;
    return 0;
}

// on_send_ runs before the lock is taken, so a slow-link hook that sleeps blocks neither records()
// nor other senders; it is read without the lock, so it is set before senders start.
int MemEngine::send(int channel, const void* buf, int len)
{
    if (on_send_) {
        on_send_(channel);
    }
    std::lock_guard<std::mutex> lock(mu_);
    int take = kWhole;
    if (!takes_.empty()) {
        take = takes_.front();
        takes_.pop_front();
    }
    // A negative take is returned as the send's result; nothing is recorded or counted against
    // room.
    if (take != kWhole && take < 0) {
        return take;
    }
    // A take above len is clipped to len. Example: take 10 of a 30-byte send records and returns
    // 10.
    const int n = take == kWhole || take > len ? len : take;
    const auto* p = static_cast<const uint8_t*>(buf);
    if (channel >= 0 && channel < 4) {
        writes_[channel].emplace_back(p, p + n);
        // Room counts down only while positive, so 0 stays full and negative stays unlimited.
        if (room_[channel] > 0) {
            --room_[channel];
        }
    }
    return n;
}

void MemEngine::feed(Bytes chunk)
{
    std::lock_guard<std::mutex> lock(mu_);
    input_.emplace_back(0, std::move(chunk));
}

void MemEngine::feed_result(int rc)
{
    std::lock_guard<std::mutex> lock(mu_);
    input_.emplace_back(rc, Bytes{});
}

void MemEngine::set_clock(uint32_t now_ms)
{
    // The now hook is installed only here; until the first set_clock it is left null.
    now_ms_ = now_ms;
    transfer_set_media_time_hooks(mem_sleep, mem_now);
}

int MemEngine::recv(int channel, void* buf, int* len)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Only channel 2 has input; other channels and an empty queue fall through to the time-out
        // result.
        if (channel == 2 && !input_.empty()) {
            auto& front = input_.front();
            if (front.first != 0) {
                const int rc = front.first;
                input_.pop_front();
                *len = 0;
                return rc;
            }
            // A chunk is handed out in pieces of at most *len bytes and popped once drained; a
            // queued result is returned once, with *len set to 0.
            const size_t n = std::min<size_t>(static_cast<size_t>(*len), front.second.size());
            std::memcpy(buf, front.second.data(), n);
            front.second.erase(front.second.begin(), front.second.begin() + static_cast<long>(n));
            if (front.second.empty()) {
                input_.pop_front();
            }
            *len = static_cast<int>(n);
            return 0;
        }
    }
    // As the engine's read time-out, only shorter.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *len = 0;
    return -3;
}

void MemEngine::sleep(unsigned ms)
{
    // The hook is copied under the lock and called outside it, so it may call back into the
    // engine.
    std::function<void(unsigned)> fn;
    {
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.push_back(ms);
        fn = on_sleep_;
    }
    if (fn) {
        fn(ms);
    }
    // Idle loops of the threads under test must not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace transfertest
