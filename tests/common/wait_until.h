// Waiting on a condition with a deadline, for tests of threads, locks and peers.
#pragma once

#include <chrono>
#include <thread>

namespace ravu_test
{

// The stop for a hung run: a wait for something that should happen gives up
// only after this long, so a loaded machine never fails a healthy test.
inline constexpr std::chrono::seconds kHungRunLimit{60};

// Without a limit the wait is for a result and stops only a hung run; a test
// that proves something does NOT happen passes its own short window. Without
// a poll interval the checks start 1 ms apart and back off to 8 ms: a wake-up
// costs the host ~60 us, so a wait that lasts seconds stays cheap while one
// that ends at once still ends at once.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kHungRunLimit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(0))
{
    constexpr std::chrono::milliseconds kLongestPoll{8};
    const bool back_off = poll.count() == 0;
    auto step = back_off ? std::chrono::milliseconds(1) : poll;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
        if (back_off && step < kLongestPoll) {
            step *= 2;
        }
    }
    return true;
}

} // namespace ravu_test
