// links: app
// The controller loop's cost and pace on a pseudo-terminal with a quiet line:
// CPU time of the serial and tick threads over 10 s against a bare thread that
// sleeps 10 ms in a loop, measured in the same run; and the latency of an order
// from SendOrderToQueue to the frame's last byte at the pty master (p50, p99),
// whose floor is one 10 ms wait of the loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/controller/app_state.h"
#include "app/controller/controller_loop.h"
#include "app/controller/order_queue.h"
#include "app/serial/serial_link.h"
#include "capture/capture_hooks.h"
#include "common/temp_dir.h"

HI_S32 RAVU_APP_Put_Frame(HI_S32 /*channel*/, MEDIA_FRAME_S* /*frame*/)
{
    return 0;
}

HI_VOID SendBlackScreen(HI_S32 /*channel*/) {}

namespace
{

double CpuMs()
{
    struct rusage ru {
    };
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// A device root with "/dev/ttyAMA1" linked to a fresh pty; the master stays here.
struct PtyLine {
    ravu_test::TempDir root{"bench-ctrl"};
    int master = -1;
    int slave = -1;
    PtyLine()
    {
        setenv("DEVICE_ROOT", root.path().c_str(), 1);
        std::filesystem::create_directories(root.path() + "/dev");
        char name[128];
        openpty(&master, &slave, name, nullptr, nullptr);
        std::filesystem::create_symlink(name, root.path() + "/dev/ttyAMA1");
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~PtyLine()
    {
        close(master);
        close(slave);
        unsetenv("DEVICE_ROOT");
    }
    // Waits for n bytes from the device; false at the deadline.
    bool Read(size_t n, int timeout_ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        unsigned char buf[64];
        while (n > 0) {
            struct pollfd p {
                master, POLLIN, 0
            };
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            const ssize_t got = read(master, buf, std::min(n, sizeof(buf)));
            if (got > 0) {
                n -= static_cast<size_t>(got);
            }
        }
        return true;
    }
};

void StartLoop(PtyLine& line)
{
    RAVU_APP_State_Reset();
    TalkInit();
    ControllerLoopStart();
    line.Read(12, 5000); // order 14
}

void StopLoop()
{
    ControllerLoopStop();
    TalkClose();
    OrderQueueRemove();
}

void BM_IdleCpu(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    double loop_ms = 0;
    double base_ms = 0;
    for (auto _ : state) {
        PtyLine line;
        StartLoop(line);
        double t0 = CpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        loop_ms = CpuMs() - t0;
        StopLoop();

        std::atomic<bool> stop{false};
        std::thread bare([&stop] {
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        t0 = CpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        base_ms = CpuMs() - t0;
        stop = true;
        bare.join();
    }
    state.counters["loop_cpu_ms"] = loop_ms;
    state.counters["bare_sleeper_cpu_ms"] = base_ms;
    state.counters["ratio"] = base_ms > 0 ? loop_ms / base_ms : 0;
}
BENCHMARK(BM_IdleCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OrderLatency(benchmark::State& state)
{
    const int samples = static_cast<int>(state.range(0));
    std::vector<double> ms;
    for (auto _ : state) {
        PtyLine line;
        StartLoop(line);
        for (int i = 0; i < samples; ++i) {
            // Past the 30 ms turn-around of the last frame, at a varying phase of the loop's wait.
            std::this_thread::sleep_for(std::chrono::microseconds(40000 + (i * 1370) % 10000));
            const auto t0 = std::chrono::steady_clock::now();
            SendOrderToQueue(6, static_cast<BYTE_T>(i % 2), 0, 0);
            if (!line.Read(12, 2000)) {
                state.SkipWithError("an order did not arrive");
                break;
            }
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        StopLoop();
    }
    if (ms.empty()) {
        return;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["floor_ms"] = 10;
}
BENCHMARK(BM_OrderLatency)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
