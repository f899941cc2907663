// links: device cloud device_core base platform GTest::gtest
// sources: tests/device/enrol_world.cpp tests/device/mqc_env.cpp tests/device/device_env.cpp tests/device/radio_sniffer.cpp tests/device/unlinked_service_fakes.cpp tests/base/kv_test_util.cpp
// The start of an activated device in a network namespace of its own (fixed
// ports 443, 1883 and 8883; needs root): from the bring-up on its stored
// folder to the main MQTT channel's login at mosquitto, against the TLS
// handshakes that start makes (requests in the local cloud's journal, logins
// in mosquitto's log), done by the same TLS client to the same peers. Goal:
// the start within twice the handshakes' own time. The second benchmark
// prints both medians (start_ms, handshakes_ms), their "ratio" and the goal
// ("ratio_goal", 2) beside it.
#include "bench_cloud_source.h"

#include "../tests/device/enrol_world.h"
#include "../tests/device/unlinked_service_fakes.h"
#include "base/log/log.h"
#include "base/net/uni_network.h"
#include "cloud/cloud_test_env.h"
#include "cloud/tls/ravu_tls.h"
#include "common/loopback_namespace.h"
#include "common/wait_until.h"
#include "device/mqc/mqc_app.h"
#include "device_core/gw_cntl.h"
#include "platform/reboot.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cJSON.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace
{

struct World {
    enroltest::OnlineCloud peers;
    std::unique_ptr<enroltest::Device> dev;
    bool ok = false;
};
World* g_world = nullptr;

// What one start costs in handshakes, measured by the start benchmark.
int g_cloud_handshakes = 0;
int g_broker_handshakes = 1;
// Each timed start, in ms, for the median beside the handshakes'.
std::vector<double> g_start_ms;
constexpr double kRatioGoal = 2.0;

double median_of(std::vector<double> v)
{
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int cloud_requests(cloudtest::CloudSim& cloud)
{
    cJSON* j = cJSON_Parse(cloud.ctl("GET", "/ctl/api/counts", "").c_str());
    int n = 0;
    for (const cJSON* c = j != nullptr ? j->child : nullptr; c != nullptr; c = c->next) {
        n += cJSON_IsNumber(c) ? c->valueint : 0;
    }
    cJSON_Delete(j);
    return n;
}

// An activated device, powered off, on its folder.
bool world_up()
{
    if (g_world != nullptr) {
        return g_world->ok;
    }
    cloudtest::base_up();
    SetLogManageAttr(LOG_LEVEL_ERR);
    devtest::start_runners();
    plat_reboot_set_catcher([] { ++enroltest::reboots(); });
    plat_resolver_map("api.test", 0x7F000001);
    plat_setting_set("cloud.region.AY.api", "https://api.test/d.json");
    g_world = new World();
    if (!g_world->peers.ok()) {
        return false;
    }
    g_world->dev = std::make_unique<enroltest::Device>(cloudtest::Pki::get().file("ca.pem"));
    g_world->ok = g_world->dev->ok() && g_world->dev->enrol();
    g_world->dev->power_off();
    return g_world->ok;
}

// The MQTT client's own socket calls around the handshake.
int sock_send(void* ctx, const unsigned char* buf, size_t len)
{
    const INT_T n = unw_send(*static_cast<int*>(ctx), buf, static_cast<UINT_T>(len));
    return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : n;
}

int sock_recv(void* ctx, unsigned char* buf, size_t len)
{
    const ssize_t n = ::recv(*static_cast<int*>(ctx), buf, len, MSG_DONTWAIT);
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    }
    return static_cast<int>(n);
}

// One TCP connect and TLS handshake as the device's clients make them.
bool handshake(const char* host, uint16_t port)
{
    int fd = unw_socket_create(PROTOCOL_TCP);
    ravu_tls_hander h = nullptr;
    const bool ok = fd >= 0 && unw_disable_nagle(fd) == 0 && unw_connect(fd, 0x7F000001, port) == 0 &&
                    ravu_tls_connect(&h, host, port, TRUE, &fd, sock_send, sock_recv, fd, 5) == OPRT_OK;
    if (h != nullptr) {
        ravu_tls_disconnect(h);
    }
    if (fd >= 0) {
        unw_close(fd);
    }
    return ok;
}

// Online, looked at every 100 us: wait_until's back-off (1, 2, 4, 8 ms)
// would round a start of a few ms up to its next look.
bool online_within(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!enroltest::online()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void BM_ActivatedStartToMqttConnected(benchmark::State& state)
{
    if (!world_up()) {
        state.SkipWithError("cloud, broker or enrolment not up");
        return;
    }
    cloudtest::CloudSim& cloud = g_world->peers.cloud();
    cloudtest::DeviceBroker& broker = g_world->peers.broker();
    const std::string login = "as " + g_world->peers.dev_id();
    int requests = 0;
    size_t logins = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int requests_before = cloud_requests(cloud);
        const size_t logins_before = broker.log_count(login);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (!g_world->dev->power_on() || !online_within(std::chrono::seconds(20))) {
            state.SkipWithError("not online");
            return;
        }
        g_start_ms.push_back(ms_since(t0));
        state.PauseTiming();
        requests += cloud_requests(cloud) - requests_before;
        ravu_test::wait_until([&] { return broker.log_count(login) > logins_before; });
        logins += broker.log_count(login) - logins_before;
        g_world->dev->power_off();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cloud_handshakes"] = requests / n;
    state.counters["broker_handshakes"] = static_cast<double>(logins) / n;
    g_cloud_handshakes = static_cast<int>(requests / n + 0.5);
    g_broker_handshakes = static_cast<int>(static_cast<double>(logins) / n + 0.5);
}

// The handshakes of one start, by the same client: each to the cloud's
// HTTPS port or mosquitto's TLS port.
void BM_TlsHandshakesOfOneStart(benchmark::State& state)
{
    if (!world_up()) {
        state.SkipWithError("cloud, broker or enrolment not up");
        return;
    }
    std::vector<double> took;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < g_cloud_handshakes; ++i) {
            if (!handshake("api.test", 443)) {
                state.SkipWithError("cloud handshake failed");
                return;
            }
        }
        for (int i = 0; i < g_broker_handshakes; ++i) {
            if (!handshake("broker.test", 8883)) {
                state.SkipWithError("broker handshake failed");
                return;
            }
        }
        took.push_back(ms_since(t0));
    }
    state.counters["handshakes"] = g_cloud_handshakes + g_broker_handshakes;
    const double start_ms = median_of(g_start_ms);
    const double handshakes_ms = median_of(took);
    state.counters["start_ms"] = start_ms;
    state.counters["handshakes_ms"] = handshakes_ms;
    if (handshakes_ms > 0 && start_ms > 0) {
        state.counters["ratio"] = start_ms / handshakes_ms;
        state.counters["ratio_goal"] = kRatioGoal;
    }
}

BENCHMARK(BM_ActivatedStartToMqttConnected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_TlsHandshakesOfOneStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

} // namespace

int main(int argc, char** argv)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        // Fixed ports: the whole run moves into a namespace of its own.
        return ravu_test::LoopbackNamespace::run_program(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The device, the local cloud and the broker go before the process does:
    // nothing of the run outlives it.
    delete g_world;
    return 0;
}
