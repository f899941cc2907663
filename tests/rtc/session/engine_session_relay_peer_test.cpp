// Engine sessions over the relays: a caller engine of ours in host b (a second
// process of this binary, driven by JSON lines) connects with relay tokens to
// the device engine in host a through the relay double in the server
// namespace. Rows: UDP relay only, TCP relay only (no data segment twice over
// TCP), ICE and the UDP relay racing.
#include "../../p2p/relay_peers.h"
#include "common/loopback_namespace.h"
#include "p2p_client_peer.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <regex>
#include <set>

namespace
{

using rtctest::cmd;
using rtctest::Device;
using rtctest::event;
using rtctest::Json;
using rtctest::wait_event;

// Name of the environment variable that EngineCaller sets for the child.
// EngineSessionCallerChild.Run skips unless it is present, so the child test does nothing in a
// normal run.
constexpr const char* kCallerEnv = "RAVU_RTC_CALLER";
// Address of the relay double in the server namespace. It appears in the relay token URLs and the
// STUN URL, and it is the "server" string the device's handshake log must show.
constexpr const char* kRelayHost = "198.51.100.2";
// Session id written into every relay token. The relay double is given a Token for this id, so it
// is the only session the relay accepts.
constexpr const char* kRelaySession = "relay-s1";

// This binary as the caller process in a namespace.
class EngineCaller : public rtctest::SignalingChild
{
public:
    // Starts this test binary again under "ip netns exec <ns> env RAVU_RTC_CALLER=1", filtered to
    // EngineSessionCallerChild.Run. The child therefore runs in namespace ns with the variable set
    // and reads its commands from stdin.
    explicit EngineCaller(const std::string& ns)
        : SignalingChild(ravu_test::program_argv(
              ravu_test::self_exe(), {"--gtest_filter=EngineSessionCallerChild.Run"},
              {"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/env", std::string(kCallerEnv) + "=1"}))
    {
    }
};

// The caller process: the engine with local id "app1"; signalling, connection
// logs and results as JSON lines on stdout.
class CallerProcess
{
public:
    CallerProcess()
    {
        // Empties the collector before the pump starts, because the pump forwards entries by index
        // from 0.
        rtctest::Collector::get().clear();
        // The engine session ops are installed before init so that init and every later connect
        // use them.
        ravu_p2p_rtc_set_session_ops(ravu_p2p_rtc_engine_session_ops());
        const ravu_p2p_rtc_options_t o = rtctest::engine_options("app1");
        // Run asserts on this flag, so a failed init ends the child before any command is read.
        ok_ = ravu_p2p_rtc_init(&o) == 0;
        // The pump starts only after init, so engine callbacks recorded from here on are forwarded
        // to the parent.
        pump_ = std::thread([this] { pump(); });
    }
    ~CallerProcess()
    {
        // Teardown order: handle_ is 0 until a connect has stored its result. Closing first lets
        // blocked worker threads return so the joins finish. Deinit comes after the joins, and the
        // pump is stopped last so it keeps forwarding while the engine shuts down.
        if (handle_ > 0) {
            ravu_p2p_rtc_close(handle_, 1); // blocked writers and readers return
        }
        for (auto& t : work_) {
            t.join();
        }
        ravu_p2p_rtc_deinit();
        stop_ = true;
        pump_.join();
    }
    CallerProcess(const CallerProcess&) = delete;
    CallerProcess& operator=(const CallerProcess&) = delete;

    bool ok() const { return ok_; }

    // Dispatches one JSON command line from the parent. Connect and echo run on threads kept in
    // work_, so the stdin loop keeps reading "signal" lines while they block; signal and close run
    // inline.
    void handle(const std::string& line)
    {
        rtctest::JsonPtr c = rtctest::parse_json(line);
        const std::string name = Json(line).str("cmd");
        if (name == "connect") {
            // Prints the parsed token back as compact JSON text for the engine. A null print
            // result becomes an empty token.
            char* token = cJSON_PrintUnformatted(cJSON_GetObjectItem(c.get(), "token"));
            const std::string text = token != nullptr ? token : "";
            cJSON_free(token);
            work_.emplace_back([this, text] {
                // The returned value is reported to the parent whether or not it is positive; the
                // parent asserts that it is greater than 0.
                const int h = ravu_p2p_rtc_connect("dev1", text.c_str(), static_cast<int>(text.size()),
                                                   "trace-caller", 0, 10000);
                // handle_ is stored before "connected" is emitted, because the parent sends echo
                // and close only after it sees that event.
                handle_ = h;
                emit(R"({"type":"connected","handle":)" + std::to_string(h) + "}");
            });
        } else if (name == "signal") {
            const std::string msg = Json(line).str("msg");
            // Signalling text from the device side is passed to the caller engine for peer "dev1".
            ravu_p2p_rtc_set_signaling("dev1", msg.c_str(), static_cast<int>(msg.size()));
        } else if (name == "echo") {
            const Json j(line);
            const int ch = static_cast<int>(j.num("ch"));
            const size_t n = static_cast<size_t>(j.num("n"));
            work_.emplace_back([this, ch, n] { echo(ch, n); });
        } else if (name == "close") {
            // Closes with reason 2. The device must then report a remote disconnect. The
            // destructor closes the same handle again with reason 1.
            ravu_p2p_rtc_close(handle_, 2);
        }
    }

private:
    // Worker threads and the pump all write here. The mutex keeps lines whole, and endl flushes so
    // the parent sees each event at once.
    void emit(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(out_);
        std::cout << line << std::endl;
    }
    // Building the line with cJSON escapes quotes and newlines in the text, so each event stays
    // one JSON line.
    void emit_text(const char* type, const std::string& text)
    {
        rtctest::JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
        cJSON_AddStringToObject(j.get(), "type", type);
        cJSON_AddStringToObject(j.get(), "msg", text.c_str());
        char* s = cJSON_PrintUnformatted(j.get());
        emit(s);
        cJSON_free(s);
    }
    // Every 5 ms copies the collector's list and forwards the entries past index at. "mqtt"
    // entries go out as "signal" events for the parent to relay; "log" entries go out as "log"
    // events; other callbacks are skipped. Keeping an index assumes the collector only grows.
    void pump()
    {
        size_t at = 0;
        while (!stop_) {
            const std::vector<rtctest::Sent> all = rtctest::Collector::get().all();
            for (; at < all.size(); ++at) {
                if (all[at].cb == "mqtt" || all[at].cb == "log") {
                    emit_text(all[at].cb == "mqtt" ? "signal" : "log", all[at].text);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Writes n seeded bytes on ch and reads what comes back.
    void echo(int ch, size_t n)
    {
        const int h = handle_;
        // Bytes seeded from the channel number (40 + ch), so what comes back can be compared with
        // what was sent.
        const std::vector<uint8_t> sent = rtctest::seeded_bytes(40 + static_cast<uint32_t>(ch), n);
        // The writer captures locals by reference, which holds only because it is joined before
        // echo returns.
        std::thread writer([&] {
            // Chunk sizes cycle 1000, 1300, 4096, and the last chunk is cut to what remains. For n
            // = 65536: ten cycles send 63960, then 1000, then 576, so 32 sends in all. Any short
            // or failed send stops the writer.
            const size_t sizes[] = {1000, 1300, 4096};
            for (size_t off = 0, i = 0; off < n; ++i) {
                const int len = static_cast<int>(std::min(sizes[i % 3], n - off));
                if (ravu_p2p_rtc_send_data(h, ch, sent.data() + off, len, -1) != len) {
                    return;
                }
                off += static_cast<size_t>(len);
            }
        });
        std::vector<uint8_t> got;
        std::vector<uint8_t> buf(8192);
        // Each receive waits up to 50 ms and polling has no extra pause. The loop ends when n
        // bytes are in, when receive returns -13 or -11, or after 60 s.
        ravu_test::wait_until(
            [&] {
                int len = static_cast<int>(buf.size());
                const int rc = ravu_p2p_rtc_recv_data(h, ch, buf.data(), &len, 50);
                if (rc == 0) {
                    // Only the len bytes that receive reports are appended.
                    got.insert(got.end(), buf.begin(), buf.begin() + len);
                }
                return got.size() >= n || rc == -13 || rc == -11;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(0));
        writer.join();
        // Reports the received count and whether it equals the sent bytes exactly; extra bytes
        // would make "same" false.
        emit(R"({"type":"echo","ch":)" + std::to_string(ch) + R"(,"n":)" + std::to_string(got.size()) +
             R"(,"same":)" + (got == sent ? "true" : "false") + "}");
    }

    bool ok_ = false;
    // Atomic because the connect thread writes it while echo threads, close and the destructor
    // read it.
    std::atomic<int> handle_{0};
    // Set by the destructor and read by the pump thread.
    std::atomic<bool> stop_{false};
    std::mutex out_;
    std::thread pump_;
    std::vector<std::thread> work_;
};

// Child entry point: handles stdin lines until EOF. When the parent closes the pipe,
// CallerProcess's destructor tears the engine down.
TEST(EngineSessionCallerChild, Run)
{
    if (getenv(kCallerEnv) == nullptr) {
        GTEST_SKIP() << "runs as the caller process of the relay rows";
    }
    ravu_p2p_log_set_quiet(1);
    CallerProcess caller;
    ASSERT_TRUE(caller.ok());
    std::string line;
    while (std::getline(std::cin, line)) {
        caller.handle(line);
    }
}

// One parameter row. ice adds a STUN server to the token, udp and tcp add the matching relay
// tokens, and knobs go to the relay double. session false drops the fixed session object.
struct RelayRow {
    const char* name;
    bool ice;
    bool udp;
    bool tcp;
    std::vector<std::string> knobs;
    bool session = true; // false: the token has no "session"; the engine makes one up
};

std::string relay_token(const char* scheme, uint16_t port)
{
    const relaytest::Token t;
    return std::string(R"({"urls":[")") + scheme + ":" + kRelayHost + ":" + std::to_string(port) +
           R"("],"domain":"relay.test","sessionId":")" + kRelaySession + R"(","username":")" + t.username +
           R"(","credential":")" + t.credential + "\"}";
}

// "rtc H transport update N: a b c, x y z" lines: statuses then shares.
std::vector<std::array<int, 6>> transport_updates(const std::string& log)
{
    // Each match yields [status0, status1, status2, share0, share1, share2]. Statuses may be
    // negative; shares may not. Lines that do not fit the pattern are ignored.
    std::vector<std::array<int, 6>> out;
    const std::regex re(R"(transport update \d+: (-?\d+) (-?\d+) (-?\d+), (\d+) (\d+) (\d+))");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
        std::array<int, 6> v{};
        for (size_t i = 0; i < 6; ++i) {
            v[i] = std::stoi((*it)[i + 1].str());
        }
        out.push_back(v);
    }
    return out;
}

class EngineSessionRelayPeer : public icetest::InNet<::testing::TestWithParam<RelayRow>>
{
};

TEST_P(EngineSessionRelayPeer, CallerAndDeviceStreamThroughTheRelays)
{
    const RelayRow& row = GetParam();
    relaytest::RelayOptions o;
    // The relay double runs in the server namespace 's'. The device runs in 'a' and the caller in
    // 'b'.
    o.ns = net.topo.ns('s');
    o.host = kRelayHost; // replies leave from the address the ends sent to
    o.tokens = {relaytest::Token{kRelaySession}};
    o.knobs = row.knobs;
    relaytest::RelayDouble relay(o);
    ASSERT_TRUE(relay.ok()) << relay.output();
    // The device side and its log capture run in namespace a. Everything they check finishes
    // before the relay events are read below.
    net.topo.run_in('a', [&] {
        // Captures INFO logs while the block runs. The "transport update" lines parsed near the
        // end come from this text.
        rtctest::LogCapture log(RAVU_P2P_LOG_INFO);
        EngineCaller caller(net.topo.ns('b'));
        Device dev(caller);
        ASSERT_TRUE(dev.ok());
        // The outer object is deliberately left open so relay and ICE fields can be appended. The
        // "}" added to the connect command closes it.
        std::string token =
            R"({"session":{"uid":"u1","devId":"dev1","sessionId":"s-relay","iceUfrag":"cufr",)"
            R"("icePassword":"callerpassword0123456789",)"
            R"("aesKey":"00112233445566778899aabbccddeeff"})";
        if (!row.session) {
            // Also left open. With no "session" object the engine must generate its own session
            // data.
            token = R"({"trace":"generated session")";
        }
        if (row.ice) {
            token += R"(,"ices":[{"urls":"stun:198.51.100.2:3478"}])";
        }
        if (row.udp) {
            token += R"(,"udpRelay":)" + relay_token("udp4", relay.udp_port());
        }
        if (row.tcp) {
            token += R"(,"tcpRelay":)" + relay_token("tcp4", relay.tcp_port());
        }
        caller.command(cmd("connect", R"("token":)" + token + "}"));
        // The caller's connect returns once its session streams; the device's
        // accept record is there by then.
        ASSERT_TRUE(wait_event(caller, "connected", -1)) << caller.transcript();
        ASSERT_GT(Json(event(caller, "connected")).num("handle"), 0) << caller.transcript();
        // Device-side handle of the accepted session; it must be positive before the echo starts.
        const int h = rtctest::listen_within();
        ASSERT_GT(h, 0) << caller.transcript();

        // The device echoes on h before the caller starts writing.
        dev.start_echo(h, 4);
        // 65536 bytes on channel 1, written in the chunk pattern of echo().
        caller.command(cmd("echo", R"("ch":1,"n":65536)"));
        ASSERT_TRUE(wait_event(caller, "echo", 1)) << caller.transcript();
        const Json echo(event(caller, "echo", 1));
        EXPECT_EQ(echo.num("n"), 65536) << caller.transcript();
        // The null check keeps a missing or unparsable echo event from being dereferenced.
        EXPECT_EQ(echo.j != nullptr && cJSON_IsTrue(cJSON_GetObjectItem(echo.j, "same")), true);

        // The caller closes: the device fails with reason 5 and logs the relay handshakes.
        caller.command(cmd("close"));
        // Waits for the device's first connection log, which is the record of the session just
        // closed.
        ASSERT_TRUE(ravu_test::wait_until([&] { return !dev.logs().empty(); }));
        dev.stop_echo();
        Json dlog(dev.logs().front());
        const cJSON* hs = cJSON_GetObjectItem(dlog.j, "handshake");
        // The device log must hold both "udp" and "tcp" objects. An unused one has an empty
        // handshake list; a used one has exactly one entry, aimed at the relay's address and port.
        for (const char* kind : {"udp", "tcp"}) {
            const bool used = std::string(kind) == "udp" ? row.udp : row.tcp;
            const cJSON* r = cJSON_GetObjectItem(hs, kind);
            ASSERT_TRUE(cJSON_IsObject(r)) << kind;
            const std::string port =
                std::to_string(std::string(kind) == "udp" ? relay.udp_port() : relay.tcp_port());
            const cJSON* server = cJSON_GetObjectItem(r, "server");
            const cJSON* list = cJSON_GetObjectItem(r, "handshakes");
            if (!used) {
                EXPECT_EQ(cJSON_GetArraySize(list), 0) << kind;
                continue;
            }
            ASSERT_EQ(cJSON_GetArraySize(list), 1) << kind;
            const cJSON* entry_server = cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "server");
            EXPECT_STREQ(cJSON_IsString(entry_server) ? entry_server->valuestring : "",
                         (std::string(kRelayHost) + ":" + port).c_str());
            if (row.ice) {
                continue; // ICE may win and the session end before the relay's handshake does
            }
            EXPECT_STREQ(cJSON_IsString(server) ? server->valuestring : "",
                         (std::string(kRelayHost) + ":" + port).c_str());
            // Without ICE the relay session must complete, so its connected value and each
            // handshake step must be non-negative.
            EXPECT_GE(cJSON_GetObjectItem(r, "connected")->valuedouble, 0) << kind;
            for (const char* step : {"connected", "response", "complete"}) {
                EXPECT_GE(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), step)->valuedouble, 0) << step;
            }
        }
        const std::string text = dev.logs().front();
        // The relay credential must not appear anywhere in the device's log. Token{} carries the
        // same credential that relay_token put into the token.
        EXPECT_EQ(text.find(relaytest::Token{}.credential), std::string::npos) << text;
        const cJSON* close = cJSON_GetObjectItem(dlog.j, "close");
        EXPECT_EQ(cJSON_GetObjectItem(close, "close_reason")->valueint,
                  RAVU_P2P_RTC_REASON_REMOTE_DISCONNECT);
        // The caller's own connection log names its role.
        std::string role;
        // Each forwarded "log" event carries a JSON connection log in "msg"; the role of the last
        // "connection" entry found is kept.
        EXPECT_TRUE(ravu_test::wait_until([&] {
            for (const std::string& e : caller.find_all("log")) {
                const Json l(Json(e).str("msg"));
                if (l.str("type") == "connection") {
                    role = l.str("role");
                }
            }
            return !role.empty();
        })) << caller.transcript();
        EXPECT_EQ(role, "caller");

        // Until a transport delivered, one carried the traffic and the others
        // at most a tenth as probes; the first to deliver took it all.
        const auto updates = transport_updates(log.text());
        // Statuses sit at 0..2 and shares at 3..5, and status 2 marks a transport that delivered.
        // Until one does, each share must be 0, 10 or 100, with at most one 100; for example "1 0
        // -1, 100 10 0" passes. The first update showing a 2 must give that transport 100. Updates
        // after it are not checked.
        ASSERT_FALSE(updates.empty());
        bool delivered = false;
        for (const auto& u : updates) {
            for (int t = 0; t < 3 && !delivered; ++t) {
                if (u[t] == 2) {
                    delivered = true;
                    EXPECT_EQ(u[3 + t], 100) << "transport " << t;
                }
            }
            if (!delivered) {
                EXPECT_LE(std::count(u.begin() + 3, u.end(), 100), 1);
                for (int t = 0; t < 3; ++t) {
                    EXPECT_TRUE(u[3 + t] == 0 || u[3 + t] == 10 || u[3 + t] == 100);
                }
            }
        }
        EXPECT_TRUE(delivered);
    });

    // Over TCP no data segment of an end is forwarded twice: retransmissions
    // stay off the reliable relay even when acknowledgements come late.
    std::map<std::pair<int, std::pair<uint32_t, uint32_t>>, int> pushes;
    size_t tcp_data = 0;
    for (const relaytest::Event& e : relay.events("data")) {
        if (relaytest::str(e, "proto") != "tcp") {
            continue;
        }
        ++tcp_data;
        const cJSON* seg = nullptr;
        cJSON_ArrayForEach(seg, cJSON_GetObjectItem(e.get(), "kcp"))
        {
            // Each segment is read as an array: index 0 is conv, 1 is the command and 2 is the
            // sequence number.
            if (cJSON_GetArrayItem(seg, 1)->valueint == IKCP_CMD_PUSH) {
                const auto conv = static_cast<uint32_t>(cJSON_GetArrayItem(seg, 0)->valuedouble);
                const auto sn = static_cast<uint32_t>(cJSON_GetArrayItem(seg, 2)->valuedouble);
                ++pushes[{relaytest::num(e, "conn"), {conv, sn}}];
            }
        }
    }
    // TCP data passes through the relay if and only if the row uses the TCP relay.
    EXPECT_EQ(tcp_data > 0, row.tcp);
    for (const auto& [key, count] : pushes) {
        EXPECT_EQ(count, 1) << "conn " << key.first << " conv " << key.second.first << " sn "
                            << key.second.second;
    }
    // Any check that failed inside the relay double fails the test and is printed.
    EXPECT_TRUE(relay.failed_checks().empty()) << ::testing::PrintToString(relay.failed_checks());
}

// Test names come from each row's name. data_delay_ms=250 delays data at the relay.
INSTANTIATE_TEST_SUITE_P(Rows, EngineSessionRelayPeer,
                         ::testing::Values(RelayRow{"udp_only", false, true, false, {}},
                                           // Acknowledgements later than the resend timer.
                                           RelayRow{"tcp_only", false, false, true, {"data_delay_ms=250"}},
                                           RelayRow{"ice_and_udp", true, true, false, {}},
                                           // A token without "session": the engine makes up the key.
                                           RelayRow{"generated_session", false, true, false, {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
