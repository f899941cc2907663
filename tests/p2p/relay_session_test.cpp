// TCP and UDP relay sessions: the token, the race between servers, sends by
// state, device and client ends meeting through the relay double (loopback
// and IPv6 names in the namespace topology), and destruction in every state.
#include "common/free_port.h"
#include "common/wait_until.h"
#include "p2p/relay/relay_session.h"
#include "p2p/util/addr_probe.h"
#include "p2p_topology.h"
#include "relay_peers.h"
#include "relay_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace relaytest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the TCP and UDP relay sessions against the relay double: token parsing, the race between
// servers, sends by state, the two ends meeting, and teardown. TcpSessionKind and UdpSessionKind
// map one static interface onto each session API, so SessionOwner<K> and the typed suites run each
// scenario for both kinds. SessionOwner stores itself as the session's user data, so the static
// callbacks can record every status and datagram and, as DestroyIn says, destroy the session from
// inside them. The namespace test reruns this binary as two child processes, one per end.
struct TcpSessionKind {
    using session_t = ravu_p2p_tcp_session;
    using cfg_t = ravu_p2p_tcp_session_cfg;
    static constexpr const char* name = "tcp";
    static uint16_t port(const RelayDouble& d) { return d.tcp_port(); }
    static int create(const cfg_t* c, session_t** s) { return ravu_p2p_tcp_session_create(c, s); }
    static int destroy(session_t* s) { return ravu_p2p_tcp_session_destroy(s); }
    static int send(session_t* s, const uint8_t* d, uint32_t n) { return ravu_p2p_tcp_session_send(s, d, n); }
    static int set_user_data(session_t* s, void* d) { return ravu_p2p_tcp_session_set_user_data(s, d); }
    static void* user_data(const session_t* s) { return ravu_p2p_tcp_session_get_user_data(s); }
    static void info(session_t* s, ravu_p2p_relay_session_info* i)
    {
        ravu_p2p_tcp_session_get_handshake_info(s, i);
    }
};

// The same mapping for the UDP session; port() picks the double's UDP port.
struct UdpSessionKind {
    using session_t = ravu_p2p_udp_session;
    using cfg_t = ravu_p2p_udp_session_cfg;
    static constexpr const char* name = "udp";
    static uint16_t port(const RelayDouble& d) { return d.udp_port(); }
    static int create(const cfg_t* c, session_t** s) { return ravu_p2p_udp_session_create(c, s); }
    static int destroy(session_t* s) { return ravu_p2p_udp_session_destroy(s); }
    static int send(session_t* s, const uint8_t* d, uint32_t n) { return ravu_p2p_udp_session_send(s, d, n); }
    static int set_user_data(session_t* s, void* d) { return ravu_p2p_udp_session_set_user_data(s, d); }
    static void* user_data(const session_t* s) { return ravu_p2p_udp_session_get_user_data(s); }
    static void info(session_t* s, ravu_p2p_relay_session_info* i)
    {
        ravu_p2p_udp_session_get_handshake_info(s, i);
    }
};

// Builds the token by concatenation: for urls {"a","b"} the first URL opens with a quote and later
// ones with a comma and quote, giving "urls":["a","b"]. No value is escaped, so none may hold a
// quote or a backslash.
std::string token_json(const std::vector<std::string>& urls, const Token& t = Token{},
                       const std::string& domain = "relay.test")
{
    std::string u;
    for (const std::string& url : urls) {
        u += (u.empty() ? "\"" : ",\"") + url + "\"";
    }
    return R"({"urls":[)" + u + R"(],"domain":")" + domain + R"(","sessionId":")" + t.session_id +
           R"(","username":")" + t.username + R"(","credential":")" + t.credential + "\"}";
}

// A KCP-shaped datagram: bytes 2-3 hold no more than what follows them.
std::string kcp_datagram(const std::string& text)
{
    // Bytes 0 to 3 are 01 00 00 n, with n the text length, so "x" gives 01 00 00 01 then x; texts
    // stay under 256 bytes, the most byte 3 holds.
    std::string d = {'\x01', '\x00', '\x00', static_cast<char>(text.size())};
    return d + text;
}

// Where SessionOwner destroys its session itself: never, on any status, only on a negative status,
// or on the first datagram.
enum class DestroyIn { Nothing, Status, Failure, Data };

// Owns one session of kind K and records, in order, every status and datagram its callbacks
// report.
template <class K> struct SessionOwner {
    typename K::session_t* session = nullptr;
    std::vector<int> status;
    std::vector<std::string> data;
    DestroyIn destroy_in = DestroyIn::Nothing;

    SessionOwner() = default;
    SessionOwner(const SessionOwner&) = delete;
    SessionOwner& operator=(const SessionOwner&) = delete;
    // Destroys any live session, so an ASSERT that leaves a test early still releases it.
    ~SessionOwner() { destroy(); }
    // Recovers the owner from the user data that create() registers.
    static SessionOwner* of(typename K::session_t* s) { return static_cast<SessionOwner*>(K::user_data(s)); }
    static void on_status(typename K::session_t* s, int st)
    {
        SessionOwner* o = of(s);
        o->status.push_back(st);
        // DestroyIn::Failure reacts only to st < 0, so a status 1 is recorded first, as the
        // failing rows expect {1, -1}.
        if (o->destroy_in == DestroyIn::Status || (o->destroy_in == DestroyIn::Failure && st < 0)) {
            // destroy() sets session to nullptr, which the tests poll to see that a callback
            // destroyed it.
            o->destroy();
        }
    }
    static void on_data(typename K::session_t* s, const uv_buf_t* b)
    {
        SessionOwner* o = of(s);
        o->data.emplace_back(b->base, b->len);
        if (o->destroy_in == DestroyIn::Data) {
            o->destroy();
        }
    }
    int create(uv_loop_t* loop, const std::string& token, bool device, const std::string& own = "own-A",
               const std::string& peer = "peer-B")
    {
        typename K::cfg_t c{};
        c.loop = loop;
        c.on_status = on_status;
        c.on_data = on_data;
        c.device_role = device ? 1 : 0;
        // snprintf cuts each text to its field's size and always ends it with NUL.
        snprintf(c.own_id, sizeof(c.own_id), "%s", own.c_str());
        snprintf(c.peer_id, sizeof(c.peer_id), "%s", peer.c_str());
        snprintf(c.token, sizeof(c.token), "%s", token.c_str());
        const int rc = K::create(&c, &session);
        // User data is set only on success; for refused tokens the token test expects session to
        // stay nullptr.
        if (rc == 0) {
            K::set_user_data(session, this);
        }
        return rc;
    }
    int send(const std::string& bytes)
    {
        return K::send(session, reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
    }
    // The servers of the handshake info: selected text and one entry per socket.
    std::vector<std::string> servers(std::string* selected = nullptr)
    {
        ravu_p2p_relay_session_info info{};
        // The list starts empty before the session fills it with one malloc'd record per socket,
        // each freed below.
        INIT_LIST_HEAD(&info.socks);
        K::info(session, &info);
        std::vector<std::string> out;
        LIST_HEAD* pos = nullptr;
        LIST_HEAD* next = nullptr;
        // ravu_list_for_each_safe reads the next node before the current record is freed.
        ravu_list_for_each_safe(pos, next, &info.socks)
        {
            auto* rec = ravu_list_entry(pos, ravu_p2p_relay_hs_info, node);
            out.emplace_back(rec->server);
            free(rec);
        }
        if (selected != nullptr) {
            *selected = info.selected;
        }
        return out;
    }
    void destroy()
    {
        // A second call does nothing, since session is then nullptr.
        if (session != nullptr) {
            K::destroy(session);
            session = nullptr;
        }
    }
};

class RelayToken : public ::testing::Test
{
protected:
    // Captures log lines so each row can look for its expected text.
    LogCapture log_;
    stuntest::TestLoop loop_;
};

TEST_F(RelayToken, UsableAddressesBecomeSocketsAndBrokenTokensAreRefused)
{
    int has_ipv4 = 0;
    int has_ipv6 = 0;
    // Probes the host once, so the last row expects a socket only where IPv6 exists.
    ravu_p2p_check_system_ipv4_ipv6(&has_ipv4, &has_ipv6);
    Token empty_credential;
    empty_credential.credential = "";
    struct Row {
        std::string token;
        int rc;
        size_t sockets;
        const char* line;
    };
    // Each row holds a token, the expected create result, the socket count after the first tick,
    // and a log line. The first gives one socket since tls4 is refused; the second none, as tls6
    // is refused and a TCP session ignores udp4. 1001 marks a refused token: an empty credential,
    // a string for urls, a non-object. The sixth row's URLs lack a port, have an empty or
    // non-numeric one, or lack a host, so none becomes a socket. For tcp6::9 the host comes from
    // the domain, relay.test.
    const Row rows[] = {
        {token_json({"tcp4:127.0.0.1:9", "tls4:127.0.0.1:443"}), 0, 1, "currently tls4 not supported"},
        {token_json({"tls6::443", "udp4:127.0.0.1:9"}), 0, 0, "currently tls6 not supported"},
        {token_json({"tcp4:127.0.0.1:9"}, empty_credential), 1001, 0, "tcpRelay token invalid"},
        {R"({"urls":"tcp4:127.0.0.1:9","domain":"d","sessionId":"s","username":"u","credential":"c"})", 1001,
         0, "without urls"},
        {"[1,2,3]", 1001, 0, "not a JSON object"},
        {token_json({"tcp4:127.0.0.1", "tcp4:127.0.0.1:", "tcp4:127.0.0.1:x9", "tcp4::9"}), 0, 0, ""},
        {token_json({"tcp6::9"}), 0, has_ipv6 != 0 ? 1u : 0u,
         has_ipv6 != 0 ? "tcp addr relay.test, port 9" : "client no ipv6 address, ignore domain connect"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.token);
        SessionOwner<TcpSessionKind> owner;
        ASSERT_EQ(owner.create(loop_.get(), r.token, true), r.rc);
        if (r.rc == 0) {
            loop_.run_until([] { return false; }, milliseconds(60)); // the first tick opens the sockets
            EXPECT_EQ(owner.servers().size(), r.sockets);
            owner.destroy();
        } else {
            EXPECT_EQ(owner.session, nullptr);
        }
        EXPECT_TRUE(log_.has(r.line)) << log_.text();
        loop_.drain();
    }
    // The UDP session reads only its own prefixes.
    SessionOwner<UdpSessionKind> udp;
    ASSERT_EQ(udp.create(loop_.get(), token_json({"tcp4:127.0.0.1:9", "udp4:127.0.0.1:9"}), true), 0);
    loop_.run_until([] { return false; }, milliseconds(60));
    // Only the udp4 URL becomes a socket, and the server text is host:port without the prefix.
    EXPECT_EQ(udp.servers(), std::vector<std::string>{"127.0.0.1:9"});
    udp.destroy();
    loop_.drain();
}

template <class K> class RelaySessionPeer : public ::testing::Test
{
protected:
    std::unique_ptr<RelayDouble> start_double(const std::vector<std::string>& knobs, bool echo = false)
    {
        RelayOptions o;
        o.knobs = knobs;
        o.echo = echo;
        auto d = std::make_unique<RelayDouble>(o);
        // EXPECT rather than ASSERT because this helper returns a value; the double's output
        // explains a failed start.
        EXPECT_TRUE(d->ok()) << d->output();
        return d;
    }
    std::string url(uint16_t port) const
    {
        return std::string(K::name) + "4:127.0.0.1:" + std::to_string(port);
    }
    bool run_until(const std::function<bool()>& done, milliseconds limit = ravu_test::kHungRunLimit)
    {
        return loop_.run_until(done, limit);
    }

    LogCapture log_;
    stuntest::TestLoop loop_;
};

using SessionKinds = ::testing::Types<TcpSessionKind, UdpSessionKind>;
TYPED_TEST_SUITE(RelaySessionPeer, SessionKinds);

// A port where nothing ever answers: a listener that never accepts, or a bound
// UDP socket that never reads.
struct SilentPort {
    // held is declared before port, so it is bound before port reads its number, and it keeps the
    // port taken for the whole test.
    explicit SilentPort(bool tcp)
        : held(tcp ? SOCK_STREAM : SOCK_DGRAM, ravu_test::HeldPort::silent), port(held.port())
    {
    }
    ravu_test::HeldPort held;
    uint16_t port;
};

// Three servers race: a double answering after 1500 ms, one after 300 ms, and a port that never
// answers. The first to finish the handshake wins, so the session reports 1 once and keeps only
// the fast server.
TYPED_TEST(RelaySessionPeer, TheServerFirstThroughTheHandshakeIsSelected)
{
    auto slow = this->start_double({"response_delay_ms=1500"});
    auto fast = this->start_double({"response_delay_ms=300"});
    SilentPort silent(std::string(TypeParam::name) == "tcp");
    const std::string fast_server = "127.0.0.1:" + std::to_string(TypeParam::port(*fast));
    SessionOwner<TypeParam> owner;
    ASSERT_EQ(owner.create(this->loop_.get(),
                           token_json({this->url(TypeParam::port(*slow)), this->url(silent.port),
                                       this->url(TypeParam::port(*fast))}),
                           true),
              0);
    // The first tick opens all three; no answer comes before 300 ms.
    EXPECT_TRUE(this->run_until([&] { return owner.servers().size() == 3; }, milliseconds(250)));
    // While all three are still handshaking, a send is refused with 1004.
    EXPECT_EQ(owner.send(kcp_datagram("too early")), 1004);

    ASSERT_TRUE(this->run_until([&] { return !owner.status.empty(); }));
    EXPECT_EQ(owner.status, std::vector<int>{1});
    std::string selected;
    // Only the winner's socket remains in the handshake info, and selected names that same server.
    EXPECT_EQ(owner.servers(&selected), std::vector<std::string>{fast_server});
    EXPECT_EQ(selected, fast_server);
    if (std::string(TypeParam::name) == "tcp") {
        // The slower server sees its connection closed.
        EXPECT_TRUE(this->run_until([&] { return !slow->events("closed").empty(); }));
    }
    // Its late answers change nothing.
    this->run_until([] { return false; }, milliseconds(1500));
    // The 1500 ms wait gives the slow double time to answer; the status list still holds the
    // single 1.
    EXPECT_EQ(owner.status, std::vector<int>{1});
    owner.destroy();
    this->loop_.drain();
}

TYPED_TEST(RelaySessionPeer, DeviceAndClientEndsExchangeDatagramsThroughTheDouble)
{
    auto relay = this->start_double({});
    const std::string token = token_json({this->url(TypeParam::port(*relay))});
    SessionOwner<TypeParam> device;
    SessionOwner<TypeParam> client;
    // The two ends name each other through swapped own and peer ids, dev-7 and app-9.
    ASSERT_EQ(device.create(this->loop_.get(), token, true, "dev-7", "app-9"), 0);
    ASSERT_EQ(client.create(this->loop_.get(), token, false, "app-9", "dev-7"), 0);
    ASSERT_TRUE(this->run_until([&] { return !device.status.empty() && !client.status.empty(); }))
        << relay->transcript_text();
    ASSERT_EQ(device.status, std::vector<int>{1});
    ASSERT_EQ(client.status, std::vector<int>{1});
    const std::string down = kcp_datagram("device to client");
    const std::string up = kcp_datagram("client to device");
    // Sends return a non-negative result once status 1 has been reported.
    ASSERT_GE(device.send(down), 0);
    ASSERT_GE(client.send(up), 0);
    ASSERT_TRUE(this->run_until([&] { return !device.data.empty() && !client.data.empty(); }))
        << relay->transcript_text();
    // Each end receives exactly the other's datagram, byte for byte.
    EXPECT_EQ(client.data, std::vector<std::string>{down});
    EXPECT_EQ(device.data, std::vector<std::string>{up});
    // failed_checks() lists the double's own checks that came out false, and none may.
    EXPECT_TRUE(relay->failed_checks().empty()) << ::testing::PrintToString(relay->failed_checks());
    device.destroy();
    client.destroy();
    this->loop_.drain();
}

TYPED_TEST(RelaySessionPeer, SendsNeedAConnectedSessionAndAFailedServerEndsIt)
{
    const bool tcp = std::string(TypeParam::name) == "tcp";
    // Each knob makes the double break the session after the handshake, which the session reports
    // as status 1 then -1.
    auto relay = this->start_double({tcp ? "close_after=complete" : "inject=010203"});
    SessionOwner<TypeParam> owner;
    ASSERT_EQ(owner.create(this->loop_.get(), token_json({this->url(TypeParam::port(*relay))}), true), 0);
    // A send before the handshake ends returns 1004, and the same code comes back after the
    // failure.
    EXPECT_EQ(owner.send(kcp_datagram("x")), 1004);
    ASSERT_TRUE(this->run_until([&] { return owner.status.size() >= 2; }));
    EXPECT_EQ(owner.status, (std::vector<int>{1, -1}));
    EXPECT_EQ(owner.send(kcp_datagram("x")), 1004);
    owner.destroy();
    this->loop_.drain();
}

// Destroying in each state, and from inside the owner's callbacks, leaves
// nothing behind and calls nothing afterwards (ASan and LeakSanitizer watch).
TYPED_TEST(RelaySessionPeer, DestroyInEveryStateAndFromInsideCallbacks)
{
    const bool tcp = std::string(TypeParam::name) == "tcp";
    auto echo = this->start_double({}, true);
    auto failing = this->start_double({tcp ? "close_after=complete" : "inject=010203"});
    struct Row {
        const char* what;
        RelayDouble* relay;
        DestroyIn in;
        std::function<bool(const SessionOwner<TypeParam>&)> until; // then destroy from outside
    };
    using Owner = SessionOwner<TypeParam>;
    // until is the condition to reach before destroying from outside, and nullptr destroys right
    // after create. The Failure and Data rows take their own branches below, which wait for a
    // callback to destroy the session, and never call their until.
    const Row rows[] = {
        {"at once", echo.get(), DestroyIn::Nothing, nullptr},
        {"handshaking", echo.get(), DestroyIn::Nothing, [](const Owner&) { return false; }},
        {"connected", echo.get(), DestroyIn::Nothing, [](const Owner& o) { return !o.status.empty(); }},
        {"failed", failing.get(), DestroyIn::Nothing, [](const Owner& o) { return o.status.size() >= 2; }},
        {"inside on_status(1)", echo.get(), DestroyIn::Status,
         [](const Owner& o) { return !o.status.empty(); }},
        {"inside on_status(-1)", failing.get(), DestroyIn::Failure,
         [](const Owner& o) { return o.session == nullptr; }},
        {"inside on_data", echo.get(), DestroyIn::Data, [](const Owner& o) { return !o.data.empty(); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Owner owner;
        ASSERT_EQ(owner.create(this->loop_.get(), token_json({this->url(TypeParam::port(*r.relay))}), true),
                  0);
        owner.destroy_in = r.in;
        if (r.in == DestroyIn::Failure) {
            // on_status(-1) destroys the session, so session turning nullptr marks that the
            // callback ran.
            ASSERT_TRUE(this->run_until([&] { return owner.session == nullptr; }));
            EXPECT_EQ(owner.status, (std::vector<int>{1, -1}));
        } else if (r.in == DestroyIn::Data) {
            ASSERT_TRUE(this->run_until([&] { return !owner.status.empty(); }));
            // The echo double sends the datagram back, and on_data destroys the session when it
            // arrives.
            ASSERT_GE(owner.send(kcp_datagram("bounce")), 0);
            ASSERT_TRUE(this->run_until([&] { return owner.session == nullptr; }));
        } else if (r.until) {
            this->run_until(
                [&] { return r.until(owner); },
                milliseconds(r.in == DestroyIn::Nothing && std::string(r.what) == "handshaking" ? 30 : 5000));
        }
        const std::vector<int> seen = owner.status;
        owner.destroy();
        // A 100 ms run after destroy gives any late callback the chance to show up in status.
        this->run_until([] { return false; }, milliseconds(100));
        EXPECT_EQ(owner.status, seen); // nothing reported after destroy
        this->loop_.drain();
    }
}

// The same typed fixture under another suite name, for the test that takes over ten seconds.
template <class K> class RelaySessionSlow : public RelaySessionPeer<K>
{
};
TYPED_TEST_SUITE(RelaySessionSlow, SessionKinds);

TYPED_TEST(RelaySessionSlow, WithEveryServerUnreachableTheSessionFailsAfterTenSeconds)
{
    SilentPort silent(std::string(TypeParam::name) == "tcp");
    // A refusing port beside the silent one: the session still waits out the full limit instead of
    // failing at the refusal.
    const ravu_test::HeldPort refusing(std::string(TypeParam::name) == "tcp" ? SOCK_STREAM : SOCK_DGRAM,
                                       ravu_test::HeldPort::refusing);
    const uint16_t refused = refusing.port();
    // 0 means no refusing port could be prepared, and the URL below would then name no real port.
    ASSERT_NE(refused, 0);
    SessionOwner<TypeParam> owner;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(owner.create(this->loop_.get(), token_json({this->url(silent.port), this->url(refused)}), true),
              0);
    ASSERT_TRUE(this->run_until([&] { return !owner.status.empty(); }, seconds(13)));
    // The failure must not come before 9.9 s, ten seconds less 100 ms of slack; the run waits up
    // to 13 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(9900));
    // Exactly one status, -1, with no 1 before it.
    EXPECT_EQ(owner.status, std::vector<int>{-1});
    EXPECT_TRUE(this->log_.has(std::string(TypeParam::name) + " handshake timeout"));
    owner.destroy();
    this->loop_.drain();
}

// One end of a relayed session inside a host namespace of the topology
// (started by the test below), reaching the double through an IPv6-only name.
template <class K> int run_namespace_end(bool device, uint16_t port)
{
    // Each end has its own loop in its own process; the return value names the failing step: 1 the
    // IPv4-only check, 2 create, 3 handshake, 4 exchange.
    stuntest::TestLoop loop;
    if (device) {
        // A name with IPv4 addresses only is not reached at all.
        SockOwner<TcpKind> v4_only;
        if (v4_only.create(loop.get(), Token{}, "stun4.test", port, 0) != 0 ||
            !loop.run_until([&] { return !v4_only.status.empty(); }, ravu_test::kHungRunLimit) ||
            v4_only.status[0] != -1) {
            return 1;
        }
        v4_only.destroy();
    }
    SessionOwner<K> owner;
    // An empty host in tcp6::port or udp6::port leaves the address to the domain, relay6.test.
    const std::string token =
        token_json({std::string(K::name) + "6::" + std::to_string(port)}, Token{}, "relay6.test");
    if (owner.create(loop.get(), token, device, device ? "dev-7" : "app-9", device ? "app-9" : "dev-7") !=
        0) {
        return 2;
    }
    if (!loop.run_until([&] { return !owner.status.empty(); }, ravu_test::kHungRunLimit) ||
        owner.status[0] != 1) {
        return 3;
    }
    const std::string mine = kcp_datagram(device ? "from device" : "from client");
    const std::string theirs = kcp_datagram(device ? "from client" : "from device");
    // Send until the other end's datagram is here, then a few more for it.
    int extra = 5;
    // extra drops only in rounds where a datagram has arrived, so sending stops five rounds of
    // about 100 ms each after the first arrival, or at the 10 s deadline.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (extra > 0 && std::chrono::steady_clock::now() < deadline) {
        owner.send(mine);
        loop.run_until([] { return false; }, milliseconds(100));
        extra -= owner.data.empty() ? 0 : 1;
    }
    // Only the first datagram received is compared; later ones come from the other end's repeated
    // sends.
    const bool ok = !owner.data.empty() && owner.data[0] == theirs;
    owner.destroy();
    loop.drain();
    return ok ? 0 : 4;
}

TEST(RelaySessionInNamespaceChild, End)
{
    // Set only when the parent test below runs this binary inside a namespace; a normal run skips.
    const char* role = getenv("RAVU_RELAY_CHILD");
    if (role == nullptr) {
        GTEST_SKIP() << "runs only inside the namespace topology";
    }
    const bool device = std::string(role) == "device";
    // RAVU_RELAY_PORT and RAVU_RELAY_KIND come with RAVU_RELAY_CHILD in the environment the parent
    // passes.
    const uint16_t port = static_cast<uint16_t>(atoi(getenv("RAVU_RELAY_PORT")));
    const int rc = std::string(getenv("RAVU_RELAY_KIND")) == "tcp"
                       ? run_namespace_end<TcpSessionKind>(device, port)
                       : run_namespace_end<UdpSessionKind>(device, port);
    EXPECT_EQ(rc, 0);
}

TEST(RelaySessionNamespacePeer, DeviceAndClientMeetThroughIpv6Names)
{
    p2ptest::Topology topo;
    RAVU_NEED_UP("netns", topo.ok(), topo.log());
    // Quiets logging in this process while the double runs; the previous setting is restored at
    // the end.
    const int quiet = ravu_p2p_log_set_quiet(1);
    RelayOptions o;
    // The double runs in the topology's 's' namespace.
    o.ns = topo.ns('s');
    // The address itself, not "::": an unbound UDP reply could leave from
    // another of the server's addresses, which the sender check refuses.
    o.host = "2001:db8:5::2";
    RelayDouble relay(o);
    ASSERT_TRUE(relay.ok()) << relay.output();
    for (const char* kind : {"tcp", "udp"}) {
        SCOPED_TRACE(kind);
        const uint16_t port = std::string(kind) == "tcp" ? relay.tcp_port() : relay.udp_port();
        std::string device_out;
        std::string client_out;
        int device_rc = -1;
        int client_rc = -1;
        const std::string env =
            std::string("RAVU_RELAY_KIND=") + kind + " RAVU_RELAY_PORT=" + std::to_string(port);
        // The device end runs on a thread while the client runs here, since both ends must be in
        // the relay at the same time.
        std::thread device([&] {
            device_rc = topo.run_self('a', "RelaySessionInNamespaceChild.End",
                                      env + " RAVU_RELAY_CHILD=device", &device_out);
        });
        client_rc = topo.run_self('b', "RelaySessionInNamespaceChild.End", env + " RAVU_RELAY_CHILD=client",
                                  &client_out);
        device.join();
        EXPECT_EQ(device_rc, 0) << device_out;
        EXPECT_EQ(client_rc, 0) << client_out;
        // A skipped child would also exit with 0, so the PASSED line shows that the child test
        // really ran.
        EXPECT_NE(device_out.find("[  PASSED  ] 1 test"), std::string::npos) << device_out;
        EXPECT_NE(client_out.find("[  PASSED  ] 1 test"), std::string::npos) << client_out;
    }
    // Both ends came from their own IPv6 addresses.
    std::string peers;
    // Collects each accept event's peer field; both namespaces' own addresses must appear among
    // them.
    for (const Event& e : relay.events("accept")) {
        peers += str(e, "peer") + " ";
    }
    EXPECT_NE(peers.find("2001:db8:a::10"), std::string::npos) << peers;
    EXPECT_NE(peers.find("2001:db8:b::10"), std::string::npos) << peers;
    EXPECT_TRUE(relay.failed_checks().empty()) << ::testing::PrintToString(relay.failed_checks());
    ravu_p2p_log_set_quiet(quiet);
}

} // namespace
