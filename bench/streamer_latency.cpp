// links: media device device_core cloud base platform OpenSSL::Crypto GTest::gtest
// sources: tests/device/unlinked_service_fakes.cpp
// From a frame appended to the ring to its arrival at tools/cloudsim/gateway.py
// on loopback, through the streamer thread's send pass (main video and audio
// at 25 frames a second): the p50 and p99 of that latency over 250 frames.
// Also the time a stop takes to end the streamer while the key refetch of its
// order hangs (a key request that answers only when released).
#include "../fuzz/wifi_hwl_stubs.h"
#include "../tests/cloud/cloud_peers.h"
#include "../tests/media/streamer_link.h"
#include "device_core/gw_cntl.h"
#include "media/ring/ring_buffer.h"
#include "media/streamer/tstreamer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <thread>

// Defined at global scope with C++ linkage. It returns 0 on every call.
INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace
{

using media_test::StreamerFixture;

// Counts video-start events from the streamer callback. It is atomic because the callback and the
// benchmark thread run on different threads.
std::atomic<int> g_started{0};

INT_T on_event(TRANSFER_EVENT_E e, VOID_T*)
{
    if (e == TRANS_STREAMING_VIDEO_START) {
        ++g_started;
    }
    return 0;
}

// The gateway's rx_ns is subtracted from these stamps, so both must come from the same monotonic
// clock.
uint64_t mono_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Finds `"name": ` and parses the integer after it, skipping name.size()+4 characters (two quotes,
// colon, space). For `"pts": 3000000,`, stoull reads 3000000 and stops at the comma. A missing
// field gives 0.
uint64_t field(const std::string& line, const std::string& name)
{
    const size_t at = line.find("\"" + name + "\": ");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 4));
}

void BM_RingToGateway(benchmark::State& state)
{
    cloudtest::Gateway gw(StreamerFixture::json());
    media_test::fixture_encryptor();
    GW_CNTL_S* cntl = get_gw_cntl();
    // snprintf truncates to the field size and always terminates the copy.
    snprintf(cntl->gw_if.id, sizeof(cntl->gw_if.id), "%s", StreamerFixture::kDevId);
    snprintf(cntl->gw_actv.local_key, sizeof(cntl->gw_actv.local_key), "%s", StreamerFixture::kLocalKey);
    ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr);
    ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 0, nullptr);
    TSTREAMER_S* s = GetTStreamerInstance();
    if (!gw.ok() || s == nullptr) {
        state.SkipWithError("no gateway double or streamer");
        return;
    }
    STREAMER_MEDIA_INFO_S media{};
    media.kind[0] = {101, 0, 0, 0, 8000, 16};
    media.kind[1] = {2, 1280, 720, 25, 0, 0};
    s->SetMediaSetting(&media);
    s->RegisterCb(on_event, nullptr);
    const std::string order = std::string(R"({"header":{"type":"start","sessionId":")") +
                              StreamerFixture::kSession + R"("},"msg":{"mode":"wg","username":")" +
                              StreamerFixture::kUser + R"(","password":")" + StreamerFixture::kPassword +
                              R"(","streamType":3,"port":)" + std::to_string(gw.port()) +
                              R"(,"host":"127.0.0.1"}})";
    // The order is deleted right after processing, so the message is handed over only for the
    // duration of the call.
    cJSON* o = cJSON_Parse(order.c_str());
    ProcessMqttMessage(o);
    cJSON_Delete(o);

    // Fifty warm-up frames (n 0 to 49) come first, then 250 measured ones.
    constexpr int kFrames = 250;
    std::vector<uint8_t> video(5 * 1024, 0x5A);
    std::vector<uint8_t> pcm(640, 0x11);
    std::map<uint64_t, uint64_t> appended; // video pts -> append time
    for (auto _ : state) {
        // Frames flow before the session is up, so the readers find an I-frame at once.
        for (int n = 0; n < kFrames + 50; ++n) {
            // pts advances 40000 per frame, matching the 40 ms sleep. For example, n=50 gives
            // 3,000,000.
            const uint64_t pts = 1000000 + 40000ULL * static_cast<uint64_t>(n);
            // Warm-up frames get no append time, so their arrivals find no match and are left out
            // of the latency.
            if (n >= 50) {
                appended[pts] = mono_ns();
            }
            ravu_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO_MAIN, video.data(),
                                             static_cast<UINT_T>(video.size()),
                                             n % 25 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, pts);
            ravu_ipc_ring_buffer_append_data(E_CHANNEL_AUDIO, pcm.data(), 640, E_AUDIO_FRAME, pts);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            // After 50 frames (about 2 s) a video-start event must have arrived. Otherwise nothing
            // can be measured.
            if (n == 49 && g_started == 0) {
                state.SkipWithError("no session");
                break;
            }
        }
    }
    // Stopped before the gateway's lines are read, so no more frames arrive during the count.
    s->Stop();
    std::vector<double> lat;
    // Only stream-2 lines are matched, and only their pts values can be found in appended. Latency
    // is receive time minus append time, in milliseconds.
    for (const auto& l : gw.lines("\"stream\": 2,")) {
        const auto it = appended.find(field(l, "pts"));
        if (it != appended.end()) {
            lat.push_back(static_cast<double>(field(l, "rx_ns") - it->second) / 1e6);
        }
    }
    if (lat.empty()) {
        state.SkipWithError("no frame arrived");
        return;
    }
    std::sort(lat.begin(), lat.end());
    state.counters["frames"] = static_cast<double>(lat.size());
    state.counters["p50_ms"] = lat[lat.size() / 2];
    // For 250 samples, p50 is index 125 and p99 is min(249, 247) = 247.
    state.counters["p99_ms"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    ravu_ipc_ring_buffer_stop();
}

// A key request that hangs until released; the counts tell each request apart.
struct HeldKey {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    int released = 0;
    int left = 0;
};

HeldKey& held()
{
    static HeldKey h;
    return h;
}

// Each call takes the next number, wakes the benchmark to signal that it has entered, and blocks
// until released reaches its number. Only then does it return the key.
OPERATE_RET held_key_get(cJSON** result)
{
    HeldKey& h = held();
    std::unique_lock<std::mutex> lock(h.m);
    const int mine = ++h.entered;
    h.cv.notify_all();
    h.cv.wait(lock, [&] { return h.released >= mine; });
    ++h.left;
    h.cv.notify_all();
    *result = cJSON_CreateObject();
    cJSON_AddStringToObject(*result, "encryptKey", StreamerFixture::kCloudKey);
    return 0;
}

void BM_StopDuringHangingKeyRefetch(benchmark::State& state)
{
    media_test::fixture_encryptor();
    static const MEDIA_CLOUD_CALLS_S kHeld = {held_key_get, media_test::no_skill_upload};
    media_cloud_set_calls(&kHeld);
    GW_CNTL_S* cntl = get_gw_cntl();
    snprintf(cntl->gw_if.id, sizeof(cntl->gw_if.id), "%s", StreamerFixture::kDevId);
    snprintf(cntl->gw_actv.local_key, sizeof(cntl->gw_actv.local_key), "%s", StreamerFixture::kLocalKey);
    TSTREAMER_S* s = GetTStreamerInstance();
    // A digest no key has: every order refetches. Nothing listens on port 9.
    const std::string order = std::string(R"({"header":{"type":"start","sessionId":")") +
                              StreamerFixture::kSession + R"("},"msg":{"mode":"wg","username":")" +
                              StreamerFixture::kUser + R"(","password":")" + StreamerFixture::kPassword +
                              R"(","encKeyMd5":"00000000000000000000000000000000","streamType":3,)"
                              R"("port":9,"host":"127.0.0.1"}})";
    using Clock = std::chrono::steady_clock;
    double worst_ms = 0;
    for (auto _ : state) {
        HeldKey& h = held();
        int round = 0;
        {
            const std::lock_guard<std::mutex> lock(h.m);
            // The number the refetch from this iteration's order will take. It is read under the
            // lock before the order is sent, so that call is recognised.
            round = h.entered + 1;
        }
        cJSON* o = cJSON_Parse(order.c_str());
        ProcessMqttMessage(o);
        cJSON_Delete(o);
        {
            std::unique_lock<std::mutex> lock(h.m);
            // Waits up to 10 s for the refetch to be hanging. Only then is the stop timed.
            if (!h.cv.wait_for(lock, std::chrono::seconds(10), [&] { return h.entered >= round; })) {
                state.SkipWithError("no key refetch");
                break;
            }
        }
        const auto t0 = Clock::now();
        s->Stop();
        // If the flag is still nonzero after the push, the iteration treats the streamer as not
        // ended.
        INT_T flag = 1;
        PushStreamingStatus(&flag);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Manual time counts only the stop and the status push, not the waits before and after.
        state.SetIterationTime(ms / 1000);
        worst_ms = std::max(worst_ms, ms);
        {
            std::unique_lock<std::mutex> lock(h.m);
            // Releases this round's request and waits up to 10 s for it to return, so the next
            // iteration starts with no request hanging.
            h.released = round;
            h.cv.notify_all();
            h.cv.wait_for(lock, std::chrono::seconds(10), [&] { return h.left >= round; });
        }
        if (flag != 0) {
            state.SkipWithError("the streamer did not end while the refetch hung");
            break;
        }
    }
    state.counters["worst_ms"] = worst_ms;
    // Clears the held calls so that later code does not reach the blocking key request.
    media_cloud_set_calls(nullptr);
}

} // namespace

BENCHMARK(BM_StopDuringHangingKeyRefetch)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
// A single iteration, because one pass appends 300 frames 40 ms apart, about 12 s.
BENCHMARK(BM_RingToGateway)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
