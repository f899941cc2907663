// links: p2p
// The relay link's cost. In process: wrapping a 1400-byte KCP datagram in a
// data frame and cutting it out of the TCP stream again, beside a memcpy of
// the same bytes. End to end: datagrams per second through TCP and UDP relay
// sessions echoed by the relay double on loopback, beside the double's own
// echo rate of bare UDP datagrams measured in the same run (the double, a
// Python program, is expected to be the limit).
#include "bench_cloud_source.h"
#include "p2p/p2p_log.h"
#include "p2p/relay/relay_handshake.h"
#include "p2p/relay/relay_session.h"
#include "p2p/relay/relay_tcp_reasm.h"
#include "p2p/relay_peers.h"
#include "p2p/stun_loop_util.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Every benchmark here moves 1400-byte datagrams; the echo benchmarks send them in batches of
// kBatch (16) before waiting for replies.
constexpr uint32_t kDatagram = 1400;
constexpr int kBatch = 16;

void BM_DataFrameEncodeAndReassemble(benchmark::State& state)
{
    std::vector<uint8_t> datagram(kDatagram, 0x5A);
    std::array<uint8_t, RELAY_DATA_BUFFER_SIZE> frame{};
    auto reasm = std::make_unique<relay_tcp_reasm>();
    reasm->fill = 0;
    for (auto _ : state) {
        uint32_t pos = 0;
        // pos starts at 0 in each iteration, so every frame is written from the start of frame,
        // and the encoder leaves its length in pos.
        relay_session_encode_tcp_in_kcp(nullptr, datagram.data(), kDatagram, frame.data(), frame.size(),
                                        &pos);
        relay_tcp_reasm_push(reasm.get(), frame.data(), pos);
        const uint8_t* whole = nullptr;
        uint32_t size = 0;
        // whole and size come back from the reassembler and are fed to the decoder, so decoding
        // reads the reassembler's copy, not frame.
        relay_tcp_reasm_next(reasm.get(), &whole, &size);
        uint32_t len = 0;
        benchmark::DoNotOptimize(relay_session_decode_tcp_in_kcp(nullptr, whole, size, &len));
        // Popping the consumed size after each frame keeps buffered bytes from piling up across
        // iterations.
        relay_tcp_reasm_pop(reasm.get(), size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDatagram);
}
BENCHMARK(BM_DataFrameEncodeAndReassemble);

// Baseline: a single copy of the same 1400 bytes; ClobberMemory makes the copy count as observable
// so it is not removed.
void BM_MemcpyOfTheSameBytes(benchmark::State& state)
{
    std::vector<uint8_t> datagram(kDatagram, 0x5A);
    std::vector<uint8_t> copy(kDatagram);
    for (auto _ : state) {
        memcpy(copy.data(), datagram.data(), kDatagram);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDatagram);
}
BENCHMARK(BM_MemcpyOfTheSameBytes);

// Both objects are function-local statics, so the double is built on first use and shared by all
// three end-to-end benchmarks.
relaytest::RelayDouble& echo_double()
{
    static relaytest::RelayOptions options = [] {
        relaytest::RelayOptions o;
        o.echo = true;
        o.raw_echo = true;
        o.knobs = {"quiet_data=1"};
        return o;
    }();
    static relaytest::RelayDouble relay(options);
    return relay;
}

// Built once per benchmark before its timed loop, so every send carries the same bytes.
std::string kcp_datagram()
{
    std::string d(kDatagram, 'k');
    d[0] = 1;
    d[1] = 0;
    d[2] = 0x05; // a length the datagram holds
    d[3] = 0x00;
    return d;
}

// Function pointers let one session_echo drive TCP and UDP sessions, whose calls differ only in
// the session and config types.
template <class Session, class Cfg> struct SessionApi {
    int (*create)(const Cfg*, Session**);
    int (*destroy)(Session*);
    int (*send)(Session*, const uint8_t*, uint32_t);
    int (*set_user_data)(Session*, void*);
    void* (*get_user_data)(const Session*);
};

// Connects a session to the double on loopback, waits up to 10 s for status 1, then per iteration
// sends a batch and waits for its echoes.
template <class Session, class Cfg>
void session_echo(benchmark::State& state, const SessionApi<Session, Cfg>& api, const std::string& scheme,
                  uint16_t port)
{
    ravu_p2p_log_set_quiet(1);
    struct Owner {
        int status = 0;
        int received = 0;
    } owner;
    stuntest::TestLoop loop;
    Cfg cfg{};
    cfg.loop = loop.get();
    cfg.device_role = 1;
    // The callbacks find the owner through the session's user data.
    static const SessionApi<Session, Cfg>* current = nullptr;
    // The callbacks are captureless lambdas turned into plain function pointers, so they cannot
    // capture api and reach it through this static instead.
    current = &api;
    cfg.on_status = [](Session* s, int st) { static_cast<Owner*>(current->get_user_data(s))->status = st; };
    cfg.on_data = [](Session* s, const uv_buf_t*) {
        ++static_cast<Owner*>(current->get_user_data(s))->received;
    };
    snprintf(cfg.own_id, sizeof(cfg.own_id), "bench-device");
    snprintf(cfg.peer_id, sizeof(cfg.peer_id), "bench-client");
    const relaytest::Token t;
    snprintf(cfg.token, sizeof(cfg.token),
             R"({"urls":["%s4:127.0.0.1:%u"],"domain":"relay.test","sessionId":"%s","username":"%s",)"
             R"("credential":"%s"})",
             scheme.c_str(), port, t.session_id.c_str(), t.username.c_str(), t.credential.c_str());
    Session* session = nullptr;
    if (api.create(&cfg, &session) != 0) {
        state.SkipWithError("session not made");
        return;
    }
    // Must come before run_until below, because both callbacks cast the session's user data to
    // Owner.
    api.set_user_data(session, &owner);
    // Status 0 means no report yet; any other value than 1 counts as a failed connection.
    if (!loop.run_until([&] { return owner.status != 0; }, std::chrono::seconds(10)) || owner.status != 1) {
        api.destroy(session);
        // The loop is drained after destroy, before it leaves scope at return.
        loop.drain();
        state.SkipWithError("no relay connection");
        return;
    }
    const std::string d = kcp_datagram();
    int64_t echoed = 0;
    for (auto _ : state) {
        // Counting from before means only this batch's echoes are added.
        const int before = owner.received;
        for (int i = 0; i < kBatch; ++i) {
            api.send(session, reinterpret_cast<const uint8_t*>(d.data()), kDatagram);
        }
        // The result is ignored: after 1 s the loop moves on, so with 15 of 16 echoes back echoed
        // grows by 15.
        loop.run_until([&] { return owner.received - before >= kBatch; }, std::chrono::seconds(1));
        echoed += owner.received - before;
    }
    // kIsRate divides echoed by elapsed time, real time under UseRealTime, giving echoed datagrams
    // per second.
    state.counters["datagrams_per_s"] =
        benchmark::Counter(static_cast<double>(echoed), benchmark::Counter::kIsRate);
    api.destroy(session);
    loop.drain();
}

void BM_TcpSessionEchoThroughDouble(benchmark::State& state)
{
    relaytest::RelayDouble& relay = echo_double();
    const SessionApi<ravu_p2p_tcp_session, ravu_p2p_tcp_session_cfg> api = {
        ravu_p2p_tcp_session_create, ravu_p2p_tcp_session_destroy, ravu_p2p_tcp_session_send,
        ravu_p2p_tcp_session_set_user_data, ravu_p2p_tcp_session_get_user_data};
    // The TCP variant passes scheme "tcp" and the double's TCP port; the UDP one below does the
    // same with "udp".
    session_echo(state, api, "tcp", relay.tcp_port());
}
BENCHMARK(BM_TcpSessionEchoThroughDouble)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UdpSessionEchoThroughDouble(benchmark::State& state)
{
    relaytest::RelayDouble& relay = echo_double();
    const SessionApi<ravu_p2p_udp_session, ravu_p2p_udp_session_cfg> api = {
        ravu_p2p_udp_session_create, ravu_p2p_udp_session_destroy, ravu_p2p_udp_session_send,
        ravu_p2p_udp_session_set_user_data, ravu_p2p_udp_session_get_user_data};
    session_echo(state, api, "udp", relay.udp_port());
}
BENCHMARK(BM_UdpSessionEchoThroughDouble)->UseRealTime()->Unit(benchmark::kMillisecond);

// The double echoing bare datagrams: the ceiling for both sessions above.
void BM_DoubleOwnEchoRate(benchmark::State& state)
{
    relaytest::RelayDouble& relay = echo_double();
    // The socket is not bound; it gets a local port on the first sendto, and echoes come back to
    // it.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(relay.raw_echo_port());
    // A 1-second receive timeout makes recv fail rather than block forever when an echo is lost.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const std::string d = kcp_datagram();
    std::array<char, 2048> in{};
    int64_t echoed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        for (int i = 0; i < kBatch; ++i) {
            // A timeout or error gives up on the rest of the batch, so echoed counts only
            // datagrams actually received.
            if (recv(fd, in.data(), in.size(), 0) <= 0) {
                break;
            }
            ++echoed;
        }
    }
    close(fd);
    // Reported as the same counter and kind of rate as the session benchmarks, so the three
    // figures compare directly.
    state.counters["datagrams_per_s"] =
        benchmark::Counter(static_cast<double>(echoed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DoubleOwnEchoRate)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
