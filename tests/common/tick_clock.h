// Moves the system tick for a test and lets the system timer act on it. The
// timer thread sleeps on the real clock until its earliest due time, so a tick
// moved past that time ends no sleep by itself. A one-shot timer started at
// once, the product's own wake of that wait, makes the thread look at every
// due time again under the moved tick. That timer holds the highest id and the
// thread runs due timers lowest id first, so once it has run, every timer the
// moved tick made due has run too (its message, if it posts one, is queued).
#pragma once

#include "base/timer/sys_timer.h"
#include "common/wait_until.h"
#include "platform/mono_clock.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ravu_test
{

// Wakes the system timer and returns once it has run what is due now. Not
// from a timer callback (the thread would wait for itself); without a system
// timer it does nothing.
inline void wake_system_timer()
{
    struct Ran {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    } ran;
    TIMER_ID nudge = 0;
    const auto mark = [](TIMER_ID, void* arg) {
        auto* r = static_cast<Ran*>(arg);
        std::lock_guard<std::mutex> g(r->lock);
        r->done = true;
        r->cv.notify_all();
    };
    if (sys_add_timer(mark, &ran, &nudge) != OPRT_OK) {
        return;
    }
    if (sys_start_timer(nudge, 0, TIMER_ONCE) == OPRT_OK) {
        std::unique_lock<std::mutex> l(ran.lock);
        ran.cv.wait_for(l, kHungRunLimit, [&ran] { return ran.done; });
    }
    // Waits for a run under way: `ran` outlives it.
    sys_delete_timer(nudge);
}

// Moves the tick by `ms` (either way) and wakes the system timer under it.
inline void move_tick_by(int64_t ms)
{
    plat_tick_set_offset(plat_tick_get_offset() + ms);
    wake_system_timer();
}

// Holds the system tick (and the POSIX time read from it) still for a scope:
// a row on a time bound then reads exactly what the test moved it to, whatever
// the machine's load between its steps. The tick runs on from where it stood.
class StillTick
{
public:
    StillTick() { plat_tick_stand_still(); }
    ~StillTick() { plat_tick_run_on(); }
    StillTick(const StillTick&) = delete;
    StillTick& operator=(const StillTick&) = delete;
};

} // namespace ravu_test
