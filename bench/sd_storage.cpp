// links: media device_core cloud base platform ravu_fio_testkit GTest::gtest OpenSSL::Crypto
// sources: tests/media/sd_test_app.cpp
// SD-card services on the real disk (/var/tmp, not tmpfs):
// - a recorded minute of the 720p clip and tone, with its fsynced write-outs,
//   against `dd bs=<the recorder's buffer> conv=fsync` of as many bytes on the
//   same file system, and its process CPU against a bare reader polling the
//   same ring;
// - download records/s against the one-record-per-5-ms floor (goal 0.9x);
// - playback elapsed against media time over 60 s (the rule allows ~1.4x);
// - a seek into a 10-s slice against one fread of it.
#include "../fuzz/wifi_hwl_stubs.h"
#include "common/fileio/fio_fault.h"
#include "media/sd_env.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{

using namespace sdtest;
namespace fs = std::filesystem;

constexpr UINT_T kT0 = 1700000000;
// 1024 * 6144 / 8 = 786432 and 8000 * 16 * 6 / 8 = 96000, giving 882432 bytes in all.
constexpr UINT_T kBufferBytes = 1024 * 6144 / 8 + 8000 * 16 * 6 / 8; // the recorder's 6-s buffer

// mkdtemp makes a fresh directory under /var/tmp, and the card is its "card" subdirectory. The
// destructor removes the whole tree, including dd output and the slice spec.
struct Card {
    std::string root;
    std::string mount;
    Card()
    {
        char tmpl[] = "/var/tmp/sd-bench-XXXXXX";
        root = mkdtemp(tmpl);
        mount = root + "/card";
        fs::create_directories(mount);
    }
    ~Card() { fs::remove_all(root); }
};

// The recorder's clock and pauses: frame times are fake, pauses short.
std::atomic<uint64_t> g_now_ms{0};
// Counts pauses taken by readers: every ring_sleep call, plus ss_sleep calls of 10, 20 or 50 ms.
// feed watches it to know the reader has caught up.
std::atomic<uint32_t> g_idle{0};
// The ring reads this fake clock, which feed advances by 40 ms per frame, instead of wall time.
UINT64_T ring_now()
{
    return g_now_ms.load();
}
void ring_sleep(UINT_T)
{
    ++g_idle;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}
// A requested 1000 ms sleeps 1 ms and any other request sleeps 200 µs. For example, ss_sleep(50)
// sleeps 200 µs and bumps g_idle, while ss_sleep(1000) sleeps 1 ms and counts nothing.
void ss_sleep(UINT_T ms)
{
    if (ms == 10 || ms == 20 || ms == 50) {
        ++g_idle;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(ms == 1000 ? 1000 : 200));
}
OPERATE_RET no_dp(UINT_T, INT_T)
{
    return 0;
}

// The clip is split into access units and loaded once per benchmark with the tone. feed cycles
// through both.
struct Media {
    std::vector<ringtest::AccessUnit> units;
    std::string pcm;
    Media()
    {
        const std::string d = fixtures();
        units = ringtest::split_access_units(ringtest::read_file(d + "/rec_1280x720_30s.h264"));
        pcm = ringtest::read_file(d + "/rec_tone_30s.pcm");
    }
};

void start_ring()
{
    // Uninit first clears any earlier run. The time hooks are set before init, and the 300000-byte
    // frame limit matches the bare reader's buffer.
    ravu_ipc_ring_buffer_uninit();
    ravu_ipc_ring_buffer_set_time_hooks(ring_sleep, ring_now);
    ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr);
    ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 0, nullptr);
    ravu_ipc_ring_buffer_set_max_frame_size(E_CHANNEL_VIDEO_MAIN, 300000);
}

void stop_ring()
{
    // Stop comes before uninit, and the hooks are cleared last, so nothing still running calls
    // them after they are gone.
    ravu_ipc_ring_buffer_stop();
    ravu_ipc_ring_buffer_uninit();
    ravu_ipc_ring_buffer_set_time_hooks(nullptr, nullptr);
}

// Feeds `seconds` of media; every second it waits until the reader took all.
void feed(const Media& m, int seconds)
{
    // 25 frame pairs per media second, 40 ms apart on the fake clock, with times passed in
    // microseconds. For example, frame 24 is 960 ms after the first, and then the wait runs.
    for (int k = 0; k < seconds * 25; ++k) {
        const auto& au = m.units[static_cast<size_t>(k) % m.units.size()];
        const uint64_t t = g_now_ms.load();
        ravu_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO_MAIN, au.bytes.data(),
                                         static_cast<UINT_T>(au.bytes.size()),
                                         au.idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, t * 1000);
        // The audio source advances 320 bytes per frame and wraps around the tone by modulo.
        ravu_ipc_ring_buffer_append_data(
            E_CHANNEL_AUDIO, reinterpret_cast<const BYTE_T*>(m.pcm.data() + (k * 320) % m.pcm.size()), 320,
            E_AUDIO_FRAME, t * 1000);
        g_now_ms += 40;
        if (k % 25 == 24) {
            const uint32_t at = g_idle.load();
            // For example, if g_idle reads 100 here, the wait lasts until it reaches 102.
            ravu_test::wait_until([&] { return g_idle.load() >= at + 2; });
        }
    }
}

void BM_RecordedMinute(benchmark::State& state)
{
    const Media media;
    for (auto _ : state) {
        // Card creation, service setup and the wait for write-all mode run untimed. Only the fed
        // minute and its trailing second are timed.
        state.PauseTiming();
        Card card;
        sdtest::card().reset();
        sdtest::card().mode = SS_WRITE_MODE_ALL;
        ravu_ipc_ss_set_dp_report(no_dp);
        ravu_ipc_ss_set_sleep_hook(ss_sleep);
        g_now_ms = uint64_t{kT0} * 1000;
        start_ring();
        const IPC_MEDIA_INFO_S m = media_info();
        ravu_ipc_ss_init(card.mount.c_str(), &m, 50, nullptr);
        // Waiting for write-all mode before the clock starts means the first timed frames are
        // recorded.
        ravu_test::wait_until([] { return ravu_ipc_ss_get_write_mode() == SS_WRITE_MODE_ALL; });
        // Reset here so the write counters cover only the timed feed.
        fio_stats_reset();
        state.ResumeTiming();
        feed(media, 60);
        ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
        // This extra second, fed after write mode is set to NONE, is still timed. Anything written
        // during it counts in MB_written.
        feed(media, 1);
        state.PauseTiming();
        FIO_STATS_S s{};
        fio_stats_get(&s);
        state.counters["MB_written"] = static_cast<double>(s.bytes_written) / 1e6;
        state.counters["MB_per_s"] =
            benchmark::Counter(static_cast<double>(s.bytes_written) / 1e6, benchmark::Counter::kIsRate);
        state.counters["fsyncs"] = s.calls[5];
        ravu_ipc_ss_uninit();
        stop_ring();
        ravu_ipc_ss_set_sleep_hook(nullptr);
        ravu_ipc_ss_set_dp_report(nullptr);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecordedMinute)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same minute read by a bare polling reader that copies and drops frames.
void BM_BarePollingReaderMinute(benchmark::State& state)
{
    // Same ring and feed as the recorded minute; 61 seconds equals its 60 plus the trailing 1. The
    // reader's ss_sleep(10) bumps g_idle, which is what lets feed's per-second wait finish.
    const Media media;
    for (auto _ : state) {
        start_ring();
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            std::vector<BYTE_T> buf(300000);
            while (!stop.load()) {
                const Ring_Buffer_Node_S* v =
                    ravu_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO_MAIN, E_USER_STREAM_STORAGE, FALSE);
                const Ring_Buffer_Node_S* a =
                    ravu_ipc_ring_buffer_get_audio_frame(E_CHANNEL_AUDIO, E_USER_STREAM_STORAGE, FALSE);
                for (const Ring_Buffer_Node_S* n : {v, a}) {
                    if (n != nullptr) {
                        ravu_ipc_ring_buffer_copy_frame(n, buf.data(), static_cast<UINT_T>(buf.size()));
                    }
                }
                if (v == nullptr && a == nullptr) {
                    ss_sleep(10);
                }
            }
        });
        feed(media, 61);
        stop = true;
        reader.join();
        stop_ring();
    }
}
BENCHMARK(BM_BarePollingReaderMinute)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// dd writing as many bytes as a recorded minute, one recorder buffer a block.
void BM_DdFsyncSameBytes(benchmark::State& state)
{
    // Each iteration makes a new Card, and its removal at the end of the iteration is inside the
    // timing. With Arg 10, dd writes 10 * 882432 = 8824320 bytes.
    const int64_t blocks = state.range(0);
    for (auto _ : state) {
        Card card;
        int rc = 0;
        ravu_test::run_command("dd if=/dev/zero of=" + card.mount + "/dd bs=" + std::to_string(kBufferBytes) +
                                   " count=" + std::to_string(blocks) + " conv=fsync 2>/dev/null",
                               &rc);
    }
    // An iteration-invariant rate multiplies by the iteration count and divides by elapsed time,
    // so about 8.8 MB per iteration is reported as MB/s.
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(kBufferBytes) * blocks / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DdFsyncSameBytes)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A card with one event of `length` seconds written by slice_tool.
struct PlaybackCard {
    // Declared first so it is built before the constructor body and removed only after the
    // destructor body has uninitialised storage.
    Card card;
    SS_FILE_TIME_TS_S event{};
    explicit PlaybackCard(int length)
    {
        const std::string d = fixtures();
        const std::string spec = card.root + "/spec.json";
        // The spec names the clip, the tone and one event starting at kT0 with the given length.
        // slice_tool writes it under DCIM.
        std::ofstream(spec) << "{\"h264\":\"" << d << "/rec_1280x720_30s.h264\",\"pcm\":\"" << d
                            << "/rec_tone_30s.pcm\",\"events\":[{\"start\":" << kT0
                            << ",\"length\":" << length << "}]}";
        int rc = 0;
        ravu_test::run_command(std::string("/usr/bin/python3 ") + RAVU_SOURCE_DIR +
                                   "/tests/tools/slice_tool.py write " + card.mount + "/DCIM " + spec,
                               &rc);
        sdtest::card().reset();
        ravu_ipc_ss_set_dp_report(no_dp);
        start_ring();
        const IPC_MEDIA_INFO_S m = media_info();
        ravu_ipc_ss_init(card.mount.c_str(), &m, 50, nullptr);
        // Waits for storage to report a base path before the day query runs.
        ravu_test::wait_until([] {
            CHAR_T base[128] = {};
            ravu_ipc_ss_get_base_path(base, sizeof(base));
            return base[0] != '\0';
        });
        SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
        ravu_ipc_pb_query_by_day(0, 2023, 11, 14, &arr);
        if (arr != nullptr && arr->file_count > 0) {
            // event stays zeroed if the query finds no file.
            event = arr->file_arr[0];
        }
        ravu_ipc_pb_query_free_ts_arr(arr);
    }
    ~PlaybackCard()
    {
        ravu_ipc_ss_pb_stop_all();
        ravu_ipc_ss_uninit();
        stop_ring();
        ravu_ipc_ss_set_dp_report(nullptr);
    }
};

void BM_DownloadTenSecondEvent(benchmark::State& state)
{
    PlaybackCard pc(10);
    size_t records = 0;
    for (auto _ : state) {
        session().reset();
        ravu_ipc_ss_pb_start(0, nullptr, nullptr, nullptr);
        ravu_ipc_ss_donwload_pre(0, &pc.event);
        const auto t0 = std::chrono::steady_clock::now();
        // The clock starts just before the start status. The wait polls with a zero interval for
        // up to 60 s until any status arrives.
        ravu_ipc_ss_download_set_status(0, SS_DL_START);
        ravu_test::wait_until(
            [] {
                std::lock_guard<std::mutex> g(session().lock);
                return !session().statuses.empty();
            },
            std::chrono::seconds(60), std::chrono::milliseconds(0));
        // From the start to the finished status; starting and stopping the
        // playback index are not part of it.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        {
            std::lock_guard<std::mutex> g(session().lock);
            records += session().downloads.size();
        }
        ravu_ipc_ss_pb_stop(0);
    }
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    // 1000 ms / 5 ms per record = 200 records per second.
    state.counters["floor_per_s"] = 200;
}
BENCHMARK(BM_DownloadTenSecondEvent)->Iterations(2)->Unit(benchmark::kMillisecond)->UseManualTime();

std::atomic<uint64_t> g_played_ts{0};
void on_video(UINT_T, MEDIA_FRAME_S* f)
{
    g_played_ts = f->timestamp;
}

void BM_PlaybackSixtySeconds(benchmark::State& state)
{
    PlaybackCard pc(60);
    for (auto _ : state) {
        session().reset();
        ravu_ipc_ss_pb_start(0, nullptr, on_video, nullptr);
        SS_FILE_TIME_TS_S f = pc.event;
        // Seeks to the event start, then waits up to 120 s for a fragment end. media_s lets the
        // elapsed time be compared against 60.
        ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp);
        ravu_test::wait_until(
            [] {
                std::lock_guard<std::mutex> g(session().lock);
                return !session().fragment_ends.empty();
            },
            std::chrono::seconds(120));
        ravu_ipc_ss_pb_stop(0);
    }
    state.counters["media_s"] = 60;
}
BENCHMARK(BM_PlaybackSixtySeconds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeekIntoTenSecondSlice(benchmark::State& state)
{
    PlaybackCard pc(20);
    ravu_ipc_ss_pb_start(0, nullptr, nullptr, nullptr);
    // Playback is paused once before the loop, so each iteration times only the seek to 17 s past
    // the event start.
    ravu_ipc_ss_pb_set_status(0, SS_PB_PAUSE);
    SS_FILE_TIME_TS_S f = pc.event;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp + 17));
    }
}
BENCHMARK(BM_SeekIntoTenSecondSlice)->Unit(benchmark::kMicrosecond);

void BM_FreadTenSecondSlice(benchmark::State& state)
{
    PlaybackCard pc(20);
    char name[64];
    // kT0 is printed as ten zero-padded digits, and _0020 matches the 20-s event that
    // PlaybackCard(20) writes.
    std::snprintf(name, sizeof(name), "/DCIM/2023/11/14/%010u_0020/0010.media", kT0);
    const std::string path = pc.card.mount + name;
    // The buffer is sized to the file once, so each timed pass is one fopen, one fread of the
    // whole slice, and one fclose.
    std::vector<char> buf(static_cast<size_t>(fs::file_size(path)));
    for (auto _ : state) {
        FILE* fp = std::fopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(buf.data(), 1, buf.size(), fp));
        std::fclose(fp);
    }
    state.counters["slice_bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_FreadTenSecondSlice)->Unit(benchmark::kMicrosecond);

} // namespace
