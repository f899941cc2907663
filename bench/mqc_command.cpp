// links: device cloud device_core base platform GTest::gtest
// sources: tests/device/mqc_env.cpp tests/device/device_env.cpp tests/device/radio_sniffer.cpp tests/device_dp/unlinked_service_fakes_real_engine.cpp tests/base/kv_test_util.cpp
// The main MQTT channel through mosquitto in a network namespace of its own
// (fixed port 1883; needs root): a protocol-5 command with "ackId" from a
// cloud client to the protocol-26 acknowledgement back at it, against that
// client's own round trip through the same broker; and protocol-4 reports per
// second with 8 outstanding, against raw QoS 1 publishes of the same size on
// the same client (the codec's cost). The data-point engine is the real one:
// a report through its whole path (verify, cache, pack, publish QoS 1) until
// the cloud's client has it, against a bare publish of the same text through
// the channel.
#include "bench_cloud_source.h"

#include "../tests/device/mqc_env.h"
#include "base/crypto/aes.h"
#include "base/crypto/crc32.h"
#include "base/log/log.h"
#include "cloud/cloud_peers.h"
#include "common/loopback_namespace.h"
#include "device/dp/smart_frame.h"
#include "device/mqc/mqc_app_internal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kOutstanding = 8;
constexpr char kDps[] = "{\"dps\":{\"239\":true},\"t\":1700000000}";

struct World {
    mqctest::Device dev{mqctest::Brokers{"", "broker.test", "", 2}};
    cloudtest::DeviceBroker broker{mqctest::kDevId, mqctest::py_passwd(mqctest::kKey), 1883, 0};
    bool ok = false;
};
World* g_world = nullptr;

// The cloud's client: sends commands, gets what the device publishes and its own echo.
std::mutex g_m;
std::condition_variable g_cv;
int g_got = 0;
int g_outstanding = 0;
bool g_cloud_up = false;
int g_echo_up = 0;
MQ_HANDLE g_cloud = nullptr;
// A bare client that answers each message on "bench/ping" on "bench/echo"
// from its receive callback, as the device answers a command: the floor of
// a command's shape (two passes through the broker and a client between).
MQ_HANDLE g_echo = nullptr;

void cloud_msg(BYTE_T*, UINT_T)
{
    std::lock_guard<std::mutex> lock(g_m);
    ++g_got;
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

// A format-B frame around an exact plain text (a root member the codec's
// packer does not add: "ackId").
std::vector<BYTE_T> command_frame(const std::string& plain)
{
    std::vector<BYTE_T> body(plain.begin(), plain.end());
    const size_t pad = 16 - body.size() % 16;
    body.insert(body.end(), pad, static_cast<BYTE_T>(pad));
    std::vector<BYTE_T> frame = {'2', '.', '2', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    const size_t head = frame.size();
    frame.resize(head + body.size());
    aes128_ecb_encode_raw(body.data(), static_cast<UINT_T>(body.size()), frame.data() + head,
                          reinterpret_cast<const BYTE_T*>(mqctest::kLocalKey));
    const UINT_T crc = hash_crc32i_total(frame.data() + 7, static_cast<USHORT_T>(frame.size() - 7));
    for (int i = 0; i < 4; ++i) {
        frame[3 + i] = static_cast<BYTE_T>(crc >> (24 - 8 * i));
    }
    return frame;
}

void BM_CommandToAck(benchmark::State& state)
{
    if (!world_up()) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    const std::vector<BYTE_T> frame = command_frame(
        "{\"protocol\":5,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}},\"ackId\":\"bench\"}");
    round_trip(state, "smart/device/in/devid1", frame.data(), static_cast<UINT_T>(frame.size()));
}

void BM_CloudRoundTrip(benchmark::State& state)
{
    if (!world_up()) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    const BYTE_T ping[] = "{\"protocol\":26,\"data\":{\"ackId\":\"bench\"}}";
    round_trip(state, "bench/echo", ping, sizeof ping - 1);
}

// The same shape with a bare client where the device is.
void BM_CloudEchoRoundTrip(benchmark::State& state)
{
    if (!world_up()) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    const std::vector<BYTE_T> frame = command_frame(
        "{\"protocol\":5,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}},\"ackId\":\"bench\"}");
    round_trip(state, "bench/ping", frame.data(), static_cast<UINT_T>(frame.size()));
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
    if (!world_up()) {
        state.SkipWithError("broker or channel not up");
        return;
    }
    ReportMessage report;
    RFC_DATA_S& rfc = report.rfc;
    paced(state, [&] { return mqc_dp_report_async(&rfc, 15, acked, nullptr); });
}

void BM_RawQos1Publish(benchmark::State& state)
{
    if (!world_up()) {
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
    if (!world_up()) {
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
    if (!world_up()) {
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

BENCHMARK(BM_CommandToAck)->Unit(benchmark::kMicrosecond)->UseRealTime();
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
