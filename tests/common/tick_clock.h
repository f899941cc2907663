// Moves the system tick for a test and lets the system timer see it. The
// dispatcher sleeps on the real clock until its earliest due time, so a tick
// moved past that time wakes nothing by itself: a one-shot timer started at
// once, the product's own wake of that wait, makes it look at every due time
// again under the moved tick.
#pragma once

#include "base/timer/sys_timer.h"
#include "platform/mono_clock.h"

#include <cstdint>

namespace ravu_test
{

inline void move_tick_by(int64_t ms)
{
    plat_tick_set_offset(plat_tick_get_offset() + ms);
    TIMER_ID nudge = 0;
    if (sys_add_timer([](TIMER_ID, void*) {}, nullptr, &nudge) == OPRT_OK) {
        sys_start_timer(nudge, 0, TIMER_ONCE);
        sys_delete_timer(nudge);
    }
}

} // namespace ravu_test
