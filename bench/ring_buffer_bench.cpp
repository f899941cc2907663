// links: media base platform
// The ring buffer's costs: append against plain memcpy of the same bytes,
// a reader's get-plus-copy while 15 readers are active, and the CPU that 15
// idle polling readers take.
#include "media/ring/ring_buffer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

constexpr int kMain = E_CHANNEL_VIDEO_MAIN;
constexpr uint32_t kPool = 1310720; // 1024 kbit/s, 10 s

void init_main()
{
    ravu_ipc_ring_buffer_uninit();
    ravu_ipc_ring_buffer_init(kMain, 1024, 25, 10, nullptr);
}

void BM_Append(benchmark::State& state)
{
    init_main();
    const std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x5A);
    uint64_t n = 0;
    for (auto _ : state) {
        const MEDIA_FRAME_TYPE_E t = (n++ % 25 == 0) ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
        benchmark::DoNotOptimize(
            ravu_ipc_ring_buffer_append_data(kMain, frame.data(), static_cast<UINT_T>(frame.size()), t, n));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    ravu_ipc_ring_buffer_uninit();
}

// The limit: the same bytes copied into a pool of the same size, same wrap rule.
void BM_Memcpy(benchmark::State& state)
{
    std::vector<uint8_t> pool(kPool);
    const std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x5A);
    size_t tail = 0;
    for (auto _ : state) {
        if (tail + frame.size() >= pool.size()) {
            tail = 0;
        }
        std::memcpy(pool.data() + tail, frame.data(), frame.size());
        benchmark::ClobberMemory();
        tail += frame.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Append)->Arg(2048)->Arg(8192)->Arg(32768)->Arg(65536)->Arg(131072)->Arg(196608);
BENCHMARK(BM_Memcpy)->Arg(2048)->Arg(8192)->Arg(32768)->Arg(65536)->Arg(131072)->Arg(196608);

// Readers as the consumers run them: read, copy, and poll every 10 ms when
// nothing is new. A negative slot only sleeps (the cost of the polling itself).
void polling_reader(int slot, const std::atomic<bool>& stop, size_t maxFrame)
{
    std::vector<uint8_t> buf(maxFrame);
    while (!stop.load(std::memory_order_relaxed)) {
        const Ring_Buffer_Node_S* n =
            slot < 0 ? nullptr : ravu_ipc_ring_buffer_get_video_frame(kMain, slot, 0);
        if (n == nullptr) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        ravu_ipc_ring_buffer_copy_frame(n, buf.data(), static_cast<UINT_T>(buf.size()));
    }
}

// Get-plus-copy of one frame by one reader while 14 others read the same
// channel and the writer appends frames of range(0) bytes every 2 ms.
void BM_ReaderGetCopy15Readers(benchmark::State& state)
{
    init_main();
    const size_t maxFrame = static_cast<size_t>(ravu_ipc_ring_buffer_get_max_frame_size());
    std::atomic<bool> stop{false};
    std::thread writer([&stop, &state] {
        const std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x33);
        for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            ravu_ipc_ring_buffer_append_data(kMain, frame.data(), static_cast<UINT_T>(frame.size()),
                                             n % 25 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, n);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<std::thread> others;
    for (int slot = 1; slot < 15; ++slot) {
        others.emplace_back(polling_reader, slot, std::cref(stop), maxFrame);
    }
    std::vector<uint8_t> buf(maxFrame);
    for (auto _ : state) {
        for (;;) {
            const auto t0 = std::chrono::steady_clock::now();
            const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(kMain, 0, 0);
            if (n != nullptr) {
                benchmark::DoNotOptimize(
                    ravu_ipc_ring_buffer_copy_frame(n, buf.data(), static_cast<UINT_T>(buf.size())));
                state.SetIterationTime(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                break;
            }
            std::this_thread::sleep_for(200us);
        }
    }
    stop = true;
    writer.join();
    // A reader that fell behind waits for the next I-frame, which the stopped
    // writer never appends: only the ring's stop ends that wait.
    ravu_ipc_ring_buffer_stop();
    for (auto& t : others) {
        t.join();
    }
    ravu_ipc_ring_buffer_uninit();
}

BENCHMARK(BM_ReaderGetCopy15Readers)->Arg(16384)->Arg(131072)->UseManualTime()->Iterations(2000);

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 15 readers polling a channel with nothing new: CPU used, as a percentage of
// one core; with range(0) 0 the threads only sleep and wake (the baseline).
void BM_IdleCpu15PollingReaders(benchmark::State& state)
{
    init_main();
    const uint8_t frame[256] = {};
    ravu_ipc_ring_buffer_append_data(kMain, frame, sizeof frame, E_VIDEO_I_FRAME, 0);
    const size_t maxFrame = static_cast<size_t>(ravu_ipc_ring_buffer_get_max_frame_size());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int slot = 0; slot < 15; ++slot) {
        readers.emplace_back(polling_reader, state.range(0) != 0 ? slot : -1, std::cref(stop), maxFrame);
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        cpu += process_cpu_seconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    stop = true;
    ravu_ipc_ring_buffer_stop();
    for (auto& t : readers) {
        t.join();
    }
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    ravu_ipc_ring_buffer_uninit();
}

BENCHMARK(BM_IdleCpu15PollingReaders)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
