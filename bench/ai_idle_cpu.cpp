// links: media device device_core cloud base platform
// CPU the AI-detection worker spends while enabled and idle (status STOP, no
// motion), against a bare thread sleeping 100 ms in a loop: process CPU time
// per second of wall time, as the counter "cpu_us_per_s".
#include "../fuzz/wifi_hwl_stubs.h"
#include "media/notify/ai_detect_storage.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace
{

// Configuration seam for the worker: each call parses a fresh object into *result whose one "Ai"
// member names an upload URL on the test host.
OPERATE_RET config(cJSON** result)
{
    *result = cJSON_Parse("{\"Ai\":\"https://ai.storage.test/ai/detect\"}");
    return OPRT_OK;
}

OPERATE_RET ca(const CHAR_T*, UINT_T)
{
    return OPRT_OK;
}

// The post seam answers success with no JSON, so a post costs the worker nothing beyond the call.
OPERATE_RET post(const CHAR_T*, SYS_TICK_T, const CHAR_T*, const CHAR_T*, const CHAR_T*, const CHAR_T*,
                 const CHAR_T*, const BYTE_T*, UINT_T, cJSON** result)
{
    *result = nullptr;
    return OPRT_OK;
}

OPERATE_RET report(const CHAR_T*, cJSON**)
{
    return OPRT_OK;
}

// The snapshot seam yields an empty image: *size is set to 0 and the buffer is left untouched.
VOID_T snapshot(BYTE_T*, UINT_T* size)
{
    *size = 0;
}

OPERATE_RET notify(CHAR_T*, UINT_T, NOTIFICATION_CONTENT_TYPE_E, NOTIFICATION_NAME_E)
{
    return OPRT_OK;
}

TIME_T now()
{
    return static_cast<TIME_T>(std::time(nullptr));
}

// Built from whole seconds, so it moves in steps of 1000 ms; a time of 1700000000 s gives
// 1700000000000.
SYS_TICK_T now_ms()
{
    return static_cast<SYS_TICK_T>(now()) * 1000;
}

VOID_T sleep_ms(UINT_T ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// CPU time of every thread of the process, in microseconds; 2 s and 500000 ns give 2000500.
double process_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The benchmark thread sleeps 1 s per iteration, so what is counted is mostly other threads' CPU.
// The counter is the mean: 900 µs over 3 iterations gives 300.
void measure(benchmark::State& state)
{
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_us();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += process_cpu_us() - before;
    }
    state.counters["cpu_us_per_s"] = cpu / static_cast<double>(state.iterations());
}

void BM_AiDetectIdle(benchmark::State& state)
{
    // Positional initialiser: the order must match the fields of AI_DETECT_IO_S.
    const AI_DETECT_IO_S io = {config, ca, post, report, snapshot, notify, now, now_ms, sleep_ms};
    ai_detect_set_io(&io);
    IPC_MEDIA_INFO_S media{};
    // Only the enabled, idle worker is measured; failed init or any status other than STOP skips
    // the run.
    if (ai_detect_init_with_thread(&media) != OPRT_OK || ai_detect_status() != AI_DETECT_STOP) {
        state.SkipWithError("not enabled");
        return;
    }
    measure(state);
    // Stops the worker first, then clears the seams, so the next benchmark starts without them.
    ravu_ipc_ai_detect_storage_exit();
    ai_detect_set_io(nullptr);
}

void BM_BareSleeper(benchmark::State& state)
{
    std::atomic<bool> run{true};
    std::thread t([&] {
        while (run) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    measure(state);
    run = false;
    t.join();
}

} // namespace

// Three 1 s iterations each, timed in real time.
BENCHMARK(BM_AiDetectIdle)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSleeper)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
