// links: capture base platform
// Frames per second through the "GetVencStream" thread over an unpaced emulator,
// against a plain memcpy of the same frames, and the hand-off latency (release by
// the encoder to the application's hook) at the real 25 fps pace.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_hooks.h"
#include "capture/sample_comm.h"
#include "capture/video_path.h"
#include "common/temp_dir.h"
#include "platform/media/h264_au.h"
#include "platform/media/mpi_emu.h"

namespace
{

// Its values are subtracted from mpi_emu_last_release_us readings in the frame hook.
uint64_t SteadyUs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The hook's one destination, shared by all benchmarks: mu guards everything except
// measure_latency, which the hook reads before locking. cv is signalled on every frame.
struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> ring = std::vector<uint8_t>(4 << 20);
    size_t pos = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    std::atomic<bool> measure_latency{false};
    std::vector<double> latency_ms;
};

// A function-local static, so the hook and the benchmarks use one Sink, built on first use.
Sink& S()
{
    static Sink s;
    return s;
}

// Reuses existing fixtures when 640x360.h264 is present. If the script fails it only prints and
// still returns the directory, so later loads find no files.
std::string FixtureDir()
{
    // The tree comes from the build: __FILE__ is relative under a compiler
    // cache that rewrites paths.
    const std::string src = RAVU_SOURCE_DIR;
    const std::string dir = std::filesystem::temp_directory_path().string() + "/ravu-bench-fixtures";
    if (!std::filesystem::exists(dir + "/640x360.h264")) {
        const std::string cmd = "sh " + src + "/tools/media_fixtures/make_media_fixtures.sh " + dir;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "cannot make the stream files\n");
        }
    }
    return dir;
}

// interval_us 0 runs the emulator unpaced; 40000 µs is 40 ms a frame, the 25 fps pace. The
// emulator is reset and given its files before the system and video are started.
void StartPath(HI_U32 interval_us)
{
    // Removed when the program ends.
    static const ravu_test::TempDir root("/tmp/ravu-bench-");
    // The root is static, so every StartPath uses the same directory.
    setenv("DEVICE_ROOT", root.path().c_str(), 1);
    mpi_emu_reset();
    mpi_emu_set_call_log(false);
    mpi_emu_set_frame_interval_us(interval_us);
    const std::string fx = FixtureDir();
    mpi_emu_set_h264_file(1280, 720, fx + "/1280x720.h264");
    mpi_emu_set_h264_file(640, 360, fx + "/640x360.h264");
    mpi_emu_set_jpeg_file(1280, 720, fx + "/1280x720.jpg");
    VB_CONFIG_S cfg;
    SAMPLE_COMM_SYS_GetVideoVbConfig(&cfg);
    SAMPLE_COMM_SYS_Init(&cfg);
    SAMPLE_COMM_VENC_SetOneStreamBuffer();
    SAMPLE_COMM_VIDEO_Start(1920, 1080, 25);
}

// Tears down in the reverse order of StartPath and resets the emulator so the next start begins
// clean.
void StopPath()
{
    SAMPLE_COMM_VIDEO_Stop();
    SAMPLE_COMM_SYS_Exit();
    mpi_emu_reset();
}

} // namespace

// Called once per frame from the stream thread. The release time is read only for channel 0 while
// latency is being measured, and before locking, so lock contention counts toward latency.
HI_S32 RAVU_APP_Put_Frame(HI_S32 channel, MEDIA_FRAME_S* frame)
{
    Sink& s = S();
    uint64_t released = 0;
    if (s.measure_latency && channel == 0) {
        released = mpi_emu_last_release_us(0);
    }
    std::lock_guard<std::mutex> lk(s.mu);
    // The ring buffer's copy.
    if (s.pos + frame->size > s.ring.size()) {
        s.pos = 0;
    }
    std::memcpy(s.ring.data() + s.pos, frame->p_buf, std::min<size_t>(frame->size, s.ring.size()));
    s.pos += frame->size;
    ++s.frames;
    s.bytes += frame->size;
    // A zero release time means this frame is not sampled.
    if (released != 0) {
        s.latency_ms.push_back((SteadyUs() - released) / 1000.0);
    }
    // Wakes every benchmark waiting for a frame count or sample count.
    s.cv.notify_all();
    return 0;
}

// Application-side hooks the capture path calls, stubbed: nothing is shown on black screen or OSD,
// and video is reported as enabled.
HI_VOID SendBlackScreen(HI_S32) {}
HI_U16 RAVU_APP_Get_DoorOpenWaitTimer(HI_VOID)
{
    return 0xFFFF;
}
HI_U8 RAVU_APP_Get_VideoEnable(HI_VOID)
{
    return 1;
}
HI_VOID RAVU_APP_Video_Hide_Osd(HI_VOID) {}
// The bench takes every frame: the capture never rests.
HI_BOOL RAVU_APP_Frames_Wanted(HI_VOID)
{
    return HI_TRUE;
}

static void BM_StreamThreadUnpaced(benchmark::State& state)
{
    StartPath(0);
    Sink& s = S();
    // Counts are snapshotted after StartPath, so items and bytes cover only frames delivered
    // during the timed loop.
    uint64_t start_frames, start_bytes;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        start_frames = s.frames;
        start_bytes = s.bytes;
    }
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(s.mu);
        // The target is read under the lock, so each iteration waits for exactly one frame more
        // than it saw.
        const uint64_t want = s.frames + 1;
        s.cv.wait(lk, [&] { return s.frames >= want; });
    }
    {
        std::lock_guard<std::mutex> lk(s.mu);
        state.SetItemsProcessed(static_cast<int64_t>(s.frames - start_frames));
        state.SetBytesProcessed(static_cast<int64_t>(s.bytes - start_bytes));
    }
    StopPath();
}
BENCHMARK(BM_StreamThreadUnpaced)->UseRealTime();

// The copy alone: the same access units, memcpy'd into the same ring.
static void BM_MemcpyLimit(benchmark::State& state)
{
    // Iterations alternate between the two streams: even i takes main and odd i takes sub, and i/2
    // walks each stream's units (i=0 main unit 0, i=1 sub unit 0, i=2 main unit 1).
    auto main = load_stream_fixture(FixtureDir() + "/1280x720.h264", false);
    auto sub = load_stream_fixture(FixtureDir() + "/640x360.h264", false);
    if (main == nullptr || sub == nullptr) {
        state.SkipWithError("no stream files");
        return;
    }
    std::vector<uint8_t> ring(4 << 20);
    size_t pos = 0, i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const StreamFixture& fx = (i & 1) ? *sub : *main;
        const AccessUnit& au = fx.aus[(i / 2) % fx.aus.size()];
        if (pos + au.len > ring.size()) {
            pos = 0;
        }
        std::memcpy(ring.data() + pos, fx.bytes.data() + au.offset, au.len);
        // Keeps the copy from being dropped as unused.
        benchmark::DoNotOptimize(ring.data());
        pos += au.len;
        bytes += static_cast<int64_t>(au.len);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MemcpyLimit);

// 250 main-stream frames at 25 fps (10 s): release-to-hook latency percentiles.
static void BM_HandOffLatencyPaced(benchmark::State& state)
{
    Sink& s = S();
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lk(s.mu);
            s.latency_ms.clear();
            // Enabled before StartPath, so the first frames are sampled too.
            s.measure_latency = true;
        }
        StartPath(40000);
        {
            std::unique_lock<std::mutex> lk(s.mu);
            // 250 samples at 40 ms each take about 10 s. The flag is cleared under the lock so no
            // sample lands during the readout.
            s.cv.wait(lk, [&] { return s.latency_ms.size() >= 250; });
            s.measure_latency = false;
        }
        StopPath();
    }
    std::vector<double> v;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        v = s.latency_ms;
    }
    std::sort(v.begin(), v.end());
    // With 250 samples, the indices are 125 for p50 and 247 for p99.
    state.counters["p50_ms"] = v[v.size() / 2];
    state.counters["p99_ms"] = v[v.size() * 99 / 100];
    state.counters["max_ms"] = v.back();
}
BENCHMARK(BM_HandOffLatencyPaced)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Stopping the stream thread with frames waiting (a burst of 4 on the main
// channel, at the real pace): the join waits one 200 ms select at most plus
// the frames in hand. Goal: under 1 s each.
static void BM_StopWithFramesWaiting(benchmark::State& state)
{
    Sink& s = S();
    double worst_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        StartPath(40000);
        {
            std::unique_lock<std::mutex> lk(s.mu);
            // Waiting for three frames ensures the stream thread is running before the burst is
            // queued.
            const uint64_t want = s.frames + 3;
            s.cv.wait(lk, [&] { return s.frames >= want; });
        }
        mpi_emu_burst(0, 4);
        const auto t0 = std::chrono::steady_clock::now();
        // Only SAMPLE_COMM_VENC_StopGetStream is timed by the framework; worst_ms keeps the
        // largest of the five stops by its own clock.
        state.ResumeTiming();
        SAMPLE_COMM_VENC_StopGetStream();
        state.PauseTiming();
        worst_ms = std::max(
            worst_ms,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // The rest of the path is torn down untimed, after the stream thread has already stopped.
        StopPath();
        state.ResumeTiming();
    }
    state.counters["max_ms"] = worst_ms;
}
BENCHMARK(BM_StopWithFramesWaiting)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
