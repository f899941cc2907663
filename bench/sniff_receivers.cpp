// links: device device_core base platform
// Provisioning by sniffing: the classifier and the three receivers over a
// replayed capture of 1,000,000 frames (noise plus one EZ transmission),
// against a loop that only reads each frame's bytes in the same run, with the
// heap allocations per frame counted; and "cmmod" post-to-handler latency with
// the thing-config sender running (its sockets refused: nothing is sent)
// against the same with it idle.
#include "../fuzz/wifi_hwl_stubs.h"
#include "base/queue/cmmod.h"
#include "base/timer/sys_timer.h"
#include "device/prov/ak_bc.h"
#include "device/prov/ez_mc.h"
#include "device/prov/thing_config.h"
#include "device/prov/tlk_bc.h"
#include "device/prov/wf_nw_cfg.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <vector>

namespace
{
// Counts every call to the replaced global operator new, from any thread. Benchmarks read it
// before and after a span of work, and the difference is the number of allocations made in that
// span.
std::atomic<uint64_t> g_allocs{0};
}

// Replacing the global operator new sends every C++ heap allocation in the binary through the
// counter. A zero-byte request asks malloc for one byte so that a non-null pointer still comes
// back, and a malloc failure throws as the standard operator new must.
__attribute__((noinline)) void* operator new(size_t n)
{
    ++g_allocs;
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
// Both the plain and the sized delete are replaced so that they match the malloc-based new. The
// sized form ignores its size.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace
{
constexpr size_t kFrames = 1000000;

// Holds all frames back to back in one byte vector, with an (offset, length) pair for each frame,
// so a replay reads one contiguous buffer and makes no allocation per frame.
struct Capture {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint16_t>> frames; // offset, length
};

void add(Capture& c, const std::vector<uint8_t>& f)
{
    // The offset is the byte count before the append. For example, frames of 60 and 40 bytes get
    // (0, 60) and (60, 40). Frames are at most 599 bytes, so a million of them stay well inside
    // uint32_t.
    c.frames.emplace_back(static_cast<uint32_t>(c.bytes.size()), static_cast<uint16_t>(f.size()));
    c.bytes.insert(c.bytes.end(), f.begin(), f.end());
}

// Frame control 0x08 marks an 802.11 data frame, and ds is the flags byte. With ds 1 (to-DS) the
// three addresses are AP, station, destination. Otherwise (2 here, from-DS) they are destination,
// AP, station. Bytes past 24 stay zero up to len, so len must be at least 24.
std::vector<uint8_t> data_frame(uint8_t ds, const uint8_t* dst, uint16_t seq, size_t len)
{
    const uint8_t ap[6] = {2, 0xAA, 0, 0, 0, 1};
    const uint8_t sta[6] = {2, 0x55, 0, 0, 0, 2};
    std::vector<uint8_t> f(len, 0);
    f[0] = 0x08;
    f[1] = ds;
    const uint8_t* a1 = ds == 1 ? ap : dst;
    const uint8_t* a2 = ds == 1 ? sta : ap;
    const uint8_t* a3 = ds == 1 ? dst : sta;
    std::copy(a1, a1 + 6, f.begin() + 4);
    std::copy(a2, a2 + 6, f.begin() + 10);
    std::copy(a3, a3 + 6, f.begin() + 16);
    // The fragment number takes the low 4 bits of the sequence control. For example, seq 0x123
    // gives 0x30 and 0x12, and seq beyond 12 bits loses its top bits.
    f[22] = static_cast<uint8_t>(seq << 4);
    f[23] = static_cast<uint8_t>(seq >> 4);
    return f;
}

const Capture& capture()
{
    // Built once, on first use, from an mt19937 seeded with 1, so every run and every benchmark
    // replays the same capture.
    static Capture c = [] {
        Capture cap;
        std::mt19937 rng(1);
        std::vector<MULTICAST_DATA_S> tx;
        // Adds three leading entries whose last two bytes come from character pairs of the
        // pattern: s=0 gives 'Z','Q', s=1 gives 'T','S', s=2 gives '1','0'.
        for (uint8_t s = 0; s < 3; ++s) {
            const char pat[] = "QZST01";
            tx.push_back({static_cast<uint8_t>('x' + s), static_cast<uint8_t>(pat[2 * s + 1]),
                          static_cast<uint8_t>(pat[2 * s])});
        }
        MULTICAST_DATA_S body[THING_CONFIG_MAX_PACK];
        uint8_t n = 0;
        const uint8_t ssid[] = "bench-net";
        // The length is 9, the SSID without its terminator. n receives the number of encoded
        // entries, which are appended after the three leading ones.
        thing_config_multicast_encode_data(TYPE_SSID, ssid, 9, 0, body, &n);
        tx.insert(tx.end(), body, body + n);
        const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        uint16_t seq = 0;
        // Every tenth frame is a from-DS frame of 60 bytes to 01:00:5E plus the three bytes of the
        // next tx entry, cycling through tx (100,000 frames in all). The other nine are to-DS
        // broadcast frames of 40 to 599 bytes.
        for (size_t i = 0; i < kFrames; ++i) {
            if (i % 10 == 0) {
                const MULTICAST_DATA_S& d = tx[(i / 10) % tx.size()];
                const uint8_t mc[6] = {0x01, 0x00, 0x5E, d.seq, d.data_high, d.data_low};
                add(cap, data_frame(2, mc, seq++, 60));
            } else {
                add(cap, data_frame(1, bcast, seq++, 40 + rng() % 560));
            }
        }
        return cap;
    }();
    return c;
}

// Both callbacks do nothing, so the time measured is parsing alone.
VOID_T lock_cb(INT_T, const BYTE_T*, const BYTE_T*, BYTE_T) {}
VOID_T finish_cb(INT_T, WL_CFG_COM_IF_S*) {}

// The first hook feeds the same frame to both broadcast receivers, the second feeds the multicast
// receiver, the third feeds the MIMO data to both broadcast receivers, and the fourth is ignored.
const WF_SNIFF_CBS_S kCbs = {
    [](const BYTE_T*, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T from, USHORT_T) {
        tlk_bc_parse(src, bssid, len, 6, from);
        ak_bc_parse(src, bssid, len, 6, from);
    },
    [](const BYTE_T* dst, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len) {
        ez_mc_parse(dst, src, bssid, len, 6);
    },
    [](const MIMO_IF_S* m) {
        mimo_tlk_bc_parse(m->rssi, m->type, m->mcs, m->len, m->channel);
        mimo_ak_bc_parse(m->rssi, m->type, m->mcs, m->len, m->channel);
    },
    [](const BYTE_T*, BYTE_T, const BYTE_T*, BYTE_T) {},
};

void BM_SniffBaselineReadBytes(benchmark::State& state)
{
    const Capture& c = capture();
    for (auto _ : state) {
        // The sum keeps the compiler from dropping the byte reads, so this loop gives the cost
        // floor of touching every byte.
        uint64_t sum = 0;
        for (const auto& [off, len] : c.frames) {
            for (uint16_t i = 0; i < len; ++i) {
                sum += c.bytes[off + i];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_SniffBaselineReadBytes)->Unit(benchmark::kMillisecond);

void BM_SniffClassifyAndDecode(benchmark::State& state)
{
    const Capture& c = capture();
    uint64_t allocs = 0;
    for (auto _ : state) {
        // Re-initialised every iteration so each pass starts from fresh receiver state. The before
        // count is taken after these calls, so their allocations are not counted.
        ak_bc_init(lock_cb, finish_cb, nullptr, 0);
        tlk_bc_init(lock_cb, finish_cb, nullptr, 0);
        ez_mc_init(lock_cb, finish_cb);
        const uint64_t before = g_allocs.load();
        for (const auto& [off, len] : c.frames) {
            wf_nw_cfg_classify(&c.bytes[off], len, &kCbs);
        }
        allocs += g_allocs.load() - before;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
    // Total allocations during classification divided by all frames replayed.
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations() * kFrames);
}
BENCHMARK(BM_SniffClassifyAndDecode)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ cmmod latency

using Clock = std::chrono::steady_clock;
// Shared between the handler, which runs on the cmmod side, and the benchmark thread. All of them
// are touched only under g_m.
std::mutex g_m;
std::condition_variable g_cv;
std::vector<double> g_lat;
int64_t g_handled = 0;

void on_stamped(MESSAGE* msg)
{
    // The message data is the posting time. The loop does not post again until this handler has
    // counted the message, so the time point is not overwritten while it is being read.
    const auto posted = *static_cast<Clock::time_point*>(msg->pMsgData);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - posted).count();
    std::lock_guard<std::mutex> lock(g_m);
    g_lat.push_back(us);
    ++g_handled;
    g_cv.notify_all();
}

// Takes the vector by value, so the caller's samples stay unsorted. The index is floor(p × (size −
// 1)): for 1000 samples at 0.99 that is floor(989.01) = 989. Empty input gives 0.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Arg 0: sender idle; 1: sending (a datagram every 10 ms on the same "cmmod").
void BM_CmmodLatencyWithThingConfig(benchmark::State& state)
{
    // The timer and cmmod are initialised once for both arguments.
    static bool started = [] {
        system_timer_init();
        cmmod_init();
        return true;
    }();
    (void)started;
    MSG_ID id = 0;
    cmmod_get_free_msgid(&id);
    cmmod_reg_msgcb(id, on_stamped);
    thing_config_init([](INT_T) { return -1; });
    // Arg 0 never starts the sender, but both runs call thing_config_stop.
    if (state.range(0) == 1) {
        thing_config_start("bench-net", "bench password", "tok", 600);
    }
    g_lat.clear();
    g_handled = 0;
    Clock::time_point posted;
    int64_t n = 0;
    // Each iteration posts once and waits until the handler has counted that post, so at most one
    // message is outstanding and g_lat gets one sample per iteration.
    for (auto _ : state) {
        posted = Clock::now();
        cmmod_post_msg(id, &posted, sizeof(posted));
        std::unique_lock<std::mutex> lock(g_m);
        ++n;
        // The predicate covers a handler that ran before the wait began, as well as spurious
        // wakeups.
        g_cv.wait(lock, [n] { return g_handled >= n; });
    }
    thing_config_stop();
    state.counters["p50_us"] = percentile(g_lat, 0.50);
    state.counters["p99_us"] = percentile(g_lat, 0.99);
    cmmod_unreg_msgcb(id);
}
// Real time is used because the handling happens off the benchmark thread, and that thread's CPU
// time would miss it.
BENCHMARK(BM_CmmodLatencyWithThingConfig)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
} // namespace
