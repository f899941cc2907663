// links: rtc device cloud device_core media p2p base platform GTest::gtest
// sources: tests/rtc_transfer/fake_engine.cpp tests/device/device_env.cpp tests/device/radio_sniffer.cpp tests/device/unlinked_service_fakes.cpp tests/base/kv_test_util.cpp
// The transfer module's cost per phone client, over the tests' fake engine
// (channel 0 as byte streams): heap (glibc mallinfo2) and threads
// (/proc/self/task) per logged-in client idle and with live video started
// (the stand-in sender), and after 1,000 login/command/disconnect cycles back
// against the baseline taken before the first (goal: heap within 64 KiB,
// thread count equal). Also the time from a login frame to the version reply,
// and its ratio to an echo of the same bytes on channel 0 in the same run, for
// a login on an idle module and for one on a slot a client has just left.
// Heap figures need a build without AddressSanitizer (its allocator is not
// glibc's): the release preset.
#include "../tests/rtc_transfer/fake_engine.h"
#include "base/log/log.h"
#include "common/temp_dir.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "rtc/transfer/transfer_internal.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{

using transfertest::Bytes;
using transfertest::FakeEngine;

constexpr const char* kPasswd = "rv1a2b3c";
constexpr const char* kLocalKey = "LocalKey01234567";

long heap_bytes()
{
    // Blocks in use, the large ones glibc maps on their own included.
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long>(mi.uordblks + mi.hblkhd);
}

long thread_count()
{
    long n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

Bytes login_frame()
{
    P2P_CMD_PASSWD_T f{};
    f.mark = P2P_CMD_MARK;
    std::strcpy(f.user, "admin");
    p2p_login_hash(kPasswd, kLocalKey, f.passwd);
    Bytes b(sizeof f);
    std::memcpy(b.data(), &f, sizeof f);
    return b;
}

Bytes command(uint16_t high, std::initializer_list<uint32_t> body)
{
    P2P_CMD_PARSE_T h{P2P_CMD_MARK, 1, 0, high, 0, static_cast<UINT_T>(body.size() * 4)};
    Bytes b(sizeof h + body.size() * 4);
    std::memcpy(b.data(), &h, sizeof h);
    size_t at = sizeof h;
    for (uint32_t w : body) {
        std::memcpy(b.data() + at, &w, 4);
        at += 4;
    }
    return b;
}

std::atomic<int> s_live_starts{0};

INT_T on_event(TRANSFER_EVENT_E event, VOID_T*)
{
    if (event == TRANS_LIVE_VIDEO_START) {
        ++s_live_starts;
    }
    return 0;
}

VOID_T on_audio(TRANSFER_AUDIO_FRAME_S*, UINT_T) {}

// The module started once over the fake engine, with a store of its own.
struct World {
    FakeEngine engine;
    bool ok = false;
    World()
    {
        CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr);
        // Removed when the program ends.
        static const ravu_test::TempDir root("/tmp/ravu_bench_transfer_");
        if (root.path().empty()) {
            return;
        }
        setenv("DEVICE_ROOT", root.path().c_str(), 1);
        static const BYTE_T kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        if (ws_db_init("/store/", kKey, sizeof kKey) != OPRT_OK) {
            return;
        }
        GW_CNTL_S* gw = get_gw_cntl();
        std::strcpy(gw->gw_if.id, "devid0a1b2c3d");
        std::strcpy(gw->gw_actv.local_key, kLocalKey);
        gw->gw_wsm.stat = GW_ACTIVED;
        const std::string info = R"({"type":4,"p2pId":"did-1"})";
        wd_common_write("p2p_auth_info", reinterpret_cast<const BYTE_T*>(info.c_str()),
                        static_cast<UINT_T>(info.size() + 1));
        wd_common_write("p2p_type", reinterpret_cast<const BYTE_T*>("4"), 2);
        wd_common_write("p2p_pwd", reinterpret_cast<const BYTE_T*>(kPasswd), 9);
        RAVU_IPC_TRANSFER_VAR_S v{};
        v.on_event_cb = on_event;
        v.on_rev_audio_cb = on_audio;
        v.max_client_num = 6;
        v.AVInfo.channel_enable[0] = TRUE;
        ok = ravu_ipc_tranfser_init(&v) == 0;
    }
    ~World()
    {
        ravu_ipc_tranfser_quit();
        ws_db_uninit();
    }
    // Logs a client in and reads the version reply; its handle or -1.
    int login()
    {
        const int h = engine.offer();
        engine.write(h, login_frame());
        engine.write(h, command(10, {}));
        return engine.read(h, 24).size() == 24 ? h : -1;
    }
    bool end(int h)
    {
        engine.disconnect(h);
        // Until the session's threads are done: the slot counts as free
        // (P2P_SESSION_FREE) while its command thread still joins the sender, and
        // the next login on the slot would wait for that join (the sender
        // naps 20 ms while nothing streams), which is not its own cost.
        for (int i = 0; i < 2000 && (ravu_ipc_get_client_online_num() != 0 || p2p_ctl().client_num != 0);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The fake's record of the session is the test's, not the module's.
        engine.forget(h);
        return ravu_ipc_get_client_online_num() == 0;
    }
};

World& world()
{
    static World w;
    return w;
}

void BM_SessionMemory(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("module did not start");
        return;
    }
    // One warm cycle first: buffers the process keeps (log, pools) are made once.
    w.end(w.login());
    const long heap0 = heap_bytes();
    const long threads0 = thread_count();
    long idle_heap = 0, idle_threads = 0, live_heap = 0, live_threads = 0;
    for (auto _ : state) {
        const int h = w.login();
        idle_heap = heap_bytes() - heap0;
        idle_threads = thread_count() - threads0;
        const int starts = s_live_starts;
        w.engine.write(h, command(6, {0, 0}));
        w.engine.read(h, 28);
        // The first reply goes out before the start: wait for its event.
        for (int i = 0; i < 2000 && s_live_starts == starts; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        live_heap = heap_bytes() - heap0;
        live_threads = thread_count() - threads0;
        w.end(h);
    }
    for (int i = 0; i < 1000; ++i) {
        const int h = w.login();
        w.engine.write(h, command(5, {0}));
        w.engine.read(h, 32);
        w.end(h);
    }
    // The last command thread returns just after freeing its slot.
    for (int i = 0; i < 2000 && thread_count() > threads0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["idle_heap_B"] = static_cast<double>(idle_heap);
    state.counters["idle_threads"] = static_cast<double>(idle_threads);
    state.counters["live_heap_B"] = static_cast<double>(live_heap);
    state.counters["live_threads"] = static_cast<double>(live_threads);
    state.counters["after_1000_heap_B"] = static_cast<double>(heap_bytes() - heap0);
    state.counters["after_1000_threads"] = static_cast<double>(thread_count() - threads0);
}
BENCHMARK(BM_SessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoginToVersionReply(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("module did not start");
        return;
    }
    for (auto _ : state) {
        const int h = w.login();
        state.PauseTiming();
        w.end(h);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoginToVersionReply)->Unit(benchmark::kMicrosecond);

// An echo of the login's 124 bytes (frame and version request) on a channel-0
// session of the same fake engine that the module never takes: what carrying
// the bytes costs, against which a login is measured.
class ChannelEcho
{
public:
    explicit ChannelEcho(World& w) : w_(w), handle_(w.engine.open_unoffered())
    {
        const TRANSFER_ENGINE_OPS_S* ops = transfer_engine_ops();
        thread_ = std::thread([this, ops] {
            std::array<uint8_t, 256> buf{};
            while (!stop_) {
                int len = static_cast<int>(buf.size());
                if (ops->recv_data(handle_, 0, buf.data(), &len, 20) == 0 && len > 0) {
                    ops->send_data(handle_, 0, buf.data(), len, -1);
                }
            }
        });
        same_ = login_frame();
        const Bytes version = command(10, {});
        same_.insert(same_.end(), version.begin(), version.end());
    }
    ~ChannelEcho()
    {
        stop_ = true;
        thread_.join();
    }
    ChannelEcho(const ChannelEcho&) = delete;
    ChannelEcho& operator=(const ChannelEcho&) = delete;

    // One round trip, in microseconds.
    double round_trip_us()
    {
        const auto t0 = std::chrono::steady_clock::now();
        w_.engine.write(handle_, same_);
        benchmark::DoNotOptimize(w_.engine.read(handle_, same_.size()));
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }

private:
    World& w_;
    const int handle_;
    Bytes same_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double login_us(World& w, int* handle)
{
    const auto t0 = std::chrono::steady_clock::now();
    *handle = w.login();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void ratio_counters(benchmark::State& state, double login_sum, double echo_sum)
{
    const double n = static_cast<double>(state.iterations());
    state.counters["login_us"] = login_sum / n;
    state.counters["echo_us"] = echo_sum / n;
    state.counters["ratio"] = echo_sum > 0 ? login_sum / echo_sum : 0;
}

// Logs a client in on a slot a client has just left: freed (P2P_SESSION_FREE) while
// the old session's threads still end. The old client's handle.
int leave_slot(World& w)
{
    const int old = w.login();
    const P2P_SESSION_S& slot = p2p_ctl().sessions[0];
    w.engine.disconnect(old);
    for (int i = 0; i < 20000 && slot.status != P2P_SESSION_FREE; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return old;
}

// The login frame and version request against the channel-0 echo of the same
// bytes: what the module adds over carrying them. Counters in microseconds.
// after_disconnect: the login takes the slot a client has just left, whose
// sender's nap must not hold it up.
void BM_LoginVsChannelEcho(benchmark::State& state, bool after_disconnect)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("module did not start");
        return;
    }
    ChannelEcho echo(w);
    double login_sum = 0, echo_sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int old = after_disconnect ? leave_slot(w) : -1;
        state.ResumeTiming();
        int h = -1;
        login_sum += login_us(w, &h);
        echo_sum += echo.round_trip_us();
        state.PauseTiming();
        if (after_disconnect && (h < 0 || p2p_ctl().sessions[0].session != h)) {
            state.SkipWithError("the login did not take the freed slot");
            break;
        }
        w.end(h);
        if (old >= 0) {
            w.engine.forget(old);
        }
        state.ResumeTiming();
    }
    ratio_counters(state, login_sum, echo_sum);
}
BENCHMARK_CAPTURE(BM_LoginVsChannelEcho, idle, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LoginVsChannelEcho, after_disconnect, true)->Unit(benchmark::kMicrosecond);

} // namespace
