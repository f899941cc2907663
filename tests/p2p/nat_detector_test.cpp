// The NAT detector: a scripted server on loopback for the classification
// rules, the messages and the failures; destroy in every phase; and the six
// NAT profiles of the namespace topology with coturn, each compared with what
// turnutils_natdiscovery finds.
#include "p2p/nat/nat_detector.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_msg.h"

#include "p2p_topology.h"
#include "stun_loop_util.h"
#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nat_detector_test
{

using stuntest::MsgPtr;

namespace
{

struct Detected {
    int ip_type = 0;
    int nat_type = 0;
};

// The owner of one detector: records its one report.
struct Owner {
    ravu_p2p_nat_detector* det = nullptr;
    std::vector<Detected> reports;
    bool destroy_in_report = false;

    static ravu_p2p_nat_detector_cfg config(uv_loop_t* loop, const char* local, const char* s1, uint32_t p1,
                                            const char* s2, uint32_t p2)
    {
        ravu_p2p_nat_detector_cfg cfg{};
        cfg.loop = loop;
        snprintf(cfg.server1, sizeof(cfg.server1), "%s", s1);
        snprintf(cfg.server2, sizeof(cfg.server2), "%s", s2);
        cfg.port1 = p1;
        cfg.port2 = p2;
        ravu_p2p_convert_sockaddr3(&cfg.local, local, 0);
        return cfg;
    }
    int create(ravu_p2p_nat_detector_cfg cfg)
    {
        cfg.on_nat_detected = [](ravu_p2p_nat_detector* d, int ip_type, int nat_type) {
            auto* self = static_cast<Owner*>(ravu_p2p_nat_detector_get_user_data(d));
            self->reports.push_back({ip_type, nat_type});
            if (self->destroy_in_report) {
                self->destroy();
            }
        };
        const int rc = ravu_p2p_nat_detector_create(&cfg, &det);
        if (rc == 0) {
            ravu_p2p_nat_detector_set_user_data(det, this);
        }
        return rc;
    }
    void destroy()
    {
        if (det != nullptr) {
            ravu_p2p_nat_detector_destroy(det);
            det = nullptr;
        }
    }
    ~Owner() { destroy(); }
};

// One request the scripted server received (retransmissions not counted).
struct Seen {
    int server; // 0: server 1, 1: server 1's port + 1, 2: server 2
    uint32_t change;
    uint32_t magic;
    std::vector<uint8_t> packet;
    ravu_p2p_sockaddr source;
};

// Three UDP endpoints standing in for the two STUN servers: server 1 on
// 127.0.0.1 at P and P + 1, server 2 on 127.0.0.2. A script decides each answer.
class ScriptedServers
{
public:
    // Answer to one request: nothing, MAPPED-ADDRESS, or an error code.
    struct Answer {
        enum Kind { kNone, kMapped, kError } kind = kNone;
        ravu_p2p_sockaddr mapped{};
    };
    std::function<Answer(const Seen&)> script;
    std::function<void(ScriptedServers&, const Seen&)> before_answer;
    std::vector<Seen> seen;
    size_t received = 0; // every request datagram, retransmissions included

    explicit ScriptedServers(uv_loop_t* loop) : loop_(loop)
    {
        for (int attempt = 0; attempt < 50 && !open(); ++attempt) {
            close_all();
        }
    }
    ~ScriptedServers() { close_all(); }
    uint16_t port1() const { return port1_; }
    uint16_t port2() const { return port2_; }

    void send(int server, const std::vector<uint8_t>& packet, const ravu_p2p_sockaddr& to)
    {
        sockaddr_storage a{};
        ravu_p2p_convert_sockaddr2(reinterpret_cast<sockaddr*>(&a), &to);
        uv_buf_t b = stuntest::buf_of(packet);
        uv_udp_try_send(&udp_[server], &b, 1, reinterpret_cast<const sockaddr*>(&a));
    }

    // A message of type to the request's transaction, with an optional MAPPED-ADDRESS or ERROR-CODE.
    static std::vector<uint8_t> message(const Seen& req, uint16_t type, const Answer& a)
    {
        ravu_p2p_stun_msg* raw = nullptr;
        uint8_t id[12];
        memcpy(id, req.packet.data() + 8, 12);
        ravu_p2p_stun_msg_create(type, req.magic, id, &raw);
        MsgPtr msg(raw);
        if (a.kind == Answer::kMapped) {
            ravu_p2p_stun_msg_add_sockaddr_attr(msg.get(), RAVU_P2P_STUN_ATTR_MAPPED_ADDR, 0, &a.mapped);
        } else if (a.kind == Answer::kError) {
            const uv_buf_t reason = stuntest::text_buf("Bad Request");
            ravu_p2p_stun_msg_add_errcode_attr(msg.get(), 400, &reason);
        }
        std::vector<uint8_t> out;
        stuntest::encode_exact(msg.get(), 256, nullptr, &out);
        return out;
    }

private:
    bool open()
    {
        const char* ips[3] = {"127.0.0.1", "127.0.0.1", "127.0.0.2"};
        for (int i = 0; i < 3; ++i) {
            uv_udp_init(loop_, &udp_[i]);
            udp_[i].data = this;
            opened_ = i + 1;
            sockaddr_in a{};
            uv_ip4_addr(ips[i], i == 1 ? port1_ + 1 : 0, &a);
            if (uv_udp_bind(&udp_[i], reinterpret_cast<const sockaddr*>(&a), 0) != 0) {
                return false;
            }
            sockaddr_storage bound{};
            int len = sizeof(bound);
            uv_udp_getsockname(&udp_[i], reinterpret_cast<sockaddr*>(&bound), &len);
            const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
            if (i == 0) {
                port1_ = port;
            } else if (i == 2) {
                port2_ = port;
            }
            uv_udp_recv_start(&udp_[i], on_alloc, on_recv);
        }
        return true;
    }
    void close_all()
    {
        for (int i = 0; i < opened_; ++i) {
            uv_close(reinterpret_cast<uv_handle_t*>(&udp_[i]), nullptr);
        }
        opened_ = 0;
        uv_run(loop_, UV_RUN_NOWAIT);
    }
    static void on_alloc(uv_handle_t* h, size_t, uv_buf_t* b)
    {
        auto* self = static_cast<ScriptedServers*>(h->data);
        *b = uv_buf_init(self->buf_, sizeof(self->buf_));
    }
    static void on_recv(uv_udp_t* h, ssize_t n, const uv_buf_t* b, const sockaddr* from, unsigned)
    {
        if (n <= 0 || from == nullptr) {
            return;
        }
        auto* self = static_cast<ScriptedServers*>(h->data);
        Seen s{};
        s.server = static_cast<int>(h - self->udp_);
        s.packet.assign(b->base, b->base + n);
        ravu_p2p_convert_sockaddr(&s.source, from);
        const uv_buf_t packet = stuntest::buf_of(s.packet);
        ravu_p2p_stun_msg* raw = nullptr;
        if (ravu_p2p_stun_msg_decode(&packet, 0, &raw, nullptr, nullptr) != 0) {
            return;
        }
        MsgPtr msg(raw);
        s.magic = msg->magic;
        const auto* change = reinterpret_cast<const ravu_p2p_stun_uint_attr*>(
            ravu_p2p_stun_msg_find_attr(msg.get(), RAVU_P2P_STUN_ATTR_CHANGE_REQUEST, 0));
        s.change = change != nullptr ? change->value : 99;
        ++self->received;
        for (const Seen& earlier : self->seen) {
            if (earlier.magic == s.magic && memcmp(earlier.packet.data() + 8, s.packet.data() + 8, 12) == 0) {
                return; // a retransmission (the initial RTO is 20 ms): answered already
            }
        }
        self->seen.push_back(s);
        if (self->before_answer) {
            self->before_answer(*self, s);
        }
        const Answer a = self->script ? self->script(s) : Answer{};
        if (a.kind != Answer::kNone) {
            const uint16_t type = a.kind == Answer::kMapped ? RAVU_P2P_STUN_BINDING_RESPONSE
                                                            : RAVU_P2P_STUN_BINDING_ERROR_RESPONSE;
            self->send(s.server, message(s, type, a), s.source);
        }
    }

    uv_loop_t* loop_;
    uv_udp_t udp_[3]{};
    int opened_ = 0;
    uint16_t port1_ = 0;
    uint16_t port2_ = 0;
    char buf_[2048];
};

ravu_p2p_sockaddr at(const char* ip, uint16_t port)
{
    ravu_p2p_sockaddr a{};
    ravu_p2p_convert_sockaddr3(&a, ip, port);
    return a;
}

class NatDetector : public ::testing::Test
{
protected:
    void SetUp() override { quiet_ = ravu_p2p_log_set_quiet(1); }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    stuntest::TestLoop loop;
    int quiet_ = 0;
};

TEST_F(NatDetector, ClassifiesByTheRulesAndIgnoresEverythingButAnswers)
{
    ScriptedServers servers(loop.get());
    ASSERT_NE(servers.port1(), 0);
    using Answer = ScriptedServers::Answer;
    const ravu_p2p_sockaddr a = at("198.51.100.4", 40000);
    const ravu_p2p_sockaddr b = at("198.51.100.5", 40000);
    // Mapping: server 2 sees another mapping, server 1's other port the same
    // one -> address-dependent. Filtering: the change of address and port is
    // refused, the change of port answered -> address-dependent. Type 5.
    servers.script = [&](const Seen& s) -> Answer {
        if (s.change == 0) {
            return {Answer::kMapped, s.server == 2 ? b : a};
        }
        return s.change == 6 ? Answer{Answer::kError, {}} : Answer{Answer::kMapped, a};
    };
    // Before each answer: a Binding request and a Binding indication with the
    // same transaction, which must be neither answered nor taken as results.
    servers.before_answer = [&](ScriptedServers& s, const Seen& req) {
        Answer wrong{Answer::kMapped, at("192.0.2.99", 9)};
        s.send(req.server, ScriptedServers::message(req, RAVU_P2P_STUN_BINDING_REQUEST, wrong), req.source);
        s.send(req.server, ScriptedServers::message(req, 0x0011, wrong), req.source);
    };
    Owner owner;
    owner.destroy_in_report = true; // destroyed from inside its report
    ASSERT_EQ(owner.create(Owner::config(loop.get(), "0.0.0.0", "127.0.0.1", servers.port1(), "127.0.0.2",
                                         servers.port2())),
              0);
    ASSERT_TRUE(loop.run_until([&] { return !owner.reports.empty(); }, std::chrono::seconds(5)));
    loop.run_until([] { return false; }, std::chrono::milliseconds(250)); // past the next tick
    ASSERT_EQ(owner.reports.size(), 1u);
    EXPECT_EQ(owner.reports[0].ip_type, AF_INET);
    EXPECT_EQ(owner.reports[0].nat_type, 5);

    // Three mapping requests from one socket, two filtering requests from a fresh one.
    ASSERT_EQ(servers.seen.size(), 5u);
    const std::vector<std::pair<int, uint32_t>> expected = {{0, 0}, {2, 0}, {1, 0}, {0, 6}, {0, 2}};
    std::vector<std::pair<int, uint32_t>> got;
    for (const Seen& s : servers.seen) {
        got.emplace_back(s.server, s.change);
        EXPECT_NE(s.magic, RAVU_P2P_STUN_MAGIC); // RFC 3489 requests
    }
    EXPECT_EQ(got, expected);
    const auto port = [&](size_t i) { return sockaddr_get_port(&servers.seen[i].source); };
    EXPECT_EQ(port(0), port(1));
    EXPECT_EQ(port(0), port(2));
    EXPECT_NE(port(3), port(0));
    EXPECT_EQ(port(3), port(4));
    EXPECT_NE(servers.seen[0].magic, servers.seen[3].magic); // each phase draws its own
}

TEST_F(NatDetector, FilteringRulesByAnswer)
{
    using Answer = ScriptedServers::Answer;
    struct Row {
        const char* name;
        bool answer_6; // change address and port
        bool answer_2; // change port
        int type;      // mapping is endpoint-independent here
    };
    // A refused request fails at once; no row waits for the phase's time-out.
    const Row rows[] = {
        {"both answered", true, true, 1},
        {"only the change of port", false, true, 2},
        {"neither", false, false, 3},
        {"change of address and port answered, port refused", true, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServers servers(loop.get());
        const ravu_p2p_sockaddr a = at("198.51.100.4", 40000);
        servers.script = [&](const Seen& s) -> Answer {
            const bool answer =
                s.change == 0 || (s.change == 6 && row.answer_6) || (s.change == 2 && row.answer_2);
            return answer ? Answer{Answer::kMapped, a} : Answer{Answer::kError, {}};
        };
        Owner owner;
        ASSERT_EQ(owner.create(Owner::config(loop.get(), "0.0.0.0", "127.0.0.1", servers.port1(), "127.0.0.2",
                                             servers.port2())),
                  0);
        ASSERT_TRUE(loop.run_until([&] { return !owner.reports.empty(); }, std::chrono::seconds(5)));
        EXPECT_EQ(owner.reports[0].nat_type, row.type);
    }
}

TEST_F(NatDetector, FailuresReportNegativeCodes)
{
    ScriptedServers servers(loop.get());
    using Answer = ScriptedServers::Answer;
    servers.script = [&](const Seen& s) -> Answer {
        return s.server == 2 ? Answer{Answer::kError, {}} : Answer{Answer::kMapped, at("198.51.100.4", 1)};
    };
    struct Row {
        const char* name;
        const char* local;
        const char* server1;
        const char* server2;
        int type;
    };
    const Row rows[] = {
        // Invalid UTF-8 cannot be turned into a DNS name: the request does not start.
        {"a name request cannot start", "0.0.0.0", "127.0.0.1", "\xff\xfe.test", -1},
        // An IPv4 literal does not resolve for the IPv6 detector; reported at
        // once, not after the 5 s of the name phase.
        {"server 2 does not resolve", "::1", "::1", "127.0.0.2", -2},
        {"a mapping test fails", "0.0.0.0", "127.0.0.1", "127.0.0.2", -3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Owner owner;
        ASSERT_EQ(owner.create(Owner::config(loop.get(), row.local, row.server1, servers.port1(), row.server2,
                                             servers.port2())),
                  0);
        // How soon it reports is measured by bench/nat_detector_failure.cpp.
        ASSERT_TRUE(loop.run_until([&] { return !owner.reports.empty(); }, std::chrono::seconds(60)));
        EXPECT_EQ(owner.reports[0].nat_type, row.type);
        EXPECT_EQ(owner.reports[0].ip_type, row.local[0] == ':' ? AF_INET6 : AF_INET);
        // It stays idle after its report: the timer keeps ticking with nothing to do.
        loop.run_until([] { return false; }, std::chrono::milliseconds(450));
        EXPECT_EQ(owner.reports.size(), 1u);
    }
    ravu_p2p_nat_detector* det = nullptr;
    EXPECT_EQ(ravu_p2p_nat_detector_create(nullptr, &det), RAVU_P2P_EINVAL);
    EXPECT_EQ(ravu_p2p_nat_detector_destroy(nullptr), RAVU_P2P_EINVAL);
    EXPECT_EQ(ravu_p2p_nat_detector_set_user_data(nullptr, nullptr), RAVU_P2P_ENOMEM);
    EXPECT_EQ(ravu_p2p_nat_detector_get_user_data(nullptr), nullptr);
}

TEST_F(NatDetector, DestroyWhileResolvingOrMappingCallsNothing)
{
    {
        Owner owner;
        ASSERT_EQ(owner.create(Owner::config(loop.get(), "0.0.0.0", "localhost", 3478, "localhost", 3478)),
                  0);
        owner.destroy(); // the look-ups may still be running in the pool
        loop.drain();
        EXPECT_TRUE(owner.reports.empty());
    }
    ScriptedServers servers(loop.get()); // answers nothing
    Owner owner;
    ASSERT_EQ(owner.create(Owner::config(loop.get(), "0.0.0.0", "127.0.0.1", servers.port1(), "127.0.0.2",
                                         servers.port2())),
              0);
    ASSERT_TRUE(loop.run_until([&] { return servers.seen.size() == 3; }, std::chrono::seconds(5)));
    owner.destroy();
    loop.run_until([] { return false; }, std::chrono::milliseconds(50)); // what was on its way
    const size_t received = servers.received;
    // The retransmission schedule (20, 40, 80, 160 ms ...) would show here.
    loop.run_until([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_TRUE(owner.reports.empty());
    EXPECT_EQ(servers.received, received);
}

// ---- the namespace topology with coturn and nftables ------------------------

// turnutils_natdiscovery's verdict as a type number, 0 when it gave none.
int oracle_type(const std::string& out)
{
    const auto behaviour = [&](const std::string& what) {
        for (const auto& [text, value] :
             std::vector<std::pair<std::string, int>>{{"Endpoint Independent " + what, 1},
                                                      {"Address Dependent " + what, 2},
                                                      {"Address and Port Dependent " + what, 3}}) {
            if (out.find("NAT with " + text + "!") != std::string::npos) {
                return value;
            }
        }
        return 0;
    };
    const int mapping = behaviour("Mapping");
    const int filtering = behaviour("Filtering");
    return mapping != 0 && filtering != 0 ? 3 * (mapping - 1) + filtering : 0;
}

class NatTopology
{
public:
    NatTopology()
    {
        if (!topo.ok()) {
            return;
        }
        coturn = std::make_unique<p2ptest::Coturn>(
            topo.ns('s'), 3478,
            std::vector<std::string>{"-L", "198.51.100.2", "-L", "198.51.100.3", "-L", "2001:db8:5::2", "-L",
                                     "2001:db8:5::3"});
    }
    bool ok() const { return topo.ok() && coturn && coturn->ready(); }
    std::string why() const { return topo.ok() ? coturn->log() : topo.log(); }

    // Our detector in host a, IPv4 literals.
    int detect(std::string* log = nullptr)
    {
        int type = 0;
        p2ptest::TempDir dir;
        FILE* fp = log != nullptr ? fopen(dir.file("p2p.log").c_str(), "w") : nullptr;
        if (fp != nullptr) {
            ravu_p2p_log_set_fp(fp);
        }
        topo.run_in('a', [&] {
            stuntest::TestLoop loop;
            Owner owner;
            if (owner.create(
                    Owner::config(loop.get(), "0.0.0.0", "198.51.100.2", 3478, "198.51.100.3", 3478)) != 0) {
                return;
            }
            loop.run_until([&] { return !owner.reports.empty(); }, std::chrono::seconds(30));
            type = owner.reports.empty() ? 0 : owner.reports[0].nat_type;
        });
        if (fp != nullptr) {
            ravu_p2p_log_set_fp(nullptr);
            fclose(fp);
            *log = ravu_test::read_file(dir.file("p2p.log"));
        }
        return type;
    }
    std::string natdiscovery(const std::string& server) const
    {
        return topo.exec('a', "timeout 60 turnutils_natdiscovery -m -f " + server);
    }

    p2ptest::Topology topo;
    std::unique_ptr<p2ptest::Coturn> coturn;
};

struct Profile {
    const char* name;
    int type;
};

std::string profile_name(const ::testing::TestParamInfo<Profile>& info)
{
    std::string n = info.param.name;
    for (char& c : n) {
        c = c == '-' ? '_' : c;
    }
    return n;
}

// Tests in the topology: skipped where namespaces cannot be made.
template <class Base> class InTopology : public Base
{
protected:
    void SetUp() override
    {
        quiet_ = ravu_p2p_log_set_quiet(1);
        RAVU_NEED_UP("netns", net.topo.ok(), net.topo.log());
        ASSERT_TRUE(net.ok()) << net.why();
    }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    NatTopology net;
    int quiet_ = 0;
};

// The detector and turnutils_natdiscovery classify the router's NAT alike.
class NatProfileTest : public InTopology<::testing::TestWithParam<Profile>>
{
protected:
    void classify()
    {
        std::string out;
        ASSERT_TRUE(net.topo.nat(GetParam().name, &out)) << out;
        // Ours first: the oracle's own traffic leaves NAT entries behind.
        const int ours = net.detect();
        const std::string theirs = net.natdiscovery("198.51.100.2");
        EXPECT_EQ(ours, GetParam().type);
        EXPECT_EQ(oracle_type(theirs), GetParam().type) << theirs;
    }
};

// Profiles whose filtering answers all come back: no phase waits its 10 s.
class NatDetectorPeer : public NatProfileTest
{
};
TEST_P(NatDetectorPeer, ClassifiesLikeNatdiscovery)
{
    classify();
}
INSTANTIATE_TEST_SUITE_P(Profiles, NatDetectorPeer,
                         ::testing::Values(Profile{"none", 1}, Profile{"full-cone", 1}), profile_name);

// Profiles that drop a filtering answer: the phase waits out its 10 s, so
// each row is its own test and CTest runs them side by side.
class NatDetectorSlow : public NatProfileTest
{
};
TEST_P(NatDetectorSlow, ClassifiesLikeNatdiscovery)
{
    classify();
}
INSTANTIATE_TEST_SUITE_P(Profiles, NatDetectorSlow,
                         ::testing::Values(Profile{"addr-filter", 2}, Profile{"masquerade", 3},
                                           Profile{"addr-mapping", 6}, Profile{"random", 9}),
                         profile_name);

using NatDetectorFailureSlow = InTopology<::testing::Test>;
TEST_F(NatDetectorFailureSlow, AlternatePortDroppedFailsTheMappingAfterTenSeconds)
{
    ASSERT_TRUE(net.topo.nat("drop-alt-port"));
    std::string log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net.detect(&log), -3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(log.find("mapping test 3 timeout"), std::string::npos) << log;
    EXPECT_NE(log.find("mapping test result: 1 1 -1"), std::string::npos) << log;
}

// Runs inside host a (started by the test below): names from its hosts file.
TEST(NatDetectorInNamespaceChild, Ipv6Names)
{
    if (getenv("RAVU_P2P_NAT_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only inside the namespace topology";
    }
    const int quiet = ravu_p2p_log_set_quiet(1);
    stuntest::TestLoop loop;
    struct Row {
        const char* local;
        const char* server2;
        int ip_type;
        int type;
    };
    // IPv6 without NAT; then a name that does not resolve, reported at once.
    for (const Row& row :
         {Row{"::", "nat2.v6.test", AF_INET6, 1}, Row{"0.0.0.0", "unknown.test", AF_INET, -2}}) {
        SCOPED_TRACE(row.server2);
        Owner owner;
        const char* server1 = row.ip_type == AF_INET6 ? "nat1.v6.test" : "stun4.test";
        ASSERT_EQ(owner.create(Owner::config(loop.get(), row.local, server1, 3478, row.server2, 3478)), 0);
        ASSERT_TRUE(loop.run_until([&] { return !owner.reports.empty(); }, std::chrono::seconds(60)));
        EXPECT_EQ(owner.reports[0].ip_type, row.ip_type);
        EXPECT_EQ(owner.reports[0].nat_type, row.type);
    }
    ravu_p2p_log_set_quiet(quiet);
}

using NatDetectorNamesPeer = InTopology<::testing::Test>;
TEST_F(NatDetectorNamesPeer, Ipv6DetectorAgreesWithNatdiscovery)
{
    std::string out;
    const int rc =
        net.topo.run_self('a', "NatDetectorInNamespaceChild.Ipv6Names", "RAVU_P2P_NAT_CHILD=1", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    const std::string theirs = net.natdiscovery("2001:db8:5::2");
    EXPECT_EQ(oracle_type(theirs), 1) << theirs;
}

} // namespace

} // namespace nat_detector_test
