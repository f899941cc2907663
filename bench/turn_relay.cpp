// links: p2p
// TURN relay throughput: datagrams per second from host a to turnutils_peer in
// host b, echoed back, once through coturn (Send indication out, Data
// indication back) and once as direct UDP between the same namespaces, in the
// same run, with their ratio. Needs root; skipped otherwise. And the CPU a
// Send indication costs to build: sendto on a TURN socket against a plain UDP
// send of the same datagram, on loopback.
#include "p2p/p2p_log.h"
#include "p2p/turn/turn_sock.h"

#include "common/free_port.h"
#include "common/wait_until.h"
#include "p2p/p2p_topology.h"
#include "p2p/stun_loop_util.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace
{

constexpr size_t kPayload = 1000;
constexpr int kWindow = 16;        // datagrams in flight
constexpr int kRoundTrips = 20000; // per measurement
const std::string kData(kPayload, 'd');

// Echo traffic with kWindow datagrams in flight; send() sends one, the
// owner counts echoes in *echoed. Returns round trips per second.
template <class Send> double pump(stuntest::TestLoop& loop, const int& echoed, Send send)
{
    int sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (echoed < kRoundTrips) {
        while (sent < kRoundTrips && sent - echoed < kWindow) {
            send();
            ++sent;
        }
        const int before = echoed;
        // A lost datagram is given up after a while so the window moves on.
        if (!loop.run_until([&] { return echoed > before; }, std::chrono::milliseconds(200))) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return seconds > 0 ? echoed / seconds : 0;
}

struct Direct {
    uv_udp_t udp{};
    int echoed = 0;
    char buf[2048];
};

double direct_rate()
{
    stuntest::TestLoop loop;
    Direct d;
    uv_udp_init(loop.get(), &d.udp);
    d.udp.data = &d;
    sockaddr_in any{};
    uv_ip4_addr("0.0.0.0", 0, &any);
    uv_udp_bind(&d.udp, reinterpret_cast<const sockaddr*>(&any), 0);
    uv_udp_recv_start(
        &d.udp,
        [](uv_handle_t* h, size_t, uv_buf_t* b) {
            auto* self = static_cast<Direct*>(h->data);
            *b = uv_buf_init(self->buf, sizeof(self->buf));
        },
        [](uv_udp_t* h, ssize_t n, const uv_buf_t*, const sockaddr*, unsigned) {
            if (n > 0) {
                ++static_cast<Direct*>(h->data)->echoed;
            }
        });
    sockaddr_in peer{};
    uv_ip4_addr("203.0.113.10", 3480, &peer);
    const double rate = pump(loop, d.echoed, [&] {
        uv_buf_t b = uv_buf_init(const_cast<char*>(kData.data()), kPayload);
        uv_udp_try_send(&d.udp, &b, 1, reinterpret_cast<const sockaddr*>(&peer));
    });
    uv_close(reinterpret_cast<uv_handle_t*>(&d.udp), nullptr);
    loop.drain();
    return rate;
}

struct Relayed {
    int status = -1;
    int echoed = 0;
};

double relayed_rate()
{
    stuntest::TestLoop loop;
    Relayed r;
    ravu_p2p_turn_sock_cfg cfg;
    ravu_p2p_turn_sock_cfg_default(&cfg);
    cfg.loop = loop.get();
    ravu_p2p_convert_sockaddr3(&cfg.local, "0.0.0.0", 0);
    snprintf(cfg.server, sizeof(cfg.server), "198.51.100.2");
    cfg.port = 3478;
    snprintf(cfg.username, sizeof(cfg.username), "%s", p2ptest::Coturn::kUser);
    snprintf(cfg.password, sizeof(cfg.password), "%s", p2ptest::Coturn::kPassword);
    cfg.on_status = [](ravu_p2p_turn_sock* s, int st) {
        static_cast<Relayed*>(ravu_p2p_turn_sock_get_user_data(s))->status = st;
    };
    cfg.on_rx_data = [](ravu_p2p_turn_sock* s, const uv_buf_t*, const ravu_p2p_sockaddr*) {
        ++static_cast<Relayed*>(ravu_p2p_turn_sock_get_user_data(s))->echoed;
    };
    ravu_p2p_turn_sock* sock = nullptr;
    if (ravu_p2p_turn_sock_create(&cfg, &sock) != 0) {
        return 0;
    }
    ravu_p2p_turn_sock_set_user_data(sock, &r);
    double rate = 0;
    if (loop.run_until([&] { return r.status >= 0; }, std::chrono::seconds(10)) && r.status == 0) {
        ravu_p2p_sockaddr peer{};
        ravu_p2p_convert_sockaddr3(&peer, "203.0.113.10", 3480);
        ravu_p2p_turn_sock_create_permission(sock, 1, &peer);
        loop.run_until([] { return false; }, std::chrono::milliseconds(100)); // the permission is in place
        const uv_buf_t b = uv_buf_init(const_cast<char*>(kData.data()), kPayload);
        rate = pump(loop, r.echoed, [&] { ravu_p2p_turn_sock_sendto(sock, &b, &peer); });
    }
    ravu_p2p_turn_sock_destroy(sock);
    loop.drain();
    return rate;
}

// Moves the calling thread into a namespace and back when it goes.
class InNamespace
{
public:
    explicit InNamespace(const std::string& ns)
    {
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            close(fd);
        }
    }
    ~InNamespace()
    {
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
            close(home_);
        }
    }
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

void BM_TurnRelayVersusDirect(benchmark::State& state)
{
    ravu_p2p_log_set_quiet(1);
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    p2ptest::Topology topo;
    if (!topo.ok()) {
        state.SkipWithError("cannot build the namespace topology");
        return;
    }
    p2ptest::Coturn coturn(topo.ns('s'), 3478,
                           {"--listening-ip", "198.51.100.2", "--relay-ip", "198.51.100.2"});
    ravu_test::Child peer(
        {"/usr/sbin/ip", "netns", "exec", topo.ns('b'), "turnutils_peer", "-L", "203.0.113.10"});
    if (!coturn.ready() || !ravu_test::wait_until([&] {
            return topo.exec('b', "ss -Hlun").find("203.0.113.10:3480") != std::string::npos;
        })) {
        state.SkipWithError("coturn or turnutils_peer did not start");
        return;
    }
    InNamespace in_a(topo.ns('a'));
    if (!in_a.ok()) {
        state.SkipWithError("cannot enter host a");
        return;
    }
    double direct = 0;
    double relayed = 0;
    for (auto _ : state) {
        direct = direct_rate();
        relayed = relayed_rate();
    }
    state.counters["direct_dgram_s"] = direct;
    state.counters["turn_dgram_s"] = relayed;
    state.counters["turn_over_direct"] = direct > 0 ? relayed / direct : 0;
}
BENCHMARK(BM_TurnRelayVersusDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loopback sink for the build-cost benchmark: binds, receives nothing.
struct Sink {
    int fd = -1;
    uint16_t port = 0;
    Sink()
    {
        fd = ravu_test::bind_loopback(SOCK_DGRAM);
        port = ravu_test::local_port(fd);
    }
    ~Sink() { close(fd); }
};

void BM_SendIndication(benchmark::State& state)
{
    ravu_p2p_log_set_quiet(1);
    Sink sink;
    stuntest::TestLoop loop;
    ravu_p2p_turn_sock_cfg cfg;
    ravu_p2p_turn_sock_cfg_default(&cfg);
    cfg.loop = loop.get();
    ravu_p2p_convert_sockaddr3(&cfg.local, "127.0.0.1", 0);
    snprintf(cfg.server, sizeof(cfg.server), "127.0.0.1");
    cfg.port = sink.port;
    ravu_p2p_turn_sock* sock = nullptr;
    if (ravu_p2p_turn_sock_create(&cfg, &sock) != 0) {
        state.SkipWithError("cannot create the socket");
        return;
    }
    ravu_p2p_sockaddr peer{};
    ravu_p2p_convert_sockaddr3(&peer, "203.0.113.10", 3480);
    const uv_buf_t b = uv_buf_init(const_cast<char*>(kData.data()), kPayload);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ravu_p2p_turn_sock_sendto(sock, &b, &peer));
        // Keep the sink's buffer from filling: drop what arrived.
        char drain[2048];
        while (recv(sink.fd, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
        }
    }
    state.SetItemsProcessed(state.iterations());
    ravu_p2p_turn_sock_destroy(sock);
    loop.drain();
}
BENCHMARK(BM_SendIndication);

// The same datagram size sent as plain UDP: the difference is the building.
void BM_PlainUdpSend(benchmark::State& state)
{
    Sink sink;
    const int fd = ravu_test::bind_loopback(SOCK_DGRAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sink.port);
    // A Send indication of kPayload bytes to an IPv4 peer: header 20, peer 12,
    // DATA 4 + kPayload, SOFTWARE 24, FINGERPRINT 8.
    const std::string datagram(kPayload + 68, 'u');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        char drain[2048];
        while (recv(sink.fd, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}
BENCHMARK(BM_PlainUdpSend);

} // namespace
