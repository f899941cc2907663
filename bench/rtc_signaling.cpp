// links: rtc p2p
// From ravu_p2p_rtc_set_signaling to the session on the engine's loop thread,
// for a candidate and for a browser-sized (about 12 KB) SDP, one at a time
// (latency) and in bursts of 64 (throughput), against a bare bc_msg_queue push
// and pop of the same bytes between two threads. Each engine row reports its
// time as a multiple of the matching queue row ("x_queue").
#include "p2p/p2p_log.h"
#include "p2p/util/bc_msg_queue.h"
#include "rtc/engine/ravu_p2p_rtc.h"
#include "rtc/engine/rtc_session.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Counts messages the session ops have taken. The engine constructor and BM_SetSignalingToSession
// each snapshot it, send, and then spin until it has grown by the number they sent.
std::atomic<uint64_t> g_delivered{0};
// Filled by BM_QueuePushPop under a "kind/burst" key such as "1/64". BM_SetSignalingToSession
// looks up the same key to compute x_queue.
std::map<std::string, double> g_queue_ns; // per message, by row

// The session takes every message and forgets it, so the same text counts again.
void forget(ravu_p2p_rtc_session_t* s)
{
    cJSON_Delete(s->signaling_in);
    s->signaling_in = cJSON_CreateArray();
    // The count rises only after the array has been replaced, with release order. A waiter that
    // sees the new count with an acquire load therefore also sees the session emptied.
    g_delivered.fetch_add(1, std::memory_order_release);
}

// The ops table is positional. Both entries that receive message text call forget and return 0, so
// each delivered message bumps g_delivered exactly once, whichever handler takes it.
const ravu_p2p_rtc_session_ops_t kOps = {
    [](ravu_p2p_rtc_session_t*) { return 0; },
    nullptr,
    [](ravu_p2p_rtc_session_t*) {},
    [](ravu_p2p_rtc_session_t* s, const char*, const char*) {
        forget(s);
        return 0;
    },
    [](ravu_p2p_rtc_session_t* s, const char*) {
        forget(s);
        return 0;
    },
    nullptr,
    nullptr,
};

// Builds the JSON envelope from app1 to dev1 in session b1 and leaves "msg": open. Callers append
// a message object plus one extra closing brace, so `{...}}` closes both the message and the
// envelope.
std::string header(const char* type)
{
    return std::string(
               R"({"header":{"from":"app1","to":"dev1","sub_dev_id":"","sessionid":"b1","moto_id":"","type":")") +
           type + R"(","trace_id":""},"msg":)";
}

std::string big_sdp()
{
    // Fixture lines that are empty or start with '#' are dropped. Each kept line ends in a literal
    // backslash-r backslash-n pair, so the SDP can sit inside a JSON string unescaped.
    std::ifstream in(std::string(RAVU_SOURCE_DIR) + "/tests/rtc/fixtures/chromium156_offer.sdp");
    std::string sdp;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            sdp += line + "\\r\\n";
        }
    }
    // The size check runs before each append, so the result ends at 11800 characters or up to one
    // candidate line past it. Each line's index makes its foundation, address and port distinct.
    for (int i = 0; sdp.size() < 11800; ++i) {
        sdp += "a=candidate:" + std::to_string(1000 + i) + " 1 udp 2122260223 198.51.100." +
               std::to_string(i % 250 + 1) + " " + std::to_string(50000 + i) + " typ host generation 0\\r\\n";
    }
    return sdp;
}

const std::string& message(int which)
{
    // Both strings are built once, on the first call. Every benchmark calls message before its
    // timed loop, so reading the fixture file is never timed.
    static const std::string kCandidate =
        header("candidate") + R"({"candidate":"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host"}})";
    static const std::string kSdp = header("answer") + R"({"sdp":")" + big_sdp() + R"("}})";
    return which == 0 ? kCandidate : kSdp;
}

struct Engine {
    // Session ops must be installed before init. The warm-up offer makes the engine create the
    // session, and the constructor spins until that offer is delivered, so no timed message pays
    // for session setup.
    Engine()
    {
        ravu_p2p_log_set_quiet(1);
        ravu_p2p_rtc_set_session_ops(&kOps);
        ravu_p2p_rtc_options_t o{};
        snprintf(o.local_id, sizeof(o.local_id), "dev1");
        o.max_channel_number = 1;
        o.max_session_number = 4;
        ravu_p2p_rtc_init(&o);
        ravu_p2p_log_set_level(RAVU_P2P_LOG_ERROR);
        const std::string offer = header("offer") + R"({"sdp":"v=0","token":[]}})";
        // Snapshotting before the send means a delivery that lands before the loop starts is still
        // seen.
        const uint64_t before = g_delivered;
        ravu_p2p_rtc_set_signaling("app1", offer.c_str(), static_cast<int>(offer.size()));
        while (g_delivered == before) {
            std::this_thread::yield();
        }
    }
    ~Engine() { ravu_p2p_rtc_deinit(); }
};

void report(benchmark::State& state, uint64_t messages)
{
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.SetBytesProcessed(
        static_cast<int64_t>(messages * message(static_cast<int>(state.range(0))).size()));
    state.counters["msg_bytes"] = static_cast<double>(message(static_cast<int>(state.range(0))).size());
    // A rate counter divides the message count by the elapsed time, and kInvert flips that into
    // elapsed time per message.
    state.counters["ns_per_msg"] = benchmark::Counter(
        static_cast<double>(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_QueuePushPop(benchmark::State& state)
{
    const std::string& msg = message(static_cast<int>(state.range(0)));
    const int burst = static_cast<int>(state.range(1));
    bc_msg_queue* q = bc_msg_queue_create();
    std::atomic<uint64_t> popped{0};
    // The reader thread exits only when a pop fails, which the close after the timed loop causes.
    std::thread reader([&] {
        std::vector<char> buf(RAVU_P2P_RTC_MAX_SIGNALING);
        for (;;) {
            uint32_t topic = 0;
            int32_t size = static_cast<int32_t>(buf.size());
            if (bc_msg_queue_pop_front(q, &topic, buf.data(), &size) < 0) {
                return;
            }
            popped.fetch_add(1, std::memory_order_release);
        }
    });
    uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            bc_msg_queue_push_back(q, 0, msg.data(), static_cast<int32_t>(msg.size()));
        }
        sent += static_cast<uint64_t>(burst);
        // Each burst is pushed and then waited on until fully popped. A burst of 1 measures one
        // hand-off round trip, while a burst of 64 lets the reader drain as the writer pushes.
        while (popped.load(std::memory_order_acquire) < sent) {
            std::this_thread::yield();
        }
    }
    // Wall time over the whole loop, including the waits. For example, 1000 bursts of 64 taking 32
    // ms gives 32e6 / 64000 = 500 ns per message.
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    g_queue_ns[std::to_string(state.range(0)) + "/" + std::to_string(burst)] = ns / static_cast<double>(sent);
    // The queue is closed before the join so the reader's pop fails and the thread returns. It is
    // destroyed only after the join, so no thread still touches it.
    bc_msg_queue_close(q);
    reader.join();
    bc_msg_queue_destroy(q);
    report(state, sent);
}

void BM_SetSignalingToSession(benchmark::State& state)
{
    // A single engine is built on the first run and shared by all four rows. The base snapshot
    // keeps earlier rows' deliveries out of this row's count.
    static Engine engine;
    const std::string& msg = message(static_cast<int>(state.range(0)));
    const int burst = static_cast<int>(state.range(1));
    uint64_t sent = 0;
    const uint64_t base = g_delivered;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            ravu_p2p_rtc_set_signaling("app1", msg.c_str(), static_cast<int>(msg.size()));
        }
        sent += static_cast<uint64_t>(burst);
        while (g_delivered.load(std::memory_order_acquire) - base < sent) {
            std::this_thread::yield();
        }
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const auto it = g_queue_ns.find(std::to_string(state.range(0)) + "/" + std::to_string(burst));
    if (it != g_queue_ns.end() && it->second > 0) {
        // For example, 1500 ns per message here against 500 ns in the matching queue row gives
        // 3.0. The counter is left out when no queue row has filled the key.
        state.counters["x_queue"] = ns / static_cast<double>(sent) / it->second;
    }
    report(state, sent);
}

// Arguments: {0 candidate | 1 12 KB SDP, burst}.
BENCHMARK(BM_QueuePushPop)->ArgsProduct({{0, 1}, {1, 64}})->UseRealTime();
// Registered after the queue rows, so in the default run order g_queue_ns is already filled when
// these rows run.
BENCHMARK(BM_SetSignalingToSession)->ArgsProduct({{0, 1}, {1, 64}})->UseRealTime();

} // namespace
