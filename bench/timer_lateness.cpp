// links: base platform
// Lateness of system-timer one-shots against their due time: 1,000 runs with 50
// timers armed at any moment. The floor is the 10 ms dispatch tick.
#include "base/timer/sys_timer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Each of the kArmed slots re-arms itself from its own callback, so up to 50 one-shots stay
// pending until the shared arming count reaches kRuns.
constexpr int kArmed = 50;
constexpr int kRuns = 1000;

// Shared by every slot of one run: m guards started and ms, started counts armings across all
// slots, and ms gets one lateness per firing.
struct Lateness {
    std::mutex m;
    std::condition_variable done;
    std::vector<double> ms;
    int started = 0;
};

struct Slot {
    Lateness* out;
    TIMER_ID id;
    Clock::time_point due;
};

// Cycles through delays of 20 to 99 ms: n=0 gives 20, n=1 gives 57, n=2 gives 20+74=94, n=3 gives
// 20+(111%80)=51.
TIME_MS delay_for(int n)
{
    return static_cast<TIME_MS>(20 + (n * 37) % 80);
}

// Returns false once kRuns armings have happened. due is written before the timer starts, so the
// callback reads this arming's due time and not the previous one.
bool arm(Slot& s)
{
    std::lock_guard<std::mutex> lock(s.out->m);
    if (s.out->started == kRuns) {
        return false;
    }
    const TIME_MS delay = delay_for(s.out->started++);
    s.due = Clock::now() + std::chrono::milliseconds(delay);
    sys_start_timer(s.id, delay, TIMER_ONCE);
    return true;
}

void on_timer(TIMER_ID, void* arg)
{
    auto* s = static_cast<Slot*>(arg);
    // Lateness is taken before locking, so time spent waiting for the mutex is not counted.
    const double late = std::chrono::duration<double, std::milli>(Clock::now() - s->due).count();
    {
        std::lock_guard<std::mutex> lock(s->out->m);
        s->out->ms.push_back(late);
        s->out->done.notify_all();
    }
    // Re-arming happens after the lock is released, because arm locks the same non-recursive
    // mutex.
    arm(*s);
}

// Takes a copy and sorts it, then picks index floor(p*(n-1)): with n=1000, p=0.99 gives 989 and
// p=1.0 gives 999, the maximum.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_TimerLateness(benchmark::State& state)
{
    system_timer_init();
    for (auto _ : state) {
        Lateness out;
        // The slots must outlive their timers, since each timer's argument is the slot's address;
        // the timers are deleted before the array leaves scope.
        std::array<Slot, kArmed> slots{};
        for (Slot& s : slots) {
            s.out = &out;
            sys_add_timer(on_timer, &s, &s.id);
        }
        for (Slot& s : slots) {
            arm(s);
        }
        std::unique_lock<std::mutex> lock(out.m);
        // arm stops at kRuns, so no firing comes after the last sample is counted.
        out.done.wait(lock, [&] { return out.ms.size() == static_cast<size_t>(kRuns); });
        lock.unlock();
        for (Slot& s : slots) {
            sys_delete_timer(s.id);
        }
        state.counters["p50_ms"] = percentile(out.ms, 0.50);
        state.counters["p99_ms"] = percentile(out.ms, 0.99);
        state.counters["max_ms"] = percentile(out.ms, 1.0);
    }
}
BENCHMARK(BM_TimerLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
