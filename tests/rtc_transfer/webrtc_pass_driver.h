// The engine loop's part under a fake engine: a thread that makes a pass
// (the browser-session service's, or the on_pass given) when woken (the ops'
// wake, or poke) and, while the pass reports sessions, at the loop's media
// rhythm.
#pragma once

#include "rtc/engine/ravu_p2p_rtc.h"
#include "rtc/transfer/browser/webrtc_session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ravu_test
{

class WebrtcPassDriver
{
public:
    // current: the one the static wake reaches.
    explicit WebrtcPassDriver(int (*pass)(void) = ravu_ipc_webrtc_pass, bool current = true) : pass_fn_(pass)
    {
        if (current) {
            s_current = this;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~WebrtcPassDriver()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        WebrtcPassDriver* self = this;
        s_current.compare_exchange_strong(self, nullptr);
    }
    WebrtcPassDriver(const WebrtcPassDriver&) = delete;
    WebrtcPassDriver& operator=(const WebrtcPassDriver&) = delete;

    // For WEBRTC_ENGINE_OPS_S::wake.
    static void wake()
    {
        if (WebrtcPassDriver* d = s_current) {
            d->poke();
        }
    }
    // A pass at once.
    void poke()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            woken_ = true;
        }
        cv_.notify_all();
    }
    uint64_t passes() const { return passes_; }
    // No pass runs while the returned lock is held.
    std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(pass_); }
    // The last pass's count of slots in use.
    int live() const { return live_; }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_);
        while (!stop_) {
            woken_ = false;
            lock.unlock();
            {
                std::lock_guard<std::mutex> one(pass_);
                live_ = pass_fn_();
                ++passes_;
            }
            lock.lock();
            const auto woken = [this] { return stop_ || woken_; };
            if (live_ != 0) {
                cv_.wait_for(lock, std::chrono::milliseconds(RAVU_P2P_RTC_MEDIA_PASS_MS), woken);
            } else {
                cv_.wait(lock, woken);
            }
        }
    }

    static inline std::atomic<WebrtcPassDriver*> s_current{nullptr};
    int (*pass_fn_)(void);
    std::mutex m_;
    std::mutex pass_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool woken_ = false;
    std::atomic<uint64_t> passes_{0};
    std::atomic<int> live_{0};
    std::thread thread_;
};

} // namespace ravu_test
