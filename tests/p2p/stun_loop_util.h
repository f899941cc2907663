// A libuv loop for tests, run until a condition holds or a deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <uv.h>

namespace stuntest
{

class TestLoop
{
public:
    TestLoop() { uv_loop_init(&loop_); }
    ~TestLoop()
    {
        // Let closing handles finish so ASan sees every release.
        uv_walk(
            &loop_,
            [](uv_handle_t* h, void*) {
                if (uv_is_closing(h) == 0) {
                    uv_close(h, nullptr);
                }
            },
            nullptr);
        uv_run(&loop_, UV_RUN_DEFAULT);
        uv_loop_close(&loop_);
    }
    TestLoop(const TestLoop&) = delete;
    TestLoop& operator=(const TestLoop&) = delete;
    uv_loop_t* get() { return &loop_; }

    // Runs the loop until done() or the timeout; returns done().
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        uv_timer_t tick;
        uv_timer_init(&loop_, &tick);
        uv_timer_start(
            &tick, [](uv_timer_t*) {}, 5, 5); // wakes the loop to look at done()
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            uv_run(&loop_, UV_RUN_ONCE);
        }
        uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
        uv_run(&loop_, UV_RUN_NOWAIT);
        return done();
    }
    // Runs until nothing is left to do (every handle closed, every request done).
    void drain() { uv_run(&loop_, UV_RUN_DEFAULT); }

private:
    uv_loop_t loop_{};
};

} // namespace stuntest
