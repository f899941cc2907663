// links: cloud base platform
// QoS 1 publishes of a data-point-sized message through mosquitto on loopback,
// at most 8 outstanding (the client's slots), against mosquitto_pub sending the
// same number of lines at QoS 1; and the latency from a publish by one client
// to the receive callback of another.
#include "bench_cloud_source.h"

#include "../tests/cloud/cloud_peers.h"
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"
#include "base/queue/cmmod.h"
#include "base/timer/sys_timer.h"
#include "cloud/mqtt/mqtt_client.h"
#include "common/subprocess.h"
#include "platform/resolver.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace
{

using Clock = std::chrono::steady_clock;
// Each iteration publishes this many messages, the same count as the lines handed to
// mosquitto_pub, so items per second compare one for one.
constexpr int kBatch = 1000;
// Sent as sizeof kPayload - 1 bytes, without the terminating NUL.
constexpr char kPayload[] = "{\"devId\":\"bench\",\"dps\":{\"239\":true},\"t\":1700000000}";

// State shared by every client's callbacks across all benchmarks. Each field is read and written
// only under m, and each change notifies cv.
struct Sync {
    std::mutex m;
    std::condition_variable cv;
    // Publishes taken but whose QoS 1 completion (on_qos) has not yet come back.
    int outstanding = 0;
    // Counts messages from any client, since each client is created with on_msg.
    int received = 0;
    bool connected = 0;
    // When the latest message arrived; the latency benchmark subtracts its publish start from
    // this.
    Clock::time_point got_at;
};
Sync s_sync;

void on_qos(OPERATE_RET, VOID_T*)
{
    std::lock_guard<std::mutex> lock(s_sync.m);
    --s_sync.outstanding;
    s_sync.cv.notify_all();
}
void on_msg(BYTE_T*, UINT_T)
{
    std::lock_guard<std::mutex> lock(s_sync.m);
    ++s_sync.received;
    s_sync.got_at = Clock::now();
    s_sync.cv.notify_all();
}
void on_conn()
{
    std::lock_guard<std::mutex> lock(s_sync.m);
    s_sync.connected = true;
    s_sync.cv.notify_all();
}

// The static's initializer runs once per process, so benchmarks that call this again do not bring
// the timer, queue and DNS cache up twice. It also maps the broker's name to the loopback broker
// before any client resolves it.
void base_up()
{
    static bool done = [] {
        unw_init_dns_cache();
        system_timer_init();
        cmmod_init();
        plat_resolver_map("broker.test", 0x7F000001);
        return true;
    }();
    (void)done;
}

MQ_HANDLE connect_client(const cloudtest::Mosquitto& broker, const char* topic, const char* id)
{
    const CHAR_T* hosts[] = {"broker.test"};
    const MQ_CLIENT_IF_S ident{topic, id, cloudtest::Mosquitto::kUser, cloudtest::Mosquitto::kPass};
    MQ_HANDLE h = nullptr;
    create_mqtt_hand(hosts, 1, broker.plain_port(), FALSE, &ident, 60, on_msg, &h);
    {
        // Cleared before the callback is registered, so a flag left by an earlier client cannot
        // end the wait below early.
        std::lock_guard<std::mutex> lock(s_sync.m);
        s_sync.connected = false;
    }
    mqtt_register_cb(h, on_conn, nullptr, nullptr, nullptr, nullptr);
    mqtt_client_start(h, "mq_bench");
    std::unique_lock<std::mutex> lock(s_sync.m);
    // The wait's result is not checked: after 10 s the handle is returned even if the client never
    // connected.
    s_sync.cv.wait_for(lock, std::chrono::seconds(10), [] { return s_sync.connected; });
    return h;
}

void BM_Qos1PublishThroughMosquitto(benchmark::State& state)
{
    base_up();
    cloudtest::Mosquitto broker;
    MQ_HANDLE h = connect_client(broker, "bench/in", "bench-pub");
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            {
                std::unique_lock<std::mutex> lock(s_sync.m);
                // The slot is taken before the publish, so its completion can never drive the
                // count below zero; at most 8 are in flight.
                s_sync.cv.wait(lock, [] { return s_sync.outstanding < 8; });
                ++s_sync.outstanding;
            }
            mqtt_publish_async(h, "bench/up", 1, reinterpret_cast<const BYTE_T*>(kPayload),
                               sizeof kPayload - 1, 0, on_qos, nullptr);
        }
        std::unique_lock<std::mutex> lock(s_sync.m);
        // The iteration ends only when every completion of its 1000 publishes is back, so its time
        // covers the whole batch.
        s_sync.cv.wait(lock, [] { return s_sync.outstanding == 0; });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    mqtt_client_quit(h);
}
BENCHMARK(BM_Qos1PublishThroughMosquitto)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MosquittoPubSameLoad(benchmark::State& state)
{
    cloudtest::Mosquitto broker;
    cloudtest::TempDir dir;
    {
        std::ofstream f(dir.file("lines"));
        for (int i = 0; i < kBatch; ++i) {
            f << kPayload << "\n";
        }
    }
    const std::string sh = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.plain_port()) +
                           " -u " + cloudtest::Mosquitto::kUser + " -P " + cloudtest::Mosquitto::kPass +
                           " -V mqttv31 -q 1 -t bench/up -l < " + dir.file("lines");
    for (auto _ : state) {
        // Every iteration starts a new shell and client, so process start and connection are
        // inside the measured time.
        ravu_test::run({"/bin/sh", "-c", sh});
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MosquittoPubSameLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiveLatency(benchmark::State& state)
{
    base_up();
    cloudtest::Mosquitto broker;
    MQ_HANDLE rx = connect_client(broker, "bench/down", "bench-rx");
    // The sender listens on a topic nothing publishes to, so only rx's receipt moves the shared
    // count.
    MQ_HANDLE tx = connect_client(broker, "bench/unused", "bench-tx");
    for (auto _ : state) {
        int before = 0;
        {
            std::lock_guard<std::mutex> lock(s_sync.m);
            // Read before publishing, so a message that arrives before the wait starts still ends
            // it.
            before = s_sync.received;
        }
        const auto t0 = Clock::now();
        mqtt_publish_async(tx, "bench/down", 0, reinterpret_cast<const BYTE_T*>(kPayload),
                           sizeof kPayload - 1, 0, nullptr, nullptr);
        std::unique_lock<std::mutex> lock(s_sync.m);
        s_sync.cv.wait(lock, [&] { return s_sync.received > before; });
        // The time runs from just before the publish to the callback's own stamp, so this thread's
        // wakeup after notify is not counted.
        state.SetIterationTime(std::chrono::duration<double>(s_sync.got_at - t0).count());
    }
    mqtt_client_quit(tx);
    mqtt_client_quit(rx);
}
BENCHMARK(BM_ReceiveLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
