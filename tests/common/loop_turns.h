// Counting the turns of a service thread's loop through its counter seam: a
// thread that sleeps until it has work takes only a turn or two in a window
// where a fixed pause would take ten or more.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace ravu_test
{

// The most turns an idle loop may take in one counting window: the wait it
// was in when the window opened, and one spare.
inline constexpr uint64_t kIdleTurnsPerWindow = 2;

// The turns `turns()` counts over one second of wall time.
template <typename Counter> uint64_t turns_in_a_second(Counter turns)
{
    const uint64_t before = turns();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the window the turns are counted in
    return turns() - before;
}

} // namespace ravu_test
