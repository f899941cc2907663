// links: p2p
// ICE connection time: from the creation of the later of two agents to both
// being connected, for our agent (host a) against aioice (host b), and for
// aioice against aioice in the same two hosts, in the same run, with their
// ratio; once with the direct path open and once relay-only (the router drops
// a<->b, everyone has coturn's TURN). Needs root; skipped otherwise.
#include "p2p/ice/ice_session.h"
#include "p2p/p2p_log.h"

#include "p2p/ice_test_util.h"
#include "p2p/p2p_topology.h"
#include "p2p/stun_loop_util.h"

#include "common/wait_until.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <time.h>
#include <unistd.h>

namespace
{

// Each benchmark iteration runs kRuns connections of each kind and adds a third of each time, so
// the counters are means over three runs.
constexpr int kRuns = 3;
constexpr const char* kPwd = "devicepassword0123456789";

// Returns CLOCK_MONOTONIC as seconds in a double, so stamps taken here can be compared directly
// with the "t" numbers read from the aioice peer's events.
double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts); // the clock of Python's time.monotonic()
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Gives the extra arguments for an aioice peer. It is empty while the direct path is open, and in
// relay-only mode it holds the TURN server with coturn's user and password.
std::vector<std::string> turn_args(bool relay)
{
    if (!relay) {
        return {};
    }
    return {"--turn",          "198.51.100.2:3478",       "--turn-user", p2ptest::Coturn::kUser,
            "--turn-password", p2ptest::Coturn::kPassword};
}

// Seconds, or -1.
double ours_against_aioice(const p2ptest::Topology& topo, bool relay)
{
    // The result stays -1 whenever the lambda returns early on a timeout or a failed step.
    double result = -1;
    // Runs inside host a's namespace, so our agent and its loop live there, while the aioice peer
    // is started in host b's namespace.
    topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        icetest::Peer peer(topo.ns('b'), "aioice", "controlled", turn_args(relay));
        // The peer's "local" event carries its ufrag, pwd and candidates, and it must exist before
        // the exchange below reads it.
        if (!loop.run_until([&] { return peer.find("local") != nullptr; }, std::chrono::seconds(15))) {
            return;
        }
        icetest::Agent dev;
        // Builds a JSON array of ICE servers. The STUN entry is always present, and the TURN entry
        // is appended only in relay-only mode, giving "[stun,turn]".
        const std::string servers =
            "[" + icetest::stun_entry() + (relay ? "," + icetest::turn_entry() : std::string()) + "]";
        const double created = now_s();
        // Our agent is controlling and the peer controlled. A failed create, or gathering not done
        // within 15 s, gives -1.
        if (dev.create(icetest::Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING, servers, "dev1",
                                              kPwd)) != 0 ||
            !loop.run_until([&] { return dev.gathered; }, std::chrono::seconds(15))) {
            return;
        }
        // Hands the peer our ufrag, pwd and gathered candidates, then feeds our session the peer's
        // credentials and each of its candidate lines.
        peer.remote("dev1", kPwd, dev.candidates);
        const icetest::PeerEvent* local = peer.find("local");
        ravu_p2p_ice_session_add_remote_userinfo(dev.session, local->str("ufrag").c_str(),
                                                 local->str("pwd").c_str());
        for (const std::string& line : peer.local_candidates()) {
            ravu_p2p_ice_session_add_remote_candidate(dev.session, line.c_str());
        }
        ravu_p2p_ice_session_add_remote_candidate(dev.session, "");
        // Waits until our agent is connected and the peer has reported a state. A peer state other
        // than "connected" also yields -1.
        if (!loop.run_until([&] { return dev.connected() && peer.find("state") != nullptr; },
                            std::chrono::seconds(20)) ||
            peer.find("state")->str("state") != "connected") {
            return;
        }
        // steady_clock is CLOCK_MONOTONIC here, like now_s().
        const double dev_connected =
            std::chrono::duration<double>(dev.connected_at.time_since_epoch()).count();
        // Start is the later creation and end the later connect, so the time runs until both sides
        // are connected. Created at 10.0 and 10.2 and connected at 10.9 and 11.1 gives 0.9 s.
        const double start = std::max(created, peer.find("created")->num("t"));
        result = std::max(dev_connected, peer.find("state")->num("t")) - start;
    });
    return result;
}

double aioice_against_aioice(const p2ptest::Topology& topo, bool relay)
{
    // Both peers are aioice, one in each host. The roles match the other measurement, with a
    // controlling and b controlled.
    icetest::Peer a(topo.ns('a'), "aioice", "controlling", turn_args(relay));
    icetest::Peer b(topo.ns('b'), "aioice", "controlled", turn_args(relay));
    if (!ravu_test::wait_until([&] { return a.find("local") != nullptr && b.find("local") != nullptr; },
                               std::chrono::seconds(20))) {
        return -1;
    }
    // Each peer gets the other's ufrag, pwd and candidates, read only after both have reported
    // "local".
    a.remote(b.find("local")->str("ufrag"), b.find("local")->str("pwd"), b.local_candidates());
    b.remote(a.find("local")->str("ufrag"), a.find("local")->str("pwd"), a.local_candidates());
    if (!ravu_test::wait_until([&] { return a.find("state") != nullptr && b.find("state") != nullptr; },
                               std::chrono::seconds(20)) ||
        a.find("state")->str("state") != "connected" || b.find("state")->str("state") != "connected") {
        return -1;
    }
    // Uses the same start and end rule as ours_against_aioice, so the two numbers and their ratio
    // are comparable.
    const double start = std::max(a.find("created")->num("t"), b.find("created")->num("t"));
    return std::max(a.find("state")->num("t"), b.find("state")->num("t")) - start;
}

void BM_IceConnectOursVersusAioice(benchmark::State& state)
{
    // Arg 0 keeps the direct path open. Arg 1 has the router drop a<->b, so only relayed candidate
    // pairs can connect.
    const bool relay = state.range(0) != 0;
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    // Keeps the previous quiet setting so that every exit below restores it.
    const int quiet = ravu_p2p_log_set_quiet(1);
    icetest::Net net;
    // In relay-only mode a failed block_direct also skips the run instead of measuring over the
    // direct path.
    if (!net.topo.ok() || !net.ready || (relay && !net.block_direct())) {
        state.SkipWithError("cannot build the namespace topology with coturn");
        ravu_p2p_log_set_quiet(quiet);
        return;
    }
    const p2ptest::Topology& topo = net.topo;
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        // Alternates our run and the aioice run, so both see the same hosts and coturn within one
        // run.
        for (int i = 0; i < kRuns; ++i) {
            const double o = ours_against_aioice(topo, relay);
            const double t = aioice_against_aioice(topo, relay);
            // A single failed connection skips the whole benchmark instead of averaging a -1 into
            // the means.
            if (o < 0 || t < 0) {
                state.SkipWithError("a connection did not form");
                ravu_p2p_log_set_quiet(quiet);
                return;
            }
            ours += o / kRuns;
            theirs += t / kRuns;
        }
    }
    state.counters["ours_vs_aioice_ms"] = ours * 1000;
    state.counters["aioice_vs_aioice_ms"] = theirs * 1000;
    // Above 1 means our agent was slower than aioice against aioice; 300 ms over 200 ms gives 1.5.
    // A zero aioice mean reports 0 rather than dividing by it.
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    ravu_p2p_log_set_quiet(quiet);
}
// Runs once for the direct path and once relay-only, with one iteration each. Real time is used
// because the work is mostly waiting on the network.
BENCHMARK(BM_IceConnectOursVersusAioice)
    ->ArgName("relay_only")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
