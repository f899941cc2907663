// links: base platform
// The shared module "cmmod": post-to-handler latency and messages per second.
#include "base/queue/cmmod.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// State shared between the handler and the benchmark thread, all guarded by m. handled is a
// running total that wait_handled compares against.
struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> latency_us;
    int64_t handled = 0;
};
Sink g_sink;

void on_stamped(MESSAGE* msg)
{
    // Reads the stamp that the poster put in the message data, then records the elapsed time since
    // it.
    const auto posted = *static_cast<Clock::time_point*>(msg->pMsgData);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - posted).count();
    std::lock_guard<std::mutex> lock(g_sink.m);
    g_sink.latency_us.push_back(us);
    ++g_sink.handled;
    g_sink.cv.notify_all();
}

void on_count(MESSAGE*)
{
    std::lock_guard<std::mutex> lock(g_sink.m);
    ++g_sink.handled;
    g_sink.cv.notify_all();
}

// Blocks until the running total reaches n, so callers pass cumulative counts.
void wait_handled(int64_t n)
{
    std::unique_lock<std::mutex> lock(g_sink.m);
    g_sink.cv.wait(lock, [n] { return g_sink.handled >= n; });
}

// Initialises the module, takes a free id and registers cb on it. The results of these calls are
// not checked.
MSG_ID take_id(MSG_CALLBACK cb)
{
    cmmod_init();
    MSG_ID id = 0;
    cmmod_get_free_msgid(&id);
    cmmod_reg_msgcb(id, cb);
    return id;
}

// Takes the vector by value, so sorting leaves the sink's order alone. The index is p*(size-1)
// truncated: 100 samples at 0.99 give index 98. An empty vector gives 0.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One message at a time: the time from the post to the handler's first line.
void BM_CmmodPostToHandler(benchmark::State& state)
{
    const MSG_ID id = take_id(on_stamped);
    g_sink.latency_us.clear();
    g_sink.handled = 0;
    Clock::time_point posted;
    int64_t n = 0;
    for (auto _ : state) {
        posted = Clock::now();
        cmmod_post_msg(id, &posted, sizeof(posted));
        // Waiting for every message keeps exactly one in flight, so the samples are pure latency.
        wait_handled(++n);
    }
    state.counters["p50_us"] = percentile(g_sink.latency_us, 0.50);
    state.counters["p99_us"] = percentile(g_sink.latency_us, 0.99);
    cmmod_unreg_msgcb(id);
}
BENCHMARK(BM_CmmodPostToHandler)->UseRealTime();

// Bursts of 1,000 tail posts, handled back to back.
void BM_CmmodThroughput(benchmark::State& state)
{
    const MSG_ID id = take_id(on_count);
    g_sink.handled = 0;
    constexpr int kBurst = 1000;
    int64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            // Posts carry no data, so on_count needs nothing from the message.
            cmmod_post_msg(id, nullptr, 0);
        }
        n += kBurst;
        wait_handled(n);
    }
    // n is the total number of messages across all bursts.
    state.SetItemsProcessed(n);
    cmmod_unreg_msgcb(id);
}
BENCHMARK(BM_CmmodThroughput)->UseRealTime();

} // namespace
