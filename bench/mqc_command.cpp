// links: device cloud device_core base platform GTest::gtest
// sources: tests/device/mqc_env.cpp tests/device/device_env.cpp tests/device/radio_sniffer.cpp tests/device_dp/unlinked_service_fakes_real_engine.cpp tests/base/kv_test_util.cpp
// The main MQTT channel through mosquitto in a network namespace of its own
// (fixed ports 1883 and 8883; needs root): a protocol-5 unlock with "ackId"
// from a cloud client to the protocol-26 acknowledgement back at it, on the
// plain link in the signed form "2.1" (through the command guard, whose floor
// is written to a store on the disk before the command acts) against the
// same over TLS, in blocks that alternate within one run; the cloud client's
// own round trip through the same broker; and protocol-4 reports per second
// with 8 outstanding, against raw QoS 1 publishes of the same size on the
// same client (the codec's cost). The data-point engine is the real one: a
// report through its whole path (verify, cache, pack, publish QoS 1) until
// the cloud's client has it, against a bare publish of the same text through
// the channel.
#include "bench_cloud_source.h"

#include "../tests/device/mqc_env.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "cloud/cloud_peers.h"
#include "common/hex.h"
#include "common/loopback_namespace.h"
#include "common/temp_dir.h"
#include "device/dp/smart_frame.h"
#include "device/mqc/mqc_app_internal.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"
#include "device_core/ws_db.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kOutstanding = 8;
constexpr char kDps[] = "{\"dps\":{\"239\":true},\"t\":1700000000}";
// The unlock comparison: rounds of one block on each link, each block this
// many unlocks after the ones that find the link up.
constexpr int kRounds = 5;
constexpr int kBlock = 200;
constexpr int kWarmups = 10;

struct World {
    mqctest::Device dev{mqctest::Brokers{"", "broker.test", "", 2, mqctest::Brokers().schema, true}};
    cloudtest::DeviceBroker broker{mqctest::kDevId, mqctest::py_passwd(mqctest::kKey), 1883, 8883};
    bool ok = false;
    bool tls = false; // the link the channel is on
};
World* g_world = nullptr;

// The cloud's client: sends commands, gets what the device publishes and its own echo.
std::mutex g_m;
std::condition_variable g_cv;
int g_got = 0;
int g_outstanding = 0;
bool g_cloud_up = false;
int g_echo_up = 0;
// The acknowledgement awaited ("" none): its "ackId" member as the device writes it.
std::string g_ack_wanted;
bool g_ack_seen = false;
MQ_HANDLE g_cloud = nullptr;
// A bare client that answers each message on "bench/ping" on "bench/echo"
// from its receive callback, as the device answers a command: the floor of
// a command's shape (two passes through the broker and a client between).
MQ_HANDLE g_echo = nullptr;

void cloud_msg(BYTE_T* data, UINT_T len)
{
    std::unique_lock<std::mutex> lock(g_m);
    const std::string wanted = g_ack_wanted;
    lock.unlock();
    bool seen = false;
    CHAR_T* text = nullptr;
    // The device's publishes in its link's form, read with its key.
    if (!wanted.empty() && parse_data_with_cmd(DP_CMD_MQ, data, len, &text) == OPRT_OK) {
        seen = std::strstr(text, wanted.c_str()) != nullptr;
        Free(text);
    }
    lock.lock();
    ++g_got;
    g_ack_seen = g_ack_seen || (seen && wanted == g_ack_wanted);
    g_cv.notify_all();
}
void cloud_conn()
{
    std::lock_guard<std::mutex> lock(g_m);
    g_cloud_up = true;
    g_cv.notify_all();
}
void echo_msg(BYTE_T* data, UINT_T len)
{
    mqtt_publish_async(g_echo, "bench/echo", 0, data, len, 0, nullptr, nullptr);
}
void echo_conn()
{
    std::lock_guard<std::mutex> lock(g_m);
    ++g_echo_up;
    g_cv.notify_all();
}
void acked(OPERATE_RET, VOID_T*)
{
    std::lock_guard<std::mutex> lock(g_m);
    --g_outstanding;
    g_cv.notify_all();
}

bool world_up()
{
    if (g_world != nullptr) {
        return g_world->ok;
    }
    g_world = new World();
    // The device's own level (its setting's default): the debug lines of
    // the path are a printing cost the bare round trip does not pay. Set once
    // the device world has made the log manager (before it, the call is
    // refused and the world's debug level stays).
    if (!g_world->dev.ok() || !g_world->broker.ok() || SetLogManageAttr(LOG_LEVEL_ERR) != OPRT_OK ||
        smart_frame_init() != OPRT_OK || mqc_app_init() != OPRT_OK) {
        return false;
    }
    static const CHAR_T* hosts[] = {"broker.test"};
    static const MQ_CLIENT_IF_S ident{"smart/device/out/devid1", "cloud-bench",
                                      cloudtest::DeviceBroker::kCloudUser,
                                      cloudtest::DeviceBroker::kCloudPass};
    create_mqtt_hand(hosts, 1, 1883, FALSE, &ident, 60, cloud_msg, &g_cloud);
    mqtt_add_topic_without_subcribe(g_cloud, "bench/echo");
    mqtt_register_cb(g_cloud, cloud_conn, nullptr, nullptr, nullptr, nullptr);
    mqtt_client_start(g_cloud, "bench_cloud");
    static const MQ_CLIENT_IF_S echoIdent{"bench/ping", "echo-bench", cloudtest::DeviceBroker::kCloudUser,
                                          cloudtest::DeviceBroker::kCloudPass};
    create_mqtt_hand(hosts, 1, 1883, FALSE, &echoIdent, 60, echo_msg, &g_echo);
    mqtt_register_cb(g_echo, echo_conn, nullptr, nullptr, nullptr, nullptr);
    mqtt_client_start(g_echo, "bench_echo");
    std::unique_lock<std::mutex> lock(g_m);
    g_world->ok = g_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_cloud_up && g_echo_up > 0; }) &&
                  ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, std::chrono::seconds(20));
    return g_world->ok;
}

// The channel on the plain link or on TLS: started again on the other when
// it is on the wrong one (the device's codec form follows the link).
bool link_up(bool tls)
{
    if (!world_up()) {
        return false;
    }
    if (g_world->tls == tls) {
        return true;
    }
    mqc_app_uninit();
    GW_ACTV_IF_S& ai = get_gw_cntl()->gw_actv;
    std::snprintf(ai.mq_tls_url, sizeof ai.mq_tls_url, "%s", tls ? "broker.test" : "");
    g_world->tls = tls;
    const size_t logins = g_world->broker.log_count(tls ? "on port 8883" : "on port 1883");
    g_world->ok = mqc_app_init() == OPRT_OK &&
                  ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, std::chrono::seconds(20)) &&
                  g_world->broker.log_count(tls ? "on port 8883" : "on port 1883") > logins;
    return g_world->ok;
}

// One publish by the cloud client and the wait for one message back.
void round_trip(benchmark::State& state, const CHAR_T* topic, const BYTE_T* data, UINT_T len)
{
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(g_m);
        const int want = g_got + 1;
        lock.unlock();
        mqtt_publish_async(g_cloud, topic, 0, data, len, 0, nullptr, nullptr);
        lock.lock();
        if (!g_cv.wait_for(lock, std::chrono::seconds(5), [&] { return g_got >= want; })) {
            state.SkipWithError("no answer");
            return;
        }
    }
}

using Frame = std::vector<BYTE_T>;

// n unlocks in the codec form ver (a true for the world's one boolean data
// point: an unlock's shape), packed by the cloud's own codec (Python): the
// i-th stamped t + i, its "ackId" "u<id + i>", each a command the device has
// not met.
std::vector<Frame> unlock_frames(const std::string& ver, long long t, int id, int n)
{
    const std::string script =
        "import sys; sys.path.insert(0, '" + std::string(RAVU_SOURCE_DIR) +
        "/tools/cloudsim'); import payload_codec as c\n"
        "for i in range(" +
        std::to_string(n) +
        "):\n"
        "    print(c.pack_plain('" +
        mqctest::kLocalKey + "', '" + ver +
        "', 'mqtt', "
        "'{\"protocol\":5,\"t\":%d,\"data\":{\"dps\":{\"1\":true}},\"s\":%d,\"ackId\":\"u%d\"}' % (" +
        std::to_string(t) + " + i, i + 1, " + std::to_string(id) + " + i)).hex())\n";
    const ravu_test::TempDir dir("/tmp/ravu_bench_frames_");
    {
        std::ofstream(dir.file("pack.py")) << script;
    }
    int rc = -1;
    const std::string out = ravu_test::run_command(std::string(RAVU_PYTHON) + " " + dir.file("pack.py"), &rc);
    std::vector<Frame> frames;
    std::istringstream lines(out);
    for (std::string line; rc == 0 && std::getline(lines, line);) {
        frames.push_back(ravu_test::from_hex(line));
    }
    return frames;
}

// Sends the frame of "ackId" u<id> and waits for its acknowledgement.
bool unlock(const Frame& frame, int id, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(g_m);
    g_ack_wanted = "\"ackId\":\"u" + std::to_string(id) + "\"";
    g_ack_seen = false;
    lock.unlock();
    mqtt_publish_async(g_cloud, "smart/device/in/devid1", 0, frame.data(), static_cast<UINT_T>(frame.size()),
                       0, nullptr, nullptr);
    lock.lock();
    const bool seen = g_cv.wait_for(lock, limit, [] { return g_ack_seen; });
    g_ack_wanted.clear();
    return seen;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One block of unlocks on a link, their times (ms) added to out: the first
// ones until one is acknowledged find the channel subscribed and are not
// counted. Every plain unlock carries a stamp not met before, so each moves
// the floor kept in the store.
bool unlock_block(bool tls, long long* t, int* id, std::vector<double>* out)
{
    if (!link_up(tls)) {
        return false;
    }
    const std::vector<Frame> frames = unlock_frames(tls ? "2.2" : "2.1", *t, *id, kWarmups + kBlock);
    if (frames.size() != static_cast<size_t>(kWarmups + kBlock)) {
        return false;
    }
    int at = 0;
    while (at < kWarmups && !unlock(frames[at], *id + at, std::chrono::seconds(2))) {
        ++at;
    }
    if (at == kWarmups) {
        return false;
    }
    for (int i = kWarmups; i < kWarmups + kBlock; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!unlock(frames[i], *id + i, std::chrono::seconds(5))) {
            return false;
        }
        out->push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    *t += kWarmups + kBlock;
    *id += kWarmups + kBlock;
    return true;
}

// The plain link's unlock against the TLS one, in alternating blocks of one
// run: p50 and p99 of each, in ms, and plain over TLS.
void BM_UnlockPlainAgainstTls(benchmark::State& state)
{
    std::vector<double> plain;
    std::vector<double> tls;
    // Kept across repetitions: the floor the store kept is past every stamp sent.
    static long long t = static_cast<long long>(time(nullptr));
    static int id = 1;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (!unlock_block(false, &t, &id, &plain) || !unlock_block(true, &t, &id, &tls)) {
                state.SkipWithError(g_world == nullptr || !g_world->ok ? "broker or channel not up"
                                                                       : "an unlock not acknowledged");
                return;
            }
        }
    }
    // What the plain link's command road pays that the TLS one does not: the
    // floor written (one sync) before the command acts, alone, on the same store.
    std::vector<double> writes;
    for (int i = 0; i < kBlock; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (wd_pair_write("bench_floor", static_cast<UINT64_T>(t + i)) != OPRT_OK) {
            state.SkipWithError("the store took no write");
            return;
        }
        writes.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["floor_write_p50_ms"] = percentile(writes, 0.50);
    const double plain50 = percentile(plain, 0.50);
    const double plain99 = percentile(plain, 0.99);
    const double tls50 = percentile(tls, 0.50);
    const double tls99 = percentile(tls, 0.99);
    state.counters["plain_p50_ms"] = plain50;
    state.counters["plain_p99_ms"] = plain99;
    state.counters["tls_p50_ms"] = tls50;
    state.counters["tls_p99_ms"] = tls99;
    state.counters["p50_ratio"] = tls50 > 0 ? plain50 / tls50 : 0;
    state.counters["p99_ratio"] = tls99 > 0 ? plain99 / tls99 : 0;
    state.SetItemsProcessed(static_cast<int64_t>(plain.size() + tls.size()));
}

void BM_CloudRoundTrip(benchmark::State& state)
{
    if (!link_up(false)) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    const BYTE_T ping[] = "{\"protocol\":26,\"data\":{\"ackId\":\"bench\"}}";
    round_trip(state, "bench/echo", ping, sizeof ping - 1);
}

// The shape of a plain unlock with a bare client where the device is.
void BM_CloudEchoRoundTrip(benchmark::State& state)
{
    if (!link_up(false)) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    const std::vector<Frame> frame = unlock_frames("2.1", 1700000000, 0, 1);
    if (frame.empty()) {
        state.SkipWithError("no frame packed");
        return;
    }
    round_trip(state, "bench/ping", frame[0].data(), static_cast<UINT_T>(frame[0].size()));
}

template <typename Send> void paced(benchmark::State& state, Send send)
{
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(g_m);
        g_cv.wait(lock, [] { return g_outstanding < kOutstanding; });
        ++g_outstanding;
        lock.unlock();
        if (send() != OPRT_OK) {
            std::lock_guard<std::mutex> l(g_m);
            --g_outstanding;
        }
    }
    std::unique_lock<std::mutex> lock(g_m);
    g_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_outstanding == 0; });
    state.SetItemsProcessed(state.iterations());
}

// A report message of kDps, as the engine hands it to the channel.
struct ReportMessage {
    std::vector<BYTE_T> block = std::vector<BYTE_T>(sizeof(MSG_DATA_S) + sizeof kDps);
    RFC_DATA_S rfc{};
    ReportMessage()
    {
        auto* msg = reinterpret_cast<MSG_DATA_S*>(block.data());
        msg->serno = 1;
        msg->len = sizeof kDps - 1;
        std::memcpy(msg->data, kDps, sizeof kDps);
        rfc.data = block.data();
        rfc.data_len = static_cast<UINT_T>(block.size());
    }
};

void BM_ReportsProtocol4(benchmark::State& state)
{
    if (!link_up(false)) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    ReportMessage report;
    RFC_DATA_S& rfc = report.rfc;
    paced(state, [&] { return mqc_dp_report_async(&rfc, 15, acked, nullptr); });
}

void BM_RawQos1Publish(benchmark::State& state)
{
    if (!link_up(false)) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    // The size of a packed report: 15 bytes of head and the padded ciphertext.
    const std::vector<BYTE_T> raw(15 + 64, 0x42);
    paced(state, [&] {
        const MqcClient client;
        return mqtt_publish_async(client.get(), mqc_mgr()->send_topic, 1, raw.data(),
                                  static_cast<UINT_T>(raw.size()), 15, acked, nullptr);
    });
}

// One report at a time, each until the cloud's client received it.
void BM_ReportPathToCloud(benchmark::State& state)
{
    if (!link_up(false)) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    // The rate limit (200 confirmed reports a minute) is not what is measured.
    DP_CNTL_S* dp = get_dev_dp_cntl(mqctest::kDevId, 1);
    if (dp == nullptr) {
        state.SkipWithError("no data point 1");
        return;
    }
    gw_dev_lock();
    dp->rept_cntl.cir_time = 0;
    gw_dev_unlock();
    static bool v = false; // kept across runs: each report changes the value
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(g_m);
        const int want = g_got + 1;
        lock.unlock();
        v = !v; // a changed value: never dropped as unchanged
        if (sf_obj_dp_report_async(nullptr, v ? "{\"1\":true}" : "{\"1\":false}", FALSE) != OPRT_OK) {
            state.SkipWithError("report refused");
            return;
        }
        lock.lock();
        if (!g_cv.wait_for(lock, std::chrono::seconds(5), [&] { return g_got >= want; })) {
            state.SkipWithError("not received");
            return;
        }
        lock.unlock();
        // And confirmed: the completion has set the state.
        while (true) {
            gw_dev_lock();
            const bool confirmed = dp->pv_stat == VALID_CLOUD;
            gw_dev_unlock();
            if (confirmed) {
                break;
            }
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The same text published through the channel as it stands, one at a time,
// each until received and acknowledged.
void BM_BareReportToCloud(benchmark::State& state)
{
    if (!link_up(false)) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    ReportMessage report;
    RFC_DATA_S& rfc = report.rfc;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(g_m);
        const int want = g_got + 1;
        ++g_outstanding;
        lock.unlock();
        if (mqc_dp_report_async(&rfc, 15, acked, nullptr) != OPRT_OK) {
            state.SkipWithError("publish refused");
            return;
        }
        lock.lock();
        if (!g_cv.wait_for(lock, std::chrono::seconds(5),
                           [&] { return g_got >= want && g_outstanding == 0; })) {
            state.SkipWithError("not received");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UnlockPlainAgainstTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CloudRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CloudEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReportsProtocol4)->UseRealTime();
BENCHMARK(BM_RawQos1Publish)->UseRealTime();
BENCHMARK(BM_ReportPathToCloud)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareReportToCloud)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        return ravu_test::LoopbackNamespace::run_program(argc, argv); // fixed broker port
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The cloud's client, the channel, the device and the broker go before
    // the process does: nothing of the run outlives it.
    if (g_cloud != nullptr) {
        release_mqtt_hand(g_cloud);
    }
    if (g_echo != nullptr) {
        release_mqtt_hand(g_echo);
    }
    delete g_world;
    return 0;
}
