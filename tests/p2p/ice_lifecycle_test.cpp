// The ICE agent's time-outs, keep-alives and teardown in the namespace
// topology: no user information (30 s), a path that goes dark after the
// connection (keep-alive time-out), a connection kept past the range of the
// keep-alive counter, a success answer from the wrong address, datagrams from
// strangers, and destroying the agent in every state.
#include "p2p/ice/ice_internal.h"
#include "p2p/ice/ice_session.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_msg.h"
#include "platform/mono_clock.h"

#include "common/tick_clock.h"
#include "ice_test_util.h"
#include "p2p_topology.h"
#include "stun_loop_util.h"
#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using icetest::Agent;

namespace
{

// A plain UDP socket on host a's address, for playing the peer by hand.
class RawSocket
{
public:
    RawSocket()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.10", &a.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawSocket() { close(fd_); }
    uint16_t port() const { return port_; }
    // One datagram, or false.
    bool recv(std::vector<uint8_t>* out, sockaddr_in* from)
    {
        uint8_t buf[2048];
        socklen_t len = sizeof(*from);
        const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(from), &len);
        if (n <= 0) {
            return false;
        }
        out->assign(buf, buf + n);
        return true;
    }
    void send(const std::vector<uint8_t>& data, const sockaddr_in& to)
    {
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class IceLifecycleSlow : public icetest::InNet<::testing::Test>
{
};

// The library clock's test offset, put back when the test ends.
struct ClockBack {
    int64_t offset = plat_tick_get_offset();
    ~ClockBack() { plat_tick_set_offset(offset); }
};

class IceLifecyclePeer : public icetest::InNet<::testing::Test>
{
};

TEST_F(IceLifecycleSlow, NoRemoteUserInformationFailsAfter30sWithoutACheck)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        RawSocket peer;
        Agent agent;
        ClockBack clock;
        ASSERT_EQ(agent.create(Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING,
                                             "[" + icetest::stun_entry() + "]")),
                  0);
        const std::string line =
            "a=candidate:1 1 UDP 2130706431 192.0.2.10 " + std::to_string(peer.port()) + " typ host";
        ASSERT_EQ(ravu_p2p_ice_session_add_remote_candidate(agent.session, line.c_str()), 0);
        ASSERT_EQ(ravu_p2p_ice_session_add_remote_candidate(agent.session, ""), 0);
        // The 30 s run on the library clock from the entry into the check
        // state, which then stands still: one millisecond short of 30 s
        // nothing has failed, at 30 s it fails.
        ASSERT_TRUE(
            loop.run_until([&] { return agent.session->state == ice::kCheck && !agent.session->first_entry; },
                           std::chrono::seconds(10)));
        ravu_test::StillTick still;
        const uint64_t entered = agent.session->state_start;
        const auto move_to = [&](uint64_t since_entry_ms) {
            plat_tick_set_offset(plat_tick_get_offset() + static_cast<int64_t>(entered + since_entry_ms) -
                                 static_cast<int64_t>(plat_monotonic_ms()));
        };
        move_to(29999);
        loop.run_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_TRUE(agent.status.empty()) << "failed before 30 s";
        move_to(30000);
        ASSERT_TRUE(loop.run_until([&] { return !agent.status.empty(); }, std::chrono::seconds(10)));
        loop.run_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(agent.status, std::vector<int>{-1});
        std::vector<uint8_t> got;
        sockaddr_in from{};
        EXPECT_FALSE(peer.recv(&got, &from)) << "a check was sent";
    });
}

TEST_F(IceLifecycleSlow, PathGoingDarkFailsWhenTheKeepaliveTimesOut)
{
    net.topo.run_in('a', [&] {
        ClockBack clock;
        stuntest::TestLoop loop;
        Agent a;
        Agent b;
        ASSERT_TRUE(icetest::connect_pair(net.topo, loop, a, b));
        // The keep-alives follow the library clock, which now moves only here.
        ravu_test::StillTick still;
        ASSERT_TRUE(net.router_drop("icedark", {"ip saddr 192.0.2.10"}));
        const uint64_t a_sent = a.session->last_keepalive;
        const uint64_t b_sent = b.session->last_keepalive;
        const auto move_to = [&](uint64_t at) {
            plat_tick_set_offset(plat_tick_get_offset() + static_cast<int64_t>(at) -
                                 static_cast<int64_t>(plat_monotonic_ms()));
        };
        // Dark, yet no keep-alive is due: the path is kept.
        move_to(std::min(a_sent, b_sent) + ice::kKeepaliveMs - 1);
        loop.run_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(a.session->last_keepalive, a_sent);
        EXPECT_EQ(a.status, std::vector<int>{1}) << "failed before a keep-alive was due";
        EXPECT_EQ(b.status, std::vector<int>{1}) << "failed before a keep-alive was due";
        // The next keep-alive and its whole transaction.
        move_to(std::max(a_sent, b_sent) + ice::kKeepaliveMs);
        ASSERT_TRUE(loop.run_until([&] { return a.status.size() > 1; }, std::chrono::seconds(45)));
        loop.run_until([&] { return b.status.size() > 1; }, std::chrono::seconds(30));
        loop.run_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(a.status, (std::vector<int>{1, -1}));
        EXPECT_EQ(b.status, (std::vector<int>{1, -1}));
        EXPECT_EQ(a.session->state, ice::kFailedState);
    });
}

// 31 keep-alives (5 s apart) and more: the counter that schedules them must
// not overflow (undefined behaviour, a sanitizer abort) nor stop them. The
// keep-alives follow the library clock: each round moves it on by one interval
// and waits until both agents have sent their next keep-alive and had its
// answer (the transactions themselves run on the loop's real timers).
TEST_F(IceLifecycleSlow, StaysConnectedPastTheRangeOfTheKeepaliveCounter)
{
    net.topo.run_in('a', [&] {
        ClockBack clock;
        stuntest::TestLoop loop;
        Agent a;
        Agent b;
        b.echo = true;
        ASSERT_TRUE(icetest::connect_pair(net.topo, loop, a, b));
        ravu_test::StillTick still; // each round moves it by exactly one interval
        constexpr int kRounds = 40;
        for (int round = 1; round <= kRounds; ++round) {
            const uint64_t a_sent = a.session->last_keepalive;
            const uint64_t b_sent = b.session->last_keepalive;
            plat_tick_set_offset(clock.offset + int64_t{round} * ice::kKeepaliveMs);
            const auto answered = [](const Agent& x, uint64_t before) {
                return x.session->last_keepalive != before && x.session->nominated != nullptr &&
                       x.session->nominated->status != ice::kInProgress;
            };
            ASSERT_TRUE(loop.run_until([&] { return answered(a, a_sent) && answered(b, b_sent); },
                                       std::chrono::seconds(45)))
                << "round " << round;
            ASSERT_EQ(a.status.size(), 1u) << "round " << round;
            ASSERT_EQ(b.status.size(), 1u) << "round " << round;
        }
        loop.run_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(a.status, std::vector<int>{1});
        EXPECT_EQ(b.status, std::vector<int>{1});
        EXPECT_EQ(a.session->peer_checked, 2u);
        ASSERT_EQ(a.send("still here"), 0);
        EXPECT_TRUE(loop.run_until([&] { return a.has_data("echo:still here"); }, std::chrono::seconds(5)));
    });
}

std::vector<uint8_t> success_answer(const std::vector<uint8_t>& request_bytes, const sockaddr_in& mapped,
                                    const char* key)
{
    ravu_p2p_stun_msg* request = nullptr;
    const uv_buf_t packet = stuntest::buf_of(request_bytes);
    if (ravu_p2p_stun_msg_decode(&packet, 0, &request, nullptr, nullptr) != 0) {
        return {};
    }
    stuntest::MsgPtr req(request);
    ravu_p2p_stun_msg* raw = nullptr;
    ravu_p2p_stun_msg_create_response(request, 0, nullptr, &raw);
    stuntest::MsgPtr resp(raw);
    ravu_p2p_sockaddr m{};
    ravu_p2p_convert_sockaddr(&m, reinterpret_cast<const sockaddr*>(&mapped));
    ravu_p2p_stun_msg_add_sockaddr_attr(resp.get(), RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &m);
    ravu_p2p_stun_msg_add_msgint_attr(resp.get());
    ravu_p2p_stun_msg_add_uint_attr(resp.get(), RAVU_P2P_STUN_ATTR_FINGERPRINT, 0);
    const uv_buf_t k = stuntest::text_buf(key);
    std::vector<uint8_t> out;
    stuntest::encode_exact(resp.get(), 512, &k, &out);
    return out;
}

// The agent's checks to peers played by hand: PRIORITY, the controlling
// tie-breaker and USERNAME as sent; an answer from another address of the
// peer's host leaves its check in progress while the same answer from the
// right address makes the other check succeed; a datagram that is not STUN
// from an address of no valid pair is dropped.
TEST_F(IceLifecyclePeer, SuccessFromAnotherAddressLeavesTheCheckInProgress)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        RawSocket peer;
        RawSocket other;
        RawSocket stranger;
        Agent agent;
        ASSERT_EQ(agent.create(Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING,
                                             "[" + icetest::stun_entry() + "]")),
                  0);
        ASSERT_TRUE(loop.run_until([&] { return agent.gathered; }, std::chrono::seconds(10)));
        ASSERT_EQ(ravu_p2p_ice_session_add_remote_userinfo(agent.session, "peer", "peerpassword0123456789"),
                  0);
        for (const RawSocket* s : {&peer, &other}) {
            const std::string line =
                "a=candidate:1 1 UDP 2130706431 192.0.2.10 " + std::to_string(s->port()) + " typ host";
            ASSERT_EQ(ravu_p2p_ice_session_add_remote_candidate(agent.session, line.c_str()), 0);
        }
        ASSERT_EQ(ravu_p2p_ice_session_add_remote_candidate(agent.session, ""), 0);
        std::vector<uint8_t> request;
        std::vector<uint8_t> other_request;
        sockaddr_in from{};
        sockaddr_in other_from{};
        bool got = false;
        bool other_got = false;
        ASSERT_TRUE(loop.run_until(
            [&] {
                got = got || peer.recv(&request, &from);
                other_got = other_got || other.recv(&other_request, &other_from);
                return got && other_got;
            },
            std::chrono::seconds(5)));
        ravu_p2p_stun_msg* raw = nullptr;
        const uv_buf_t packet = stuntest::buf_of(request);
        ASSERT_EQ(ravu_p2p_stun_msg_decode(&packet, 0, &raw, nullptr, nullptr), 0);
        stuntest::MsgPtr msg(raw);
        const auto* priority = reinterpret_cast<const ravu_p2p_stun_uint_attr*>(
            ravu_p2p_stun_msg_find_attr(msg.get(), RAVU_P2P_STUN_ATTR_PRIORITY, 0));
        ASSERT_NE(priority, nullptr);
        EXPECT_EQ(priority->value, 0x6EFFFFFFu);
        const auto* tie = reinterpret_cast<const ravu_p2p_stun_uint64_attr*>(
            ravu_p2p_stun_msg_find_attr(msg.get(), RAVU_P2P_STUN_ATTR_ICE_CONTROLLING, 0));
        ASSERT_NE(tie, nullptr);
        EXPECT_EQ(ravu_p2p_stun_uint64_attr_value(tie) >> 32, 0xFFFFFFFFu);
        const auto* user = reinterpret_cast<const ravu_p2p_stun_string_attr*>(
            ravu_p2p_stun_msg_find_attr(msg.get(), RAVU_P2P_STUN_ATTR_USERNAME, 0));
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(std::string(user->value.base, user->value.len), "peer:dev1");
        EXPECT_EQ(ravu_p2p_stun_msg_find_attr(msg.get(), RAVU_P2P_STUN_ATTR_USE_CANDIDATE, 0), nullptr);

        stranger.send(success_answer(request, from, "peerpassword0123456789"), from);
        other.send(success_answer(other_request, other_from, "peerpassword0123456789"), other_from);
        stranger.send({'n', 'o', 't', ' ', 's', 't', 'u', 'n'}, from);
        loop.run_until([] { return false; }, std::chrono::milliseconds(500));
        for (const auto& c : agent.session->checks) {
            const uint16_t port = sockaddr_get_port(&c->remote->address);
            EXPECT_EQ(c->status, port == peer.port() ? ice::kInProgress : ice::kSucceeded) << port;
        }
        ASSERT_EQ(agent.session->valid.size(), 1u);
        EXPECT_EQ(sockaddr_get_port(&agent.session->valid[0]->remote->address), other.port());
        EXPECT_TRUE(agent.data.empty());
    });
}

// A Binding request of a controlling peer, signed with the agent's password.
std::vector<uint8_t> peer_request(bool use_candidate)
{
    ravu_p2p_stun_msg* raw = nullptr;
    ravu_p2p_stun_msg_create(RAVU_P2P_STUN_BINDING_REQUEST, RAVU_P2P_STUN_MAGIC, nullptr, &raw);
    stuntest::MsgPtr msg(raw);
    const uv_buf_t user = stuntest::text_buf("dev1:peer");
    ravu_p2p_stun_msg_add_string_attr(msg.get(), RAVU_P2P_STUN_ATTR_USERNAME, &user);
    ravu_p2p_stun_msg_add_uint_attr(msg.get(), RAVU_P2P_STUN_ATTR_PRIORITY, 0x6EFFFFFF);
    const uint64_t tie_breaker = 0x1234;
    ravu_p2p_stun_msg_add_uint64_attr(msg.get(), RAVU_P2P_STUN_ATTR_ICE_CONTROLLING, &tie_breaker);
    if (use_candidate) {
        ravu_p2p_stun_msg_add_empty_attr(msg.get(), RAVU_P2P_STUN_ATTR_USE_CANDIDATE);
    }
    ravu_p2p_stun_msg_add_msgint_attr(msg.get());
    ravu_p2p_stun_msg_add_uint_attr(msg.get(), RAVU_P2P_STUN_ATTR_FINGERPRINT, 0);
    const uv_buf_t key = stuntest::text_buf(icetest::kAgentPwd);
    std::vector<uint8_t> out;
    stuntest::encode_exact(msg.get(), 512, &key, &out);
    return out;
}

// A controlled agent that gets USE-CANDIDATE on a pair it has not checked
// checks it at once and, on success, takes it as nominated: connected.
TEST_F(IceLifecyclePeer, UseCandidateOnAnUncheckedPairIsCheckedAndNominated)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        RawSocket peer;
        Agent agent;
        ASSERT_EQ(agent.create(Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLED,
                                             "[" + icetest::stun_entry() + "]")),
                  0);
        ASSERT_TRUE(loop.run_until([&] { return agent.gathered; }, std::chrono::seconds(10)));
        ASSERT_EQ(ravu_p2p_ice_session_add_remote_userinfo(agent.session, "peer", "peerpassword0123456789"),
                  0);
        // No candidate of the peer is known: its request makes a peer-reflexive one.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.10", &to.sin_addr);
        to.sin_port =
            htons(static_cast<uint16_t>(std::stoi(agent.host_address().substr(strlen("192.0.2.10:")))));
        peer.send(peer_request(true), to);
        // Its answer, then its own (triggered) check.
        std::vector<uint8_t> got;
        sockaddr_in from{};
        std::vector<uint8_t> check;
        ASSERT_TRUE(loop.run_until(
            [&] {
                while (check.empty() && peer.recv(&got, &from)) {
                    if (got.size() > 1 && got[0] == 0x00 && got[1] == 0x01) {
                        check = got;
                    }
                }
                return !check.empty();
            },
            std::chrono::seconds(5)));
        EXPECT_TRUE(agent.status.empty());
        peer.send(success_answer(check, from, "peerpassword0123456789"), from);
        ASSERT_TRUE(loop.run_until([&] { return agent.connected(); }, std::chrono::seconds(5)));
        EXPECT_EQ(agent.session->remote.list.size(), 1u);
        EXPECT_EQ(agent.session->remote.list[0]->type, ice::kPrflx);
        EXPECT_EQ(std::string(agent.info().remote_addr), "192.0.2.10:" + std::to_string(peer.port()));
    });
}

// Destroyed while gathering (a TURN allocation pending), checking, connected
// and failed: nothing is called afterwards (ASan would see the freed
// session), nothing leaks, the other agent goes on.
TEST_F(IceLifecyclePeer, DestroyInEveryState)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        {
            Agent gathering;
            // Nothing answers on 198.51.100.3: the allocation stays pending.
            ASSERT_EQ(
                gathering.create(Agent::config(
                    loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING,
                    "[" + icetest::stun_entry() + "," +
                        R"({"urls":"turn:198.51.100.3:3478","username":"alice","credential":"wonderland"}])")),
                0);
            ASSERT_TRUE(
                loop.run_until([&] { return !gathering.candidates.empty(); }, std::chrono::seconds(5)));
            EXPECT_FALSE(gathering.gathered);
            gathering.destroy();
        }
        {
            Agent checking;
            ASSERT_EQ(checking.create(Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING,
                                                    "[" + icetest::stun_entry() + "]")),
                      0);
            ravu_p2p_ice_session_add_remote_userinfo(checking.session, "peer", "peerpassword0123456789");
            ravu_p2p_ice_session_add_remote_candidate(
                checking.session, "a=candidate:1 1 UDP 2130706431 203.0.113.99 9 typ host");
            ASSERT_TRUE(loop.run_until(
                [&] {
                    return !checking.session->checks.empty() &&
                           checking.session->checks[0]->status == ice::kInProgress;
                },
                std::chrono::seconds(5)));
            checking.destroy();
        }
        {
            Agent failed;
            ASSERT_EQ(failed.create(Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING, "[]")), 0);
            ravu_p2p_ice_session_add_remote_candidate(failed.session, "");
            ASSERT_TRUE(loop.run_until([&] { return !failed.status.empty(); }, std::chrono::seconds(5)));
            failed.destroy();
        }
        Agent a;
        Agent b;
        b.echo = true;
        ASSERT_TRUE(icetest::connect_pair(net.topo, loop, a, b));
        b.destroy();
        loop.run_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(b.status, std::vector<int>{1});
        EXPECT_EQ(a.status, std::vector<int>{1});
        a.destroy();
        loop.run_until([] { return false; }, std::chrono::milliseconds(100));
    });
}

} // namespace
