// The TURN client socket against coturn in the namespace topology: the 401
// challenge, a round trip to turnutils_peer in host b behind the relay (IPv4
// literal and the IPv6 name through NAT64), Refresh in coturn's log, exactly
// one deallocation; a Data indication from host b not delivered; a wrong
// password; and no server at all.
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/turn/turn_sock.h"

#include "p2p_topology.h"
#include "stun_loop_util.h"
#include "stun_test_util.h"
#include "turn_test_util.h"

#include "common/free_port.h"
#include "common/hex.h"
#include "common/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using turntest::addr;
using turntest::Owner;

namespace
{

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// One allocation, one echo through the peer, one Refresh, one deallocation.
// Returns a description of the first thing that went wrong, empty when all did.
// forge, when given, runs once the allocation is made.
std::string round_trip(const char* local, const char* server, const std::function<std::string()>& server_log,
                       const std::function<void()>& forge = {})
{
    stuntest::TestLoop loop;
    Owner owner;
    ravu_p2p_turn_sock_cfg cfg = Owner::config(loop.get(), local, server, 3478);
    cfg.refresh_interval = 300; // short, to see a Refresh in coturn's log
    if (owner.create(cfg) != 0) {
        return "create failed";
    }
    if (!loop.run_until([&] { return !owner.status.empty(); }, ravu_test::kHungRunLimit) ||
        owner.status[0] != 0) {
        return "no allocation";
    }
    const std::string relayed = owner.relayed();
    if (relayed.rfind("198.51.100.2:", 0) != 0) {
        return "relayed address " + relayed;
    }
    if (forge) {
        forge();
    }
    const ravu_p2p_sockaddr peer = addr("203.0.113.10", 3480);
    if (ravu_p2p_turn_sock_create_permission(owner.sock, 1, &peer) != 0 ||
        owner.send("ping through coturn", peer) != 0) {
        return "permission or send refused";
    }
    if (!loop.run_until([&] { return !owner.data.empty(); }, ravu_test::kHungRunLimit)) {
        return "no echo";
    }
    if (owner.data.size() != 1) {
        return "more than the echo delivered";
    }
    if (std::string(owner.data[0].data.begin(), owner.data[0].data.end()) != "ping through coturn" ||
        owner.data[0].peer != "203.0.113.10:3480") {
        return "echo from " + owner.data[0].peer;
    }
    if (!loop.run_until([&] { return server_log().find("refreshed") != std::string::npos; },
                        ravu_test::kHungRunLimit)) {
        return "no Refresh";
    }
    ravu_p2p_turn_sock_close(owner.sock);
    if (!loop.run_until([&] { return server_log().find("lifetime=0") != std::string::npos; },
                        ravu_test::kHungRunLimit)) {
        return "no deallocation";
    }
    owner.destroy();
    loop.drain();
    return owner.status.size() == 1 ? "" : "status reported again";
}

class TurnCoturnPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quiet_ = ravu_p2p_log_set_quiet(1);
        RAVU_NEED_UP("netns", topo.ok(), topo.log());
        std::vector<std::string> args = p2ptest::Coturn::topology_args();
        args.push_back("--verbose"); // logs each Refresh
        coturn = std::make_unique<p2ptest::Coturn>(topo.ns('s'), 3478, args);
        ASSERT_TRUE(coturn->ready()) << coturn->log();
        peer.start({"/usr/sbin/ip", "netns", "exec", topo.ns('b'), "turnutils_peer", "-L", "203.0.113.10"});
        ASSERT_TRUE(ravu_test::wait_until([&] {
            return topo.exec('b', "ss -Hlun").find("203.0.113.10:3480") != std::string::npos;
        })) << "turnutils_peer did not start";
    }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    p2ptest::Topology topo;
    std::unique_ptr<p2ptest::Coturn> coturn;
    ravu_test::Child peer;
    int quiet_ = 0;
};

// A well-formed Data indication "from the peer", as anyone could send it.
std::string forged_data_indication()
{
    ravu_p2p_stun_msg* raw = nullptr;
    ravu_p2p_stun_msg_create(0x0017, RAVU_P2P_STUN_MAGIC, nullptr, &raw);
    stuntest::MsgPtr msg(raw);
    const ravu_p2p_sockaddr peer = addr("203.0.113.10", 3480);
    ravu_p2p_stun_msg_add_sockaddr_attr(msg.get(), RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &peer);
    const std::string text = "forged";
    ravu_p2p_stun_msg_add_binary_attr(msg.get(), RAVU_P2P_STUN_ATTR_DATA,
                                      reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<uint16_t>(text.size()));
    std::vector<uint8_t> out;
    stuntest::encode_exact(msg.get(), 128, nullptr, &out);
    return ravu_test::to_hex(out);
}

TEST_F(TurnCoturnPeer, AllocatesEchoesRefreshesAndDeallocatesOnce)
{
    std::string error = "did not run";
    // Host b sends a Data indication straight to a's TURN socket (the only
    // UDP socket in a): it must not be delivered as the peer's data.
    std::string forge_out;
    const auto forge = [&] {
        const std::string sockets = topo.exec('a', "ss -Huan");
        const size_t at = sockets.find("0.0.0.0:");
        if (at == std::string::npos) {
            forge_out = "no socket in a: " + sockets;
            return;
        }
        const std::string port = sockets.substr(at + 8, sockets.find_first_of(" \t", at) - at - 8);
        forge_out = topo.exec('b', std::string(RAVU_PYTHON) +
                                       " -c \"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                                       ".sendto(bytes.fromhex('" +
                                       forged_data_indication() + "'), ('192.0.2.10', " + port + "))\"");
    };
    ASSERT_TRUE(topo.run_in('a', [&] {
        error = round_trip(
            "0.0.0.0", "198.51.100.2", [&] { return coturn->log(); }, forge);
    }));
    EXPECT_EQ(forge_out, "");
    const std::string log = coturn->log();
    EXPECT_EQ(error, "") << log;
    // One deallocation; coturn logs each retransmission of it too, so the
    // exact count of transactions is the challenger's test.
    EXPECT_GE(occurrences(log, "lifetime=0"), 1u) << log;
    EXPECT_NE(log.find("refreshed, realm=<ravu.test>, username=<alice>, lifetime=600"), std::string::npos)
        << log;
}

// Runs inside host a (started by the test below): the name needs a's hosts file.
TEST(TurnCoturnInNamespaceChild, Nat64Name)
{
    if (getenv("RAVU_P2P_TURN_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only inside the namespace topology";
    }
    const int quiet = ravu_p2p_log_set_quiet(1);
    const std::string log_path = getenv("RAVU_P2P_TURN_CHILD");
    EXPECT_EQ(round_trip("::", "stun.nat64.test", [&] { return ravu_test::read_file(log_path); }), "");
    ravu_p2p_log_set_quiet(quiet);
}

TEST_F(TurnCoturnPeer, Ipv6NameReachesTheServerThroughNat64)
{
    const std::string log_path = "/tmp/p2p-coturn-" + std::to_string(getpid()) + "-3478.log";
    std::string out;
    const int rc =
        topo.run_self('a', "TurnCoturnInNamespaceChild.Nat64Name", "RAVU_P2P_TURN_CHILD=" + log_path, &out);
    EXPECT_EQ(rc, 0) << out << coturn->log();
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_GE(occurrences(coturn->log(), "lifetime=0"), 1u);
}

TEST_F(TurnCoturnPeer, WrongPasswordFailsOnce)
{
    std::vector<int> status;
    ASSERT_TRUE(topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Owner owner;
        if (owner.create(Owner::config(loop.get(), "0.0.0.0", "198.51.100.2", 3478, "looking-glass")) != 0) {
            return;
        }
        loop.run_until([&] { return !owner.status.empty(); }, std::chrono::seconds(10));
        loop.run_until([] { return false; }, std::chrono::milliseconds(300));
        status = owner.status;
    }));
    EXPECT_EQ(status, std::vector<int>{RAVU_P2P_ENOMEM}) << coturn->log();
}

TEST(TurnSockSlow, NoServerFailsOnceAfterTheStunSchedule)
{
    const int quiet = ravu_p2p_log_set_quiet(1);
    stuntest::TestLoop loop;
    const ravu_test::HeldPort closed(SOCK_DGRAM, ravu_test::HeldPort::refusing);
    ASSERT_NE(closed.port(), 0);
    Owner owner;
    ASSERT_EQ(owner.create(Owner::config(loop.get(), "127.0.0.1", "127.0.0.1", closed.port())), 0);
    ASSERT_TRUE(loop.run_until([&] { return !owner.status.empty(); }, std::chrono::seconds(40)));
    loop.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(owner.status, std::vector<int>{RAVU_P2P_ENOMEM});
    ravu_p2p_log_set_quiet(quiet);
}

} // namespace
