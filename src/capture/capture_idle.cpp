/*
 * Kicks are counted under one mutex: Kick bumps the count and wakes every waiter, and Wait returns
 * once the count differs from the caller's last seen value.
 */
#include "capture/capture_idle.h"

#include <condition_variable>
#include <mutex>

namespace capture_idle
{

namespace
{

struct IdleCtl {
    std::mutex lock;
    std::condition_variable kicked;
    uint64_t kicks = 0;
};

IdleCtl& Ctl()
{
    static IdleCtl s_idle;
    return s_idle;
}

} // namespace

void Wait(uint64_t& seen)
{
    IdleCtl& c = Ctl();
    std::unique_lock<std::mutex> lk(c.lock);
    // A kick made before this call still ends it at once, because counts are compared rather than
    // waited for.
    c.kicked.wait(lk, [&] { return c.kicks != seen; });
    seen = c.kicks;
}

uint64_t Kicks()
{
    IdleCtl& c = Ctl();
    std::lock_guard<std::mutex> lk(c.lock);
    return c.kicks;
}

void Kick()
{
    IdleCtl& c = Ctl();
    {
        std::lock_guard<std::mutex> lk(c.lock);
        ++c.kicks;
    }
    c.kicked.notify_all();
}

} // namespace capture_idle
