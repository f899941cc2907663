// links: p2p
// How soon the NAT detector reports a server it cannot use: a name request
// that cannot start, and an IPv4 literal for the IPv6 detector. Both come at
// once (a few milliseconds), not after the 5 s of the name phase; the tests
// check what is reported, this measures when.
#include "p2p/nat/nat_detector.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_sockaddr.h"

#include "common/free_port.h"
#include "p2p/stun_loop_util.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sys/socket.h>

namespace
{

struct Row {
    const char* local;
    const char* server1;
    const char* server2;
};

int s_reports = 0;

void BM_NatDetectorReportsFailure(benchmark::State& state, Row row)
{
    const int quiet = ravu_p2p_log_set_quiet(1);
    stuntest::TestLoop loop;
    const ravu_test::HeldPort closed(SOCK_DGRAM, ravu_test::HeldPort::refusing); // nobody answers there
    const uint16_t port = closed.port();
    for (auto _ : state) {
        ravu_p2p_nat_detector_cfg cfg{};
        cfg.loop = loop.get();
        snprintf(cfg.server1, sizeof(cfg.server1), "%s", row.server1);
        snprintf(cfg.server2, sizeof(cfg.server2), "%s", row.server2);
        cfg.port1 = port;
        cfg.port2 = port;
        ravu_p2p_convert_sockaddr3(&cfg.local, row.local, 0);
        cfg.on_nat_detected = [](ravu_p2p_nat_detector*, int, int) { ++s_reports; };
        s_reports = 0;
        ravu_p2p_nat_detector* det = nullptr;
        if (ravu_p2p_nat_detector_create(&cfg, &det) != 0 ||
            !loop.run_until([] { return s_reports > 0; }, std::chrono::seconds(60))) {
            state.SkipWithError("no report");
        }
        ravu_p2p_nat_detector_destroy(det);
        loop.run_until([] { return false; }, std::chrono::milliseconds(0));
    }
    ravu_p2p_log_set_quiet(quiet);
}

BENCHMARK_CAPTURE(BM_NatDetectorReportsFailure, name_request_cannot_start,
                  Row{"0.0.0.0", "127.0.0.1", "\xff\xfe.test"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_NatDetectorReportsFailure, ipv4_literal_for_ipv6, Row{"::1", "::1", "127.0.0.2"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
