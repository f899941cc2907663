// links: rtc GTest::gtest
// sources: tests/rtc/engine/scripted_session.cpp
// A browser session's start: from the offer sent to the first decoded
// 640x360 frame at aiortc (host b of the namespace topology, coturn as STUN),
// with the phases on the way as aiortc saw them (answer applied, ICE
// connected, DTLS done, first video RTP), all on aiortc's own clock. The
// device (host a) is the engine with its browser sessions; the application
// starts feeding the 360p fixture at 25 fps once listen returns the session.
// Baseline in the same run and on the same link: aiortc answering aiortc
// (bench/aiortc_answerer.py in host a sending the same fixture). Goal: the
// device's total at most 1.5 times the baseline's. Headless Chromium's
// figure is given for information (its first decoded frame is seen through
// getStats() once a second, so it is coarse). Needs root; skipped otherwise.
#include "rtc/session/browser_peer.h"

#include "p2p/p2p_log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kRuns = 3;
constexpr auto kLimit = std::chrono::seconds(30);

using rtctest::cmd;
using rtctest::Json;
using rtctest::SignalingChild;

// Milliseconds from the offer: answer, ICE, DTLS, first RTP, first frame.
enum { kAnswer, kIce, kDtls, kRtp, kFrame, kPhases };
using Phases = std::array<double, kPhases>;
constexpr std::array<const char*, kPhases> kNames = {"answer", "ice", "dtls", "rtp", "frame"};

double t_of(const std::string& line)
{
    return Json(line).num("t");
}

// The first record of type (with the name when given), or "".
std::string first_of(SignalingChild& peer, const std::string& type, const std::string& name = "")
{
    for (const std::string& e : peer.find_all(type)) {
        if (name.empty() || Json(e).str("name") == name) {
            return e;
        }
    }
    return "";
}

bool has_first_frame(SignalingChild& peer)
{
    for (const std::string& e : peer.find_all("frame")) {
        const Json f(e);
        if (f.num("w") == 640 && f.num("h") == 360) {
            return true;
        }
    }
    return false;
}

// The phases from aiortc's records; false when one is missing.
bool aiortc_phases(SignalingChild& peer, Phases& out)
{
    const std::string offer = first_of(peer, "signal");
    const std::array<std::string, kPhases> at = {first_of(peer, "phase", "answer"),
                                                 first_of(peer, "phase", "ice"), first_of(peer, "connected"),
                                                 first_of(peer, "phase", "rtp"), first_of(peer, "frame")};
    if (offer.empty()) {
        return false;
    }
    for (int i = 0; i < kPhases; ++i) {
        if (at[i].empty()) {
            return false;
        }
        out[i] = (t_of(at[i]) - t_of(offer)) * 1000;
    }
    return true;
}

void forward(SignalingChild& to, const std::string& msg)
{
    cJSON* c = cJSON_CreateObject();
    cJSON_AddStringToObject(c, "cmd", "signal");
    cJSON_AddStringToObject(c, "msg", msg.c_str());
    char* text = cJSON_PrintUnformatted(c);
    to.command(text);
    cJSON_free(text);
    cJSON_Delete(c);
}

// Joins a thread when it goes (declared before the engine, so after its end).
struct Joined {
    std::thread t;
    ~Joined()
    {
        if (t.joinable()) {
            t.join();
        }
    }
};

// The device in host a offered to by `peer` (made in host b by make_peer);
// done(peer) tells when the first frame was decoded.
template <class MakePeer, class Done>
bool device_run(const p2ptest::Topology& topo, const rtctest::Fixture360& fx, MakePeer make_peer, Done done,
                std::unique_ptr<SignalingChild>& kept)
{
    bool ok = false;
    topo.run_in('a', [&] {
        Joined listener;
        std::unique_ptr<SignalingChild> peer = make_peer();
        rtctest::Device dev(*peer);
        if (!dev.ok()) {
            return;
        }
        std::atomic<int> handle{0};
        listener.t = std::thread([&] { handle = ravu_p2p_rtc_listen(); });
        peer->command(cmd("offer"));
        if (!ravu_test::wait_until([&] { return handle != 0; }, kLimit) || handle < 0) {
            return;
        }
        {
            rtctest::Feeder feeder(handle, fx.units, fx.pcm());
            ok = ravu_test::wait_until([&] { return done(*peer); }, kLimit, std::chrono::milliseconds(2));
            ravu_p2p_rtc_close(handle, 0);
        }
        kept = std::move(peer); // its records outlive the engine
    });
    return ok;
}

bool ours(const p2ptest::Topology& topo, const rtctest::Fixture360& fx, Phases& out)
{
    std::unique_ptr<SignalingChild> peer;
    const bool ok = device_run(
        topo, fx, [&] { return std::make_unique<rtctest::AiortcPeer>(topo.ns('b')); }, has_first_frame, peer);
    return ok && aiortc_phases(*peer, out);
}

bool aiortc_baseline(const p2ptest::Topology& topo, const rtctest::Fixture360& fx, Phases& out)
{
    SignalingChild answerer(rtctest::netns_python(topo.ns('a'), "bench/aiortc_answerer.py",
                                                  {"--video", fx.dir + "/640x360.h264"}));
    rtctest::AiortcPeer offerer(topo.ns('b'));
    if (!ravu_test::wait_until([&] { return answerer.find("ready") != nullptr; }, kLimit)) {
        return false;
    }
    offerer.command(cmd("offer"));
    const bool ok = ravu_test::wait_until(
        [&] {
            for (const std::string& m : offerer.take_signals()) {
                forward(answerer, m);
            }
            for (const std::string& m : answerer.take_signals()) {
                forward(offerer, m);
            }
            return has_first_frame(offerer);
        },
        kLimit, std::chrono::milliseconds(5)); // the device's signalling pump's pace
    if (!ok) {
        std::cerr << "offerer:\n" << offerer.transcript() << "answerer:\n" << answerer.transcript();
    }
    return ok && aiortc_phases(offerer, out);
}

// Chromium: the connection (ICE and DTLS) and the first stats showing a
// decoded frame, from the offer.
bool chromium(const p2ptest::Topology& topo, const rtctest::Fixture360& fx, Phases& out)
{
    auto decoded = [](SignalingChild& peer) { return rtctest::chromium_video(peer, "framesDecoded") > 0; };
    std::unique_ptr<SignalingChild> peer;
    if (!device_run(
            topo, fx, [&] { return std::make_unique<rtctest::ChromiumPeer>(topo.ns('b')); }, decoded, peer)) {
        return false;
    }
    const std::string offer = first_of(*peer, "signal");
    const std::string connected = first_of(*peer, "connected");
    std::string frame;
    for (const std::string& s : peer->find_all("stats")) {
        const Json js(s);
        const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(js.j, "video"), "framesDecoded");
        if (frame.empty() && cJSON_IsNumber(v) && v->valuedouble > 0) {
            frame = s;
        }
    }
    if (offer.empty() || connected.empty() || frame.empty()) {
        return false;
    }
    out.fill(-1); // phases Chromium does not show
    out[kDtls] = (t_of(connected) - t_of(offer)) * 1000;
    out[kFrame] = (t_of(frame) - t_of(offer)) * 1000;
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using RunFn = bool (*)(const p2ptest::Topology&, const rtctest::Fixture360&, Phases&);

// kRuns runs of each; the median of every phase shown as counters "<prefix>_<phase>_ms".
bool measure(benchmark::State& state, const icetest::Net& net, const rtctest::Fixture360& fx,
             const std::vector<std::pair<std::string, RunFn>>& sides)
{
    for (const auto& [prefix, fn] : sides) {
        std::array<std::vector<double>, kPhases> runs;
        for (int i = 0; i < kRuns; ++i) {
            Phases p{};
            if (!fn(net.topo, fx, p)) {
                state.SkipWithError((prefix + ": no first frame").c_str());
                return false;
            }
            for (int k = 0; k < kPhases; ++k) {
                runs[k].push_back(p[k]);
            }
        }
        for (int k = 0; k < kPhases; ++k) {
            if (median(runs[k]) >= 0) {
                state.counters[prefix + "_" + kNames[k] + "_ms"] = median(runs[k]);
            }
        }
    }
    return true;
}

void BM_OfferToFirstFrame(benchmark::State& state)
{
    const bool with_chromium = state.range(0) != 0;
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    const int quiet = ravu_p2p_log_set_quiet(1);
    const rtctest::Fixture360 fx;
    icetest::Net net;
    if (!net.topo.ok() || !net.ready || fx.units.empty()) {
        state.SkipWithError("cannot build the namespace topology with coturn");
        ravu_p2p_log_set_quiet(quiet);
        return;
    }
    if (with_chromium) {
        net.topo.run_in('b', [] { (void)!system("ip link set lo up"); });
    }
    for (auto _ : state) {
        std::vector<std::pair<std::string, RunFn>> sides = {{"device", ours}, {"aiortc", aiortc_baseline}};
        if (with_chromium) {
            sides = {{"chromium", chromium}};
        }
        if (!measure(state, net, fx, sides)) {
            break;
        }
    }
    if (!with_chromium && state.counters.count("aiortc_frame_ms") != 0 &&
        state.counters["aiortc_frame_ms"] > 0) {
        state.counters["ratio"] = state.counters["device_frame_ms"] / state.counters["aiortc_frame_ms"];
    }
    ravu_p2p_log_set_quiet(quiet);
}
BENCHMARK(BM_OfferToFirstFrame)
    ->ArgName("chromium")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
