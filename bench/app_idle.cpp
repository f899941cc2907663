// links: app
// Idle cost of the device services in LED state 1: CPU time of the LED thread
// and the network thread over 10 s, against a bare thread that sleeps 500 ms
// in a loop, measured in the same run. Goal: at most twice the bare thread.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/controller/app_state.h"
#include "app/net/net_service.h"
#include "app/system/peripheral.h"
#include "capture/capture_hooks.h"

HI_S32 RAVU_APP_Put_Frame(HI_S32 /*channel*/, MEDIA_FRAME_S* /*frame*/)
{
    return 0;
}

HI_VOID SendBlackScreen(HI_S32 /*channel*/) {}

namespace
{

constexpr auto kWindow = std::chrono::seconds(10);

double CpuMs()
{
    struct rusage ru {
    };
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

INT_T link_down(VOID_T)
{
    return 0;
}

void BM_AppIdle(benchmark::State& state)
{
    for (auto _ : state) {
        // The bare sleeper first.
        std::atomic<bool> stop{false};
        double t0 = CpuMs();
        std::thread bare([&stop] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        std::this_thread::sleep_for(kWindow);
        stop = true;
        bare.join();
        const double bare_ms = CpuMs() - t0;

        RAVU_APP_State_Reset();
        RAVU_APP_State()->LedStatus = 1;
        RAVU_APP_State()->ConnectType = 0;
        const NET_SEAMS_S seams = {nullptr, link_down};
        NetSetSeams(&seams);
        t0 = CpuMs();
        PeripheralThreadStart();
        NetStatusDetStart();
        std::this_thread::sleep_for(kWindow);
        PeripheralThreadStop();
        NetStatusDetStop();
        const double services_ms = CpuMs() - t0;
        NetServiceReset();

        state.counters["bare_cpu_ms"] = bare_ms;
        state.counters["services_cpu_ms"] = services_ms;
        state.counters["ratio"] = bare_ms > 0 ? services_ms / bare_ms : 0;
    }
}
BENCHMARK(BM_AppIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
