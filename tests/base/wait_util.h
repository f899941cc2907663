// Test helpers: record events from other threads and wait for them with a
// deadline; hold a callback at a gate until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "common/wait_until.h"

template <typename T> class EventLog
{
public:
    void push(const T& event)
    {
        std::lock_guard<std::mutex> lock(m_);
        events_.push_back(event);
        cv_.notify_all();
    }
    // True when at least n events arrived before the deadline.
    bool wait_count(size_t n, std::chrono::milliseconds timeout = ravu_test::kHungRunLimit)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }
    std::vector<T> snapshot()
    {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(m_);
        return events_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<T> events_;
};

class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};
