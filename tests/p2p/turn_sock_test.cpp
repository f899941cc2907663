// The TURN client socket against the scripted challenger on loopback: long
// credentials, failures reported once, the permission list, the timers and
// the deallocation, data only from the server, destroy in every state.
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/turn/turn_sock.h"

#include "stun_loop_util.h"
#include "turn_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using turntest::addr;
using turntest::Challenger;
using turntest::Owner;
using turntest::Record;

namespace
{

class TurnSockPeer : public ::testing::Test
{
protected:
    void SetUp() override { quiet_ = ravu_p2p_log_set_quiet(1); }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }

    // A socket on loopback allocated on the challenger.
    void allocate(Owner& owner, Challenger& server, ravu_p2p_turn_sock_cfg* cfg = nullptr)
    {
        ASSERT_TRUE(server.ready()) << server.output();
        ravu_p2p_turn_sock_cfg c = Owner::config(loop.get(), "127.0.0.1", "127.0.0.1", server.port());
        if (cfg != nullptr) {
            c.refresh_interval = cfg->refresh_interval;
            c.permission_interval = cfg->permission_interval;
            c.keepalive_interval = cfg->keepalive_interval;
        }
        ASSERT_EQ(owner.create(c), 0);
        ASSERT_TRUE(loop.run_until([&] { return !owner.status.empty(); }, std::chrono::seconds(10)))
            << server.output();
        ASSERT_EQ(owner.status, std::vector<int>{0}) << server.output();
    }
    stuntest::TestLoop loop;
    int quiet_ = 0;
};

TEST_F(TurnSockPeer, LongRealmAndNonceAuthenticateAndOnlyTheServerDeliversData)
{
    Challenger server({"--realm-len", "100", "--nonce-len", "300"});
    Owner owner;
    allocate(owner, server);
    EXPECT_EQ(owner.relayed(), "127.0.0.1:49999");
    const std::vector<Record> r = server.transactions();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].method, "allocate");
    EXPECT_EQ(r[0].integrity, -1); // the first Allocate carries no credentials
    EXPECT_EQ(r[1].method, "allocate");
    EXPECT_EQ(r[1].integrity, 1);
    EXPECT_EQ(r[1].attrs, (std::vector<std::string>{"REQUESTED-TRANSPORT", "SOFTWARE", "USERNAME", "REALM",
                                                    "NONCE", "MESSAGE-INTEGRITY", "FINGERPRINT"}));

    // The challenger echoes the data twice: from another address first (a
    // forged Data indication), then from the server. Only the second counts.
    const ravu_p2p_sockaddr peer = addr("203.0.113.10", 3480);
    ASSERT_EQ(owner.send("hello peer", peer), 0);
    ASSERT_TRUE(loop.run_until([&] { return !owner.data.empty(); }, std::chrono::seconds(5)));
    ASSERT_EQ(owner.data.size(), 1u);
    EXPECT_EQ(std::string(owner.data[0].data.begin(), owner.data[0].data.end()), "hello peer");
    EXPECT_EQ(owner.data[0].peer, "203.0.113.10:3480");
    // A second round trip proves the forged copy had its chance to arrive.
    ASSERT_EQ(owner.send("again", peer), 0);
    ASSERT_TRUE(loop.run_until([&] { return owner.data.size() >= 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(owner.data.size(), 2u);
    EXPECT_EQ(std::string(owner.data[1].data.begin(), owner.data[1].data.end()), "again");
}

TEST_F(TurnSockPeer, FailuresAreReportedOnce)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* password;
        size_t allocates; // Allocate requests the server should see
    };
    const Row rows[] = {
        {"second 401 after the credentialed Allocate", {"--mode", "reject-again"}, "wonderland", 2},
        {"success without XOR-RELAYED-ADDRESS", {"--mode", "no-relay"}, "wonderland", 2},
        {"wrong password", {}, "looking-glass", 2},
        // Refused, never cut: a cut realm would sign every request wrongly.
        {"realm longer than 763 bytes", {"--realm-len", "764"}, "wonderland", 1},
        {"nonce longer than 763 bytes", {"--nonce-len", "764"}, "wonderland", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Challenger server(row.args);
        ASSERT_TRUE(server.ready()) << server.output();
        Owner owner;
        ASSERT_EQ(
            owner.create(Owner::config(loop.get(), "127.0.0.1", "127.0.0.1", server.port(), row.password)),
            0);
        ASSERT_TRUE(loop.run_until([&] { return !owner.status.empty(); }, std::chrono::seconds(10)));
        // Nothing else comes: no retry that could report again.
        loop.run_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(owner.status, std::vector<int>{RAVU_P2P_ENOMEM});
        EXPECT_EQ(server.count("allocate"), row.allocates);
        EXPECT_EQ(owner.relayed(), "");
    }
}

TEST_F(TurnSockPeer, PermissionListHoldsThirtyTwoPeers)
{
    Challenger server;
    Owner owner;
    allocate(owner, server);
    std::vector<ravu_p2p_sockaddr> peers;
    for (int i = 0; i < 33; ++i) {
        peers.push_back(addr("203.0.113.10", static_cast<uint16_t>(5000 + i)));
    }
    ASSERT_EQ(ravu_p2p_turn_sock_create_permission(owner.sock, 32, peers.data()), 0);
    ASSERT_TRUE(
        loop.run_until([&] { return server.count("create_permission") == 1; }, std::chrono::seconds(5)));
    std::vector<Record> r = server.records();
    ASSERT_EQ(r.back().method, "create_permission");
    ASSERT_EQ(r.back().peers.size(), 32u);
    EXPECT_EQ(r.back().peers.front(), "203.0.113.10:5000");
    EXPECT_EQ(r.back().peers.back(), "203.0.113.10:5031");
    EXPECT_EQ(r.back().integrity, 1);

    // The 33rd is refused and nothing is sent for it.
    EXPECT_EQ(ravu_p2p_turn_sock_create_permission(owner.sock, 1, &peers[32]), RAVU_P2P_ETOOMANY);
    // A listed peer re-sends the unchanged list.
    ASSERT_EQ(ravu_p2p_turn_sock_create_permission(owner.sock, 1, &peers[7]), 0);
    ASSERT_TRUE(
        loop.run_until([&] { return server.count("create_permission") == 2; }, std::chrono::seconds(5)));
    r = server.records();
    EXPECT_EQ(server.count("create_permission"), 2u);
    EXPECT_EQ(r.back().peers.size(), 32u);

    EXPECT_EQ(ravu_p2p_turn_sock_create_permission(nullptr, 1, peers.data()), RAVU_P2P_ENOMEM);
    EXPECT_EQ(ravu_p2p_turn_sock_create_permission(owner.sock, 1, nullptr), RAVU_P2P_ENOMEM);
}

TEST_F(TurnSockPeer, PeersAddedWhileAllocatingGoOutOnceAllocated)
{
    // Before the allocation exists a server refuses a CreatePermission (437),
    // which would fail the whole socket: the list waits for the allocation.
    Challenger server;
    ASSERT_TRUE(server.ready()) << server.output();
    Owner owner;
    ASSERT_EQ(owner.create(Owner::config(loop.get(), "127.0.0.1", "127.0.0.1", server.port())), 0);
    const ravu_p2p_sockaddr peer = addr("203.0.113.10", 3480);
    ASSERT_EQ(ravu_p2p_turn_sock_create_permission(owner.sock, 1, &peer), 0);
    ASSERT_TRUE(
        loop.run_until([&] { return server.count("create_permission") == 1; }, std::chrono::seconds(10)));
    const std::vector<Record> r = server.transactions();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].method, "allocate");
    EXPECT_EQ(r[1].method, "allocate");
    EXPECT_EQ(r[2].peers, std::vector<std::string>{"203.0.113.10:3480"});
    EXPECT_EQ(owner.status, std::vector<int>{0});
}

TEST_F(TurnSockPeer, TimersRunOnScheduleAndCloseDeallocatesOnce)
{
    Challenger server;
    Owner owner;
    ravu_p2p_turn_sock_cfg cfg{};
    cfg.refresh_interval = 400;
    cfg.permission_interval = 300;
    cfg.keepalive_interval = 150;
    allocate(owner, server, &cfg);
    const ravu_p2p_sockaddr peer = addr("203.0.113.10", 3480);
    ASSERT_EQ(ravu_p2p_turn_sock_create_permission(owner.sock, 1, &peer), 0);
    ASSERT_TRUE(loop.run_until(
        [&] {
            return server.count("refresh") >= 2 && server.count("create_permission") >= 3 &&
                   server.count("send", "indication") >= 4;
        },
        std::chrono::seconds(10)));
    for (const Record& r : server.records()) {
        if (r.method == "send") { // the keep-alive: an empty DATA, nothing else of its own
            EXPECT_EQ(r.attrs, (std::vector<std::string>{"0x0013", "SOFTWARE", "FINGERPRINT"}));
            EXPECT_EQ(r.data_len, 0);
        }
        if (r.method == "refresh") {
            EXPECT_EQ(r.lifetime, -1);
            EXPECT_EQ(r.integrity, 1);
        }
        if (r.method == "create_permission") {
            EXPECT_EQ(r.peers, std::vector<std::string>{"203.0.113.10:3480"});
        }
    }

    ravu_p2p_turn_sock_close(owner.sock);
    ravu_p2p_turn_sock_close(owner.sock); // a second close does nothing
    const auto deallocs = [&] {
        size_t n = 0;
        for (const Record& x : server.transactions()) {
            n += x.method == "refresh" && x.lifetime == 0 ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(loop.run_until([&] { return deallocs() == 1; }, std::chrono::seconds(5)));
    // Several periods of every timer pass without another message.
    loop.run_until([] { return false; }, std::chrono::milliseconds(900));
    const std::vector<Record> r = server.transactions();
    EXPECT_EQ(r.back().method, "refresh");
    EXPECT_EQ(r.back().lifetime, 0);
    EXPECT_EQ(r.back().integrity, 1);
    owner.destroy(); // the deallocation was sent already: nothing more
    loop.drain();
    EXPECT_EQ(deallocs(), 1u);
    EXPECT_EQ(server.transactions().size(), r.size());
    EXPECT_EQ(owner.status, std::vector<int>{0});
}

TEST_F(TurnSockPeer, SendIndicationSizesAndArguments)
{
    Challenger server;
    Owner owner;
    allocate(owner, server);
    // A full KCP datagram (1400 + 20) fits the session's 1500-byte packet for
    // an IPv6 peer exactly; one byte more does not and is dropped.
    const std::string kcp(1420, 'k');
    ASSERT_EQ(owner.send(kcp, addr("2001:db8:b::10", 3480)), 0);
    ASSERT_EQ(owner.send(kcp, addr("203.0.113.10", 3480)), 0);
    ASSERT_EQ(owner.send(kcp + "x", addr("2001:db8:b::10", 3480)), 0);
    ASSERT_EQ(owner.send("last", addr("203.0.113.10", 3480)), 0);
    ASSERT_TRUE(loop.run_until([&] { return owner.data.size() >= 3; }, std::chrono::seconds(5)));
    std::vector<int> sizes;
    for (const Record& r : server.records()) {
        if (r.method == "send") {
            sizes.push_back(r.data_len);
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{1420, 1420, 4}));
    EXPECT_EQ(owner.data[0].peer, "2001:db8:b::10:3480");

    const std::string huge(65536, 'h');
    const uv_buf_t too_long = uv_buf_init(const_cast<char*>(huge.data()), static_cast<unsigned>(huge.size()));
    const uv_buf_t empty = uv_buf_init(const_cast<char*>(huge.data()), 0);
    const ravu_p2p_sockaddr peer = addr("203.0.113.10", 3480);
    EXPECT_EQ(ravu_p2p_turn_sock_sendto(owner.sock, &too_long, &peer), RAVU_P2P_EINVAL);
    EXPECT_EQ(ravu_p2p_turn_sock_sendto(owner.sock, &empty, &peer), RAVU_P2P_EINVAL);
    EXPECT_EQ(ravu_p2p_turn_sock_sendto(owner.sock, nullptr, &peer), RAVU_P2P_EINVAL);
    EXPECT_EQ(ravu_p2p_turn_sock_sendto(nullptr, &empty, &peer), RAVU_P2P_EINVAL);
    // A last valid send: once the server echoed it, anything the refused
    // calls above had sent would have reached it before (one socket, in order).
    ASSERT_EQ(owner.send("end", addr("203.0.113.10", 3480)), 0);
    ASSERT_TRUE(loop.run_until([&] { return owner.data.size() >= 4; }, std::chrono::seconds(60)));
    EXPECT_EQ(server.count("send", "indication"), 4u); // the 65536-byte one was not cut and sent
    sizes.clear();
    for (const Record& r : server.transactions()) {
        if (r.method == "send") {
            sizes.push_back(r.data_len);
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{1420, 1420, 4, 3}));
}

TEST_F(TurnSockPeer, DestroyInEveryStateCallsNothingAfterwards)
{
    Challenger server;
    ASSERT_TRUE(server.ready());
    const ravu_test::HeldPort closed(SOCK_DGRAM, ravu_test::HeldPort::refusing);
    ASSERT_NE(closed.port(), 0);
    enum Stage { kResolving, kAllocating, kAllocated, kClosing };
    for (Stage stage : {kResolving, kAllocating, kAllocated, kClosing}) {
        SCOPED_TRACE(stage);
        Owner owner;
        if (stage == kResolving) {
            ASSERT_EQ(owner.create(Owner::config(loop.get(), "::1", "localhost", 3478)), 0);
        } else if (stage == kAllocating) {
            // A port nobody answers on: the Allocate stays pending.
            ASSERT_EQ(owner.create(Owner::config(loop.get(), "127.0.0.1", "127.0.0.1", closed.port())), 0);
            loop.run_until([] { return false; }, std::chrono::milliseconds(50));
        } else {
            ASSERT_EQ(owner.create(Owner::config(loop.get(), "127.0.0.1", "127.0.0.1", server.port())), 0);
            ASSERT_TRUE(loop.run_until([&] { return !owner.status.empty(); }, std::chrono::seconds(10)));
            if (stage == kClosing) {
                ravu_p2p_turn_sock_close(owner.sock);
            }
        }
        const std::vector<int> seen = owner.status;
        owner.destroy();
        loop.drain();
        EXPECT_EQ(owner.status, seen);
        EXPECT_TRUE(owner.data.empty());
    }
    // Destroyed from inside its own report.
    Owner owner;
    owner.on_status = [](Owner& o, int) { o.destroy(); };
    ASSERT_EQ(owner.create(Owner::config(loop.get(), "127.0.0.1", "127.0.0.1", server.port())), 0);
    ASSERT_TRUE(loop.run_until([&] { return owner.sock == nullptr; }, std::chrono::seconds(10)));
    loop.drain();
    EXPECT_EQ(owner.status, std::vector<int>{0});
}

TEST(TurnSock, CreateRefusesBadConfigurations)
{
    const int quiet = ravu_p2p_log_set_quiet(1);
    stuntest::TestLoop loop;
    ravu_p2p_turn_sock* sock = nullptr;
    ravu_p2p_turn_sock_cfg cfg = Owner::config(loop.get(), "127.0.0.1", "127.0.0.1", 3478);
    EXPECT_EQ(ravu_p2p_turn_sock_create(nullptr, &sock), RAVU_P2P_EINVAL);
    EXPECT_EQ(ravu_p2p_turn_sock_create(&cfg, nullptr), RAVU_P2P_EINVAL);
    EXPECT_EQ(ravu_p2p_turn_sock_cfg_default(nullptr), RAVU_P2P_EINVAL);
    // An IPv4 socket takes only a literal; a name is a set-up failure.
    ravu_p2p_turn_sock_cfg named = Owner::config(loop.get(), "127.0.0.1", "localhost", 3478);
    EXPECT_EQ(ravu_p2p_turn_sock_create(&named, &sock), RAVU_P2P_ENOMEM);
    ravu_p2p_turn_sock_cfg unbindable = Owner::config(loop.get(), "192.0.2.200", "127.0.0.1", 3478);
    EXPECT_EQ(ravu_p2p_turn_sock_create(&unbindable, &sock), RAVU_P2P_ENOMEM);
    ravu_p2p_turn_sock_cfg defaults;
    ASSERT_EQ(ravu_p2p_turn_sock_cfg_default(&defaults), 0);
    EXPECT_EQ(defaults.refresh_interval, 480000u);
    EXPECT_EQ(defaults.permission_interval, 280000u);
    EXPECT_EQ(defaults.keepalive_interval, 15000u);
    EXPECT_EQ(defaults.reserved, 1500u);
    ravu_p2p_sockaddr out{};
    EXPECT_EQ(ravu_p2p_turn_sock_get_relay_addr(nullptr, &out), RAVU_P2P_EINVAL);
    loop.drain();
    ravu_p2p_log_set_quiet(quiet);
}

} // namespace
