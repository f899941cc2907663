// The STUN client socket: routing of what arrives, a fake server on loopback,
// coturn in network namespaces (IPv4 and the IPv6 name through NAT64), and
// destroy while the name is being resolved.
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_msg.h"
#include "p2p/stun/stun_sock.h"
#include "p2p/util/udp_recv_batch.h"

#include "p2p_topology.h"
#include "stun_loop_util.h"
#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace stun_sock_test
{

using stuntest::MsgPtr;

namespace
{

// Exercises the STUN client socket. On creation it sends a Binding request to its configured
// server, takes the matching answer itself and reports it through on_status; every other datagram
// goes to on_rx_data. Owner records both callbacks for one socket. FakeServer is a bare loopback
// UDP endpoint that captures the socket's request, so tests can reply with packets built by
// binding(). Further tests switch sockets to polled mode, where datagrams wait until
// stun_sock_poll reads them, optionally through a receive space shared by the sockets of one loop.
// The peer tests start coturn in a network-namespace topology, and one re-runs this binary inside
// a host to check NAT64 handling.
struct Received {
    std::vector<uint8_t> packet;
    ravu_p2p_sockaddr source;
};

// The owner side of one socket: records what the socket hands over.
struct Owner {
    ravu_p2p_stun_sock* sock = nullptr;
    std::vector<int> status;
    std::vector<Received> data;
    std::function<void()> on_data; // after each datagram handed over

    int create(uv_loop_t* loop, const char* local, const char* server, uint16_t port,
               ravu_p2p_udp_recv_space* recv_space = nullptr)
    {
        ravu_p2p_stun_sock_cfg cfg;
        ravu_p2p_stun_sock_cfg_default(&cfg);
        cfg.loop = loop;
        // Null unless given; a shared receive space lets the polled sockets of one loop read
        // through one batch.
        cfg.recv_space = recv_space;
        snprintf(cfg.server, sizeof(cfg.server), "%s", server);
        cfg.port = port;
        // Port 0: the local port is picked when the socket binds.
        ravu_p2p_convert_sockaddr3(&cfg.local, local, 0);
        cfg.on_rx_data = [](ravu_p2p_stun_sock* s, const uv_buf_t* packet, const ravu_p2p_sockaddr* source) {
            auto* self = static_cast<Owner*>(ravu_p2p_stun_sock_get_user_data(s));
            const auto* p = reinterpret_cast<const uint8_t*>(packet->base);
            self->data.push_back({std::vector<uint8_t>(p, p + packet->len), *source});
            // on_data runs after the datagram is stored, so a handler already finds it in data.
            if (self->on_data) {
                self->on_data();
            }
        };
        cfg.on_status = [](ravu_p2p_stun_sock* s, int st) {
            static_cast<Owner*>(ravu_p2p_stun_sock_get_user_data(s))->status.push_back(st);
        };
        // The user data must be in place before the first callback can run.
        const int rc = ravu_p2p_stun_sock_create(&cfg, &sock);
        if (rc == 0) {
            ravu_p2p_stun_sock_set_user_data(sock, this);
        }
        return rc;
    }
    ~Owner() { ravu_p2p_stun_sock_destroy(sock); }

    std::string mapped() const
    {
        ravu_p2p_sockaddr m{};
        ravu_p2p_sockaddr base{};
        ravu_p2p_stun_sock_get_srflx_address(sock, &m, &base);
        char text[80];
        return ravu_p2p_sockaddr_print(&m, text, sizeof(text), 3);
    }
};

// A plain UDP endpoint on the loop standing in for a STUN server.
class FakeServer
{
public:
    FakeServer(uv_loop_t* loop, const char* ip) : loop_(loop)
    {
        uv_udp_init(loop, &udp_);
        udp_.data = this;
        sockaddr_in a{};
        uv_ip4_addr(ip, 0, &a);
        // Bound to port 0; port() reads back the port the system chose.
        uv_udp_bind(&udp_, reinterpret_cast<const sockaddr*>(&a), 0);
        uv_udp_recv_start(
            &udp_,
            [](uv_handle_t* h, size_t, uv_buf_t* b) {
                auto* self = static_cast<FakeServer*>(h->data);
                *b = uv_buf_init(self->buf_, sizeof(self->buf_));
            },
            [](uv_udp_t* h, ssize_t n, const uv_buf_t* b, const sockaddr* from, unsigned) {
                if (n <= 0 || from == nullptr) {
                    return;
                }
                auto* self = static_cast<FakeServer*>(h->data);
                // Each datagram is kept with its source, so tests can reply to the socket's own
                // address.
                Received r{std::vector<uint8_t>(b->base, b->base + n), {}};
                ravu_p2p_convert_sockaddr(&r.source, from);
                self->got.push_back(r);
            });
    }
    ~FakeServer()
    {
        // The handle lives in this object: let the loop finish with it first.
        uv_close(reinterpret_cast<uv_handle_t*>(&udp_), nullptr);
        uv_run(loop_, UV_RUN_NOWAIT);
    }
    uint16_t port() const
    {
        sockaddr_storage a{};
        int len = sizeof(a);
        uv_udp_getsockname(&udp_, reinterpret_cast<sockaddr*>(&a), &len);
        // Only IPv4 addresses are bound here, so the port is read through sockaddr_in.
        return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    void send(const std::vector<uint8_t>& packet, const ravu_p2p_sockaddr& to)
    {
        sockaddr_storage a{};
        ravu_p2p_convert_sockaddr2(reinterpret_cast<sockaddr*>(&a), &to);
        uv_buf_t b = stuntest::buf_of(packet);
        uv_udp_try_send(&udp_, &b, 1, reinterpret_cast<const sockaddr*>(&a));
    }
    std::vector<Received> got;

private:
    uv_loop_t* loop_;
    uv_udp_t udp_{};
    char buf_[2048];
};

// A Binding message of the given type and id carrying one address attribute.
std::vector<uint8_t> binding(uint16_t type, const uint8_t* id, uint16_t attr, const ravu_p2p_sockaddr& mapped)
{
    uint8_t copy[12];
    memcpy(copy, id, sizeof(copy));
    ravu_p2p_stun_msg* raw = nullptr;
    ravu_p2p_stun_msg_create(type, RAVU_P2P_STUN_MAGIC, copy, &raw);
    MsgPtr msg(raw);
    // The XOR flag is set only for XOR-MAPPED-ADDRESS, so the same helper builds both plain and
    // XOR answers.
    ravu_p2p_stun_msg_add_sockaddr_attr(msg.get(), attr, attr == RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, &mapped);
    // FINGERPRINT goes last, as it must cover the rest of the message.
    ravu_p2p_stun_msg_add_uint_attr(msg.get(), RAVU_P2P_STUN_ATTR_FINGERPRINT, 0);
    std::vector<uint8_t> out;
    stuntest::encode_exact(msg.get(), 512, nullptr, &out);
    return out;
}

class StunSock : public ::testing::Test
{
protected:
    void SetUp() override { quiet_ = ravu_p2p_log_set_quiet(1); }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    stuntest::TestLoop loop;
    int quiet_ = 0;
};

TEST_F(StunSock, OwnBindingAnswerGoesToTheSessionEverythingElseToTheOwner)
{
    FakeServer server(loop.get(), "127.0.0.1");
    Owner owner;
    ASSERT_EQ(owner.create(loop.get(), "127.0.0.1", "127.0.0.1", server.port()), 0);
    ASSERT_TRUE(loop.run_until([&] { return !server.got.empty(); }, std::chrono::seconds(2)));
    const Received req = server.got[0];
    const uv_buf_t rb = stuntest::buf_of(req.packet);
    // The captured request must pass the datagram check before it is decoded.
    ASSERT_EQ(ravu_p2p_stun_msg_check(&rb, RAVU_P2P_STUN_IS_DATAGRAM), 0);
    ravu_p2p_stun_msg* raw = nullptr;
    ASSERT_EQ(ravu_p2p_stun_msg_decode(&rb, 0, &raw, nullptr, nullptr), 0);
    MsgPtr request(raw);
    EXPECT_EQ(request->type, RAVU_P2P_STUN_BINDING_REQUEST);
    EXPECT_NE(ravu_p2p_stun_msg_find_attr(request.get(), RAVU_P2P_STUN_ATTR_FINGERPRINT, 0), nullptr);
    EXPECT_NE(ravu_p2p_stun_msg_find_attr(request.get(), RAVU_P2P_STUN_ATTR_SOFTWARE, 0), nullptr);

    ravu_p2p_sockaddr mapped{};
    ravu_p2p_convert_sockaddr3(&mapped, "203.0.113.77", 6000);
    uint8_t other_id[12];
    memcpy(other_id, request->tsx_id, 12);
    // Flipping byte 3 of the id gives an answer that matches no open transaction.
    other_id[3] ^= 0xFF;
    std::vector<uint8_t> longer =
        binding(RAVU_P2P_STUN_BINDING_RESPONSE, request->tsx_id, RAVU_P2P_STUN_ATTR_MAPPED_ADDR, mapped);
    // One trailing byte after a valid answer makes the length disagree with the header, so the
    // packet must not count as the socket's answer.
    longer.push_back(0);
    // Each packet is close to the real answer but wrong in one respect: the id, the length, the
    // message class, or not STUN at all. Each must reach the owner unchanged and in order, while
    // status stays empty.
    const std::vector<std::vector<uint8_t>> to_owner = {
        binding(RAVU_P2P_STUN_BINDING_RESPONSE, other_id, RAVU_P2P_STUN_ATTR_MAPPED_ADDR, mapped),
        longer,
        binding(RAVU_P2P_STUN_BINDING_REQUEST, request->tsx_id, RAVU_P2P_STUN_ATTR_MAPPED_ADDR, mapped),
        {1, 2, 3},
    };
    for (const auto& p : to_owner) {
        server.send(p, req.source);
    }
    ASSERT_TRUE(
        loop.run_until([&] { return owner.data.size() == to_owner.size(); }, std::chrono::seconds(2)));
    for (size_t i = 0; i < to_owner.size(); ++i) {
        EXPECT_EQ(owner.data[i].packet, to_owner[i]) << i;
    }
    EXPECT_TRUE(owner.status.empty());

    // The answer with only MAPPED-ADDRESS is taken.
    server.send(
        binding(RAVU_P2P_STUN_BINDING_RESPONSE, request->tsx_id, RAVU_P2P_STUN_ATTR_MAPPED_ADDR, mapped),
        req.source);
    ASSERT_TRUE(loop.run_until([&] { return !owner.status.empty(); }, std::chrono::seconds(2)));
    EXPECT_EQ(owner.status[0], 0);
    EXPECT_EQ(owner.mapped(), "203.0.113.77:6000");
    // The accepted answer is not also handed to the owner.
    EXPECT_EQ(owner.data.size(), to_owner.size());
}

TEST_F(StunSock, PolledSocketKeepsDatagramsForThePollThatTakesThemAllInOrder)
{
    FakeServer server(loop.get(), "127.0.0.1");
    Owner owner;
    ASSERT_EQ(owner.create(loop.get(), "127.0.0.1", "127.0.0.1", server.port()), 0);
    ASSERT_TRUE(loop.run_until([&] { return !server.got.empty(); }, std::chrono::seconds(2)));
    const Received req = server.got[0];
    ASSERT_EQ(ravu_p2p_stun_sock_poll(owner.sock), 0); // not polled: nothing read
    ASSERT_EQ(ravu_p2p_stun_sock_set_polled(owner.sock, true), 0);

    // More than a few batches, and one datagram larger than any buffer.
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 37; ++i) {
        // Sizes are 20 + 37*i: 20, 57, and so on up to 1352 bytes at i = 36. Each is filled with
        // its index, so both order and content can be checked.
        sent.push_back(std::vector<uint8_t>(static_cast<size_t>(20 + i * 37), static_cast<uint8_t>(i)));
        server.send(sent.back(), req.source);
        if (i == 20) {
            // The 4000-byte datagram goes out right after the twenty-first one.
            server.send(std::vector<uint8_t>(4000, 0xEE), req.source);
        }
    }
    // Loopback datagrams are queued at once: a watched socket would be read by now.
    uv_run(loop.get(), UV_RUN_NOWAIT);
    uv_run(loop.get(), UV_RUN_NOWAIT);
    EXPECT_TRUE(owner.data.empty());
    // 38 counts the 37 datagrams plus the 4000-byte one, yet only 37 reach the owner: the
    // oversized datagram is read but not handed over.
    EXPECT_EQ(ravu_p2p_stun_sock_poll(owner.sock), 38);
    ASSERT_EQ(owner.data.size(), sent.size());
    ravu_p2p_sockaddr from{};
    ravu_p2p_convert_sockaddr3(&from, "127.0.0.1", server.port());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(owner.data[i].packet, sent[i]) << i;
        EXPECT_NE(sockaddr_equal(&owner.data[i].source, &from), 0) << i;
    }
    // The queue is drained, so a second poll finds nothing.
    EXPECT_EQ(ravu_p2p_stun_sock_poll(owner.sock), 0);

    // The socket's own Binding answer still reaches its session when polled.
    const uv_buf_t rb = stuntest::buf_of(req.packet);
    ravu_p2p_stun_msg* raw = nullptr;
    ASSERT_EQ(ravu_p2p_stun_msg_decode(&rb, 0, &raw, nullptr, nullptr), 0);
    MsgPtr request(raw);
    ravu_p2p_sockaddr mapped{};
    ravu_p2p_convert_sockaddr3(&mapped, "203.0.113.78", 6001);
    server.send(
        binding(RAVU_P2P_STUN_BINDING_RESPONSE, request->tsx_id, RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, mapped),
        req.source);
    // The poll reads and counts the answer, but it goes to the session: status gains an entry and
    // mapped changes.
    EXPECT_EQ(ravu_p2p_stun_sock_poll(owner.sock), 1);
    ASSERT_EQ(owner.status.size(), 1U);
    EXPECT_EQ(owner.mapped(), "203.0.113.78:6001");

    // Back to reading as datagrams come.
    ASSERT_EQ(ravu_p2p_stun_sock_set_polled(owner.sock, false), 0);
    server.send({9, 9, 9}, req.source);
    // Exactly one more datagram arrives without polling, which also shows the Binding answer above
    // never entered data.
    ASSERT_TRUE(
        loop.run_until([&] { return owner.data.size() == sent.size() + 1; }, std::chrono::seconds(2)));
    EXPECT_EQ(owner.data.back().packet, (std::vector<uint8_t>{9, 9, 9}));
}

TEST_F(StunSock, PolledSocketsOfALoopReadIntoItsOneBatchAndAPollInsideAPollKeepsBothWhole)
{
    // One receive space shared by both sockets.
    ravu_p2p_udp_recv_space space;
    FakeServer server(loop.get(), "127.0.0.1");
    Owner a;
    Owner b;
    ASSERT_EQ(a.create(loop.get(), "127.0.0.1", "127.0.0.1", server.port(), &space), 0);
    ASSERT_EQ(b.create(loop.get(), "127.0.0.1", "127.0.0.1", server.port(), &space), 0);
    // Both Binding requests reach the server in either order, so their sources alone don't tell a
    // from b.
    ASSERT_TRUE(loop.run_until([&] { return server.got.size() >= 2; }, std::chrono::seconds(2)));
    // Each socket's Binding request names its address: which is which, by a probe.
    const ravu_p2p_sockaddr to_a = server.got[0].source;
    const ravu_p2p_sockaddr to_b = server.got[1].source;
    ASSERT_EQ(ravu_p2p_stun_sock_set_polled(a.sock, true), 0);
    ASSERT_EQ(ravu_p2p_stun_sock_set_polled(b.sock, true), 0);
    server.send({1}, to_a);
    ravu_p2p_stun_sock_poll(a.sock);
    ravu_p2p_stun_sock_poll(b.sock);
    // Only the socket behind to_a can have received the probe.
    Owner& first = a.data.size() == 1 ? a : b; // the socket behind to_a
    Owner& second = &first == &a ? b : a;
    ASSERT_EQ(first.data.size(), 1U);
    first.data.clear();
    // The probe reached one socket only; clearing data lets both start empty.
    ASSERT_TRUE(second.data.empty());

    std::vector<std::vector<uint8_t>> to_first;
    std::vector<std::vector<uint8_t>> to_second;
    for (int i = 0; i < 5; ++i) {
        to_first.push_back(
            std::vector<uint8_t>(static_cast<size_t>(100 + i), static_cast<uint8_t>(0x10 + i)));
        to_second.push_back(
            std::vector<uint8_t>(static_cast<size_t>(200 + i), static_cast<uint8_t>(0x40 + i)));
        // Interleaved sends. Sizes 100 to 104 and 200 to 204, with distinct fill bytes, keep the
        // two streams apart.
        server.send(to_first.back(), to_a);
        server.send(to_second.back(), to_b);
    }
    // The first socket's first datagram polls the second one from inside its
    // poll: each must still get its own datagrams, whole.
    first.on_data = [&] {
        // Cleared first, so the nested poll runs once, on the first datagram only.
        first.on_data = nullptr;
        EXPECT_EQ(ravu_p2p_stun_sock_poll(second.sock), 5);
    };
    // 5 for the outer poll: the datagrams read by the nested poll are not counted here.
    EXPECT_EQ(ravu_p2p_stun_sock_poll(first.sock), 5);
    ASSERT_EQ(first.data.size(), to_first.size());
    ASSERT_EQ(second.data.size(), to_second.size());
    for (size_t i = 0; i < to_first.size(); ++i) {
        EXPECT_EQ(first.data[i].packet, to_first[i]) << i;
        EXPECT_EQ(second.data[i].packet, to_second[i]) << i;
    }
    // The outer poll read through the loop's batch.
    EXPECT_EQ(std::vector<uint8_t>(space.data[0].begin(), space.data[0].begin() + 100), to_first[0]);

    // A plain poll of the other socket reads through it too.
    server.send(to_first[4], to_b);
    EXPECT_EQ(ravu_p2p_stun_sock_poll(second.sock), 1);
    // The 104 bytes of to_first[4] now sit in slot 0: the second socket's own poll used the shared
    // batch.
    EXPECT_EQ(std::vector<uint8_t>(space.data[0].begin(), space.data[0].begin() + 104), to_first[4]);
}

TEST_F(StunSock, NoAnswerAndRefusedDestinations)
{
    Owner owner;
    ASSERT_EQ(owner.create(loop.get(), "127.0.0.1", "127.0.0.1", 9), 0);
    ravu_p2p_sockaddr v6{};
    ravu_p2p_convert_sockaddr3(&v6, "2001:db8::1", 1);
    const std::vector<uint8_t> bytes = {1};
    const uv_buf_t b = stuntest::buf_of(bytes);
    // An IPv6 destination from a socket bound to IPv4 is refused with EINVAL.
    EXPECT_EQ(ravu_p2p_stun_sock_sendto(owner.sock, &b, &v6), RAVU_P2P_EINVAL);
    // A null buffer is refused the same way.
    EXPECT_EQ(ravu_p2p_stun_sock_sendto(owner.sock, nullptr, &v6), RAVU_P2P_EINVAL);
    // Bound to a specific address: that one address is the alias.
    ravu_p2p_sockaddr alias[4];
    // count is the array's capacity on the way in and the number written on the way out.
    int count = 4;
    ASSERT_EQ(ravu_p2p_stun_sock_get_alias_address(owner.sock, alias, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(get_ip_from_sockaddr(&alias[0]), "127.0.0.1");
}

TEST_F(StunSock, DestroyWhileResolvingCallsNothingAndLeaksNothing)
{
    for (const char* name : {"localhost", "::1"}) {
        auto* owner = new Owner;
        // The socket binds to ::1 with the server given as a name or an IPv6 literal, and destroy
        // follows at once, while resolution is still pending.
        ASSERT_EQ(owner->create(loop.get(), "::1", name, 3478), 0);
        ravu_p2p_stun_sock_destroy(owner->sock);
        // Cleared so that ~Owner does not destroy the socket a second time.
        owner->sock = nullptr;
        // drain lets pending loop work finish. on_status must never fire for a socket destroyed
        // while resolving.
        loop.drain();
        EXPECT_TRUE(owner->status.empty());
        delete owner;
    }
}

// Runs inside host a of a topology (started by the test below).
TEST(StunSockInNamespaceChild, Nat64Name)
{
    // The variable is set only by Ipv6NameReachesTheServerThroughNat64 when it re-runs this binary
    // inside host a.
    if (getenv("RAVU_P2P_NAT64_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only inside the namespace topology";
    }
    stuntest::TestLoop loop;
    Owner owner;
    // Bound to :: with a name that, in this topology, leads to the server through NAT64.
    ASSERT_EQ(owner.create(loop.get(), "::", "stun.nat64.test", 3478), 0);
    ASSERT_TRUE(loop.run_until([&] { return !owner.status.empty(); }, std::chrono::seconds(10)));
    ASSERT_EQ(owner.status[0], 0);
    ravu_p2p_sockaddr mapped{};
    ravu_p2p_sockaddr base{};
    ASSERT_EQ(ravu_p2p_stun_sock_get_srflx_address(owner.sock, &mapped, &base), 0);
    // The mapped address equals host a's own address, so no translation happened on the IPv6 side.
    EXPECT_STREQ(get_ip_from_sockaddr(&mapped), "2001:db8:a::10");
    // Only ordinary addresses of the bound family count: 2001:db8:a::10.
    EXPECT_STREQ(get_ip_from_sockaddr(&base), "2001:db8:a::10");
    // The ports match as well, so the server saw the socket's own address unchanged.
    EXPECT_EQ(sockaddr_get_port(&base), sockaddr_get_port(&mapped));

    // An IPv4 destination leaves as its NAT64 address and the answer comes
    // back from there.
    ravu_p2p_sockaddr v4{};
    ravu_p2p_convert_sockaddr3(&v4, "198.51.100.2", 3478);
    // The server echoes this id; bytes 8 to 19 of its answer are compared below.
    uint8_t id[12] = {'p', 'e', 'e', 'r', 1, 2, 3, 4, 5, 6, 7, 8};
    ravu_p2p_stun_msg* raw = nullptr;
    ravu_p2p_stun_msg_create(RAVU_P2P_STUN_BINDING_REQUEST, RAVU_P2P_STUN_MAGIC, id, &raw);
    MsgPtr req(raw);
    std::vector<uint8_t> packet;
    // 64 bytes is ample for a Binding request with no attributes.
    ASSERT_EQ(stuntest::encode_exact(req.get(), 64, nullptr, &packet), 0);
    const uv_buf_t b = stuntest::buf_of(packet);
    ASSERT_EQ(ravu_p2p_stun_sock_sendto(owner.sock, &b, &v4), 0);
    ASSERT_TRUE(loop.run_until([&] { return !owner.data.empty(); }, std::chrono::seconds(5)));
    char text[80];
    EXPECT_STREQ(ravu_p2p_sockaddr_print(&owner.data[0].source, text, sizeof(text), 3),
                 "[2001:db8:64::c633:6402]:3478");
    // sockaddr_is_synthesized matches the NAT64 source back to the IPv4 destination v4.
    EXPECT_EQ(sockaddr_is_synthesized(&owner.data[0].source, &v4), 1);
    // The answer belongs to no transaction of the socket's own, so it reaches the owner as data.
    EXPECT_EQ(memcmp(owner.data[0].packet.data() + 8, id, 12), 0);
}

class StunSockPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quiet_ = ravu_p2p_log_set_quiet(1);
        RAVU_NEED_UP("netns", topo.ok(), topo.log());
        // coturn listens in namespace s on port 3478, the port the clients below use.
        coturn = std::make_unique<p2ptest::Coturn>(topo.ns('s'), 3478, p2ptest::Coturn::topology_args());
        ASSERT_TRUE(coturn->ready()) << coturn->log();
    }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    p2ptest::Topology topo;
    std::unique_ptr<p2ptest::Coturn> coturn;
    int quiet_ = 0;
};

TEST_F(StunSockPeer, LearnsTheMappedAddressLikeTurnutils)
{
    std::string mapped;
    std::string base;
    // -2 means the lambda returned early because create failed; -3 means no status arrived within
    // 10 s.
    int status = -2;
    ASSERT_TRUE(topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Owner owner;
        if (owner.create(loop.get(), "0.0.0.0", "198.51.100.2", 3478) != 0) {
            return;
        }
        loop.run_until([&] { return !owner.status.empty(); }, std::chrono::seconds(10));
        status = owner.status.empty() ? -3 : owner.status[0];
        mapped = owner.mapped();
        ravu_p2p_sockaddr alias[4];
        int count = 4;
        ravu_p2p_stun_sock_get_alias_address(owner.sock, alias, &count);
        char text[80];
        // With exactly one alias it is printed the same way as mapped; otherwise the count is
        // stored, so the mismatch shows it.
        base = count == 1 ? ravu_p2p_sockaddr_print(&alias[0], text, sizeof(text), 3) : std::to_string(count);
    }));
    ASSERT_EQ(status, 0) << coturn->log();
    EXPECT_EQ(mapped, base); // no NAT between a and the server
    // The independent client sees the same address (its own port).
    const std::string oracle = topo.exec('a', "turnutils_stunclient -p 3478 198.51.100.2");
    const std::string marker = "UDP reflexive addr: ";
    const size_t at = oracle.find(marker);
    ASSERT_NE(at, std::string::npos) << oracle;
    const std::string theirs =
        oracle.substr(at + marker.size(), oracle.find(':', at + marker.size()) - at - marker.size());
    EXPECT_EQ(theirs, "192.0.2.10");
    // Only the addresses are compared, since the two clients use different ports.
    EXPECT_EQ(mapped.substr(0, mapped.find(':')), theirs);
}

TEST_F(StunSockPeer, Ipv6NameReachesTheServerThroughNat64)
{
    std::string out;
    // Re-runs this test binary inside host a, limited to the child test and given the variable
    // that stops it from skipping.
    const int rc = topo.run_self('a', "StunSockInNamespaceChild.Nat64Name", "RAVU_P2P_NAT64_CHILD=1", &out);
    EXPECT_EQ(rc, 0) << out << coturn->log();
    // A skipped child still exits 0 but reports no passed test, so the pass line is checked too.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

} // namespace

} // namespace stun_sock_test
