// Frame hand-off: readers that have caught up wait for the next append to the
// channels they read instead of polling; a writer pays one atomic increment,
// and a lock and a notify only while someone waits for its channel: a reader
// of the sub stream and audio is not woken by every main-stream frame.
#include "media/ring/ring_buffer_internal.h"

#include <chrono>

using namespace ring;

namespace
{

uint32_t mark_of(const RingBufferCtl& c, UINT_T channelMask)
{
    uint32_t sum = 0;
    for (INT_T i = 0; i < kChannelNum; ++i) {
        if ((channelMask & (1U << i)) != 0) {
            sum += c.appends[static_cast<size_t>(i)]
                       .load(); // seq_cst: pairs with the writer's look at the waiters
        }
    }
    return sum;
}

// Counted under waitLock, before the last look: an append after that look
// sees the count and notifies under the same lock.
void count_waiter(RingBufferCtl& c, UINT_T channelMask, int d)
{
    for (INT_T i = 0; i < kChannelNum; ++i) {
        if ((channelMask & (1U << i)) != 0) {
            c.waiters[static_cast<size_t>(i)].fetch_add(d);
        }
    }
}

} // namespace

void ring::notify_append(INT_T channel)
{
    RingBufferCtl& c = ctl();
    c.appends[static_cast<size_t>(channel)].fetch_add(1);
    if (c.waiters[static_cast<size_t>(channel)].load() > 0) {
        // Taking the lock orders the append before a waiter's last look; the
        // notify comes after it is released, so the woken reader does not
        // block on it while the writer still holds it.
        {
            std::lock_guard<std::mutex> guard(c.waitLock);
        }
        c.appended.notify_all();
    }
}

UINT_T ravu_ipc_ring_buffer_append_mark(UINT_T channelMask)
{
    return mark_of(ctl(), channelMask);
}

VOID_T ravu_ipc_ring_buffer_wait_append(UINT_T channelMask, UINT_T mark, UINT_T timeoutMs,
                                        BOOL_T (*done)(VOID_T* ctx), VOID_T* ctx)
{
    RingBufferCtl& c = ctl();
    std::unique_lock<std::mutex> lock(c.waitLock);
    count_waiter(c, channelMask, 1);
    c.appended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return mark_of(c, channelMask) != mark || c.stopped.load(std::memory_order_acquire) ||
               (done != nullptr && done(ctx) != FALSE);
    });
    count_waiter(c, channelMask, -1);
}

VOID_T ravu_ipc_ring_buffer_wake_waiters(VOID_T)
{
    RingBufferCtl& c = ctl();
    {
        std::lock_guard<std::mutex> guard(c.waitLock);
    }
    c.appended.notify_all();
}
