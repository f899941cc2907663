// The engine loop's part for the browser-session service under a fake
// engine: a thread that makes the service's pass when woken (the ops' wake)
// and, while the pass reports sessions, at the loop's media rhythm.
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
    WebrtcPassDriver()
    {
        s_current = this;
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
        s_current = nullptr;
    }
    WebrtcPassDriver(const WebrtcPassDriver&) = delete;
    WebrtcPassDriver& operator=(const WebrtcPassDriver&) = delete;

    // For WEBRTC_ENGINE_OPS_S::wake.
    static void wake()
    {
        if (WebrtcPassDriver* d = s_current) {
            {
                std::lock_guard<std::mutex> lock(d->m_);
                d->woken_ = true;
            }
            d->cv_.notify_all();
        }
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
                live_ = ravu_ipc_webrtc_pass();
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
