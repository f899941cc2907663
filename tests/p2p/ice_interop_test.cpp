// The ICE agent against real peers in the namespace topology: a second agent
// of ours, aioice and libnice in all four role combinations (the two
// conflicting ones through 487), relay-only through coturn, a direct pair
// preferred to a relayed one, and a spoofed USERNAME that changes nothing.
#include "p2p/ice/ice_internal.h"
#include "p2p/ice/ice_session.h"
#include "p2p/p2p_log.h"

#include "ice_test_util.h"
#include "p2p_topology.h"
#include "stun_loop_util.h"

#include "common/subprocess.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>

using icetest::Agent;
using icetest::Peer;

namespace
{

// The password the device agent uses. signal_both hands it to the peer together with the fragment
// "dev1", and the spoof tests sign requests with it.
constexpr const char* kDevPwd = icetest::kAgentPwd;
using icetest::exchange;
using icetest::make_pair;

// ---------------------------------------------------------------------------
// Two agents of ours.

using IceAgentPeer = icetest::InNet<::testing::Test>;

// Both agents run on one loop inside host a, each echoing back whatever it receives.
TEST_F(IceAgentPeer, TwoAgentsConnectAndCarryDataBothWays)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Agent a;
        Agent b;
        b.echo = true;
        a.echo = true;
        const std::string servers = "[" + icetest::stun_entry() + "]";
        // Both sides use the same STUN-only list, so only host and server-reflexive candidates
        // exist.
        ASSERT_TRUE(make_pair(net.topo, loop, a, servers, b, servers));
        exchange(a, b);
        ASSERT_TRUE(loop.run_until([&] { return a.connected() && b.connected(); }, std::chrono::seconds(10)));
        ASSERT_EQ(a.send("from a"), 0);
        ASSERT_EQ(b.send("from b"), 0);
        EXPECT_TRUE(loop.run_until([&] { return a.has_data("echo:from a") && b.has_data("echo:from b"); },
                                   std::chrono::seconds(5)));
        for (Agent* agent : {&a, &b}) {
            const ravu_p2p_ice_handshake_info info = agent->info();
            // Mode 1 marks a direct pair, as opposed to 2 for a relayed one (see the Mode rows
            // below). A direct connection must set first_direct_time and leave first_relay_time at
            // 0.
            EXPECT_EQ(info.mode, 1u);
            EXPECT_NE(info.connected_time, 0u);
            EXPECT_NE(info.first_direct_time, 0u);
            EXPECT_EQ(info.first_relay_time, 0u);
        }
        EXPECT_EQ(std::string(a.info().local_addr).rfind("192.0.2.10:", 0), 0u) << a.info().local_addr;
        EXPECT_EQ(std::string(a.info().remote_addr).rfind("203.0.113.10:", 0), 0u) << a.info().remote_addr;
        EXPECT_EQ(std::string(b.info().remote_addr).rfind("192.0.2.10:", 0), 0u) << b.info().remote_addr;
        // status collects every status report; each side must report exactly once, with the value
        // 1.
        EXPECT_EQ(a.status, std::vector<int>{1});
        EXPECT_EQ(b.status, std::vector<int>{1});
    });
}

// coturn's sessions that were refreshed with lifetime 0 (a retransmitted
// deallocation logs the same session again).
size_t deallocated_sessions(const std::string& log)
{
    // The set keeps each session once. The key runs from "session " up to the next ':', e.g.
    // "session 001: ... lifetime=0" gives "session 001". With no ':' after it, the key runs to the
    // end of the line.
    std::set<std::string> sessions;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("session ");
        if (line.find("lifetime=0") != std::string::npos && at != std::string::npos) {
            sessions.insert(line.substr(at, line.find(':', at) - at));
        }
    }
    return sessions.size();
}

TEST_F(IceAgentPeer, RelayOnlyNominatesARelayedPairAndClosesTheOtherTurnSocket)
{
    // With direct paths blocked, only a path through coturn can connect.
    ASSERT_TRUE(net.block_direct());
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Agent a;
        Agent b;
        b.echo = true;
        // a lists two TURN entries, so it holds two relayed candidates (asserted below). Only one
        // of them can be selected.
        const std::string a_servers =
            "[" + icetest::stun_entry() + "," + icetest::turn_entry() + "," + icetest::turn_entry() + "]";
        const std::string b_servers = "[" + icetest::stun_entry() + "]";
        ASSERT_TRUE(make_pair(net.topo, loop, a, a_servers, b, b_servers));
        size_t relays = 0;
        for (const std::string& line : a.candidates) {
            relays += line.find(" typ relay") != std::string::npos ? 1 : 0;
        }
        ASSERT_EQ(relays, 2u);
        exchange(a, b);
        ASSERT_TRUE(loop.run_until([&] { return a.connected() && b.connected(); }, std::chrono::seconds(15)));
        EXPECT_EQ(a.info().mode, 2u);
        EXPECT_EQ(b.info().mode, 2u);
        EXPECT_NE(a.info().first_relay_time, 0u);
        EXPECT_EQ(a.info().first_direct_time, 0u);
        EXPECT_EQ(std::string(b.info().remote_addr).rfind("198.51.100.2:", 0), 0u) << b.info().remote_addr;
        ASSERT_EQ(a.send("through coturn"), 0);
        EXPECT_TRUE(
            loop.run_until([&] { return a.has_data("echo:through coturn"); }, std::chrono::seconds(5)));
        // One deallocation: the TURN socket not selected.
        EXPECT_TRUE(loop.run_until([&] { return deallocated_sessions(net.coturn->log()) >= 1; },
                                   std::chrono::seconds(5)));
        // The predicate is never true: this waits a further 300 ms so that a later, second
        // deallocation would also be counted.
        loop.run_until([] { return false; }, std::chrono::milliseconds(300));
        // Exactly one session is released, the one whose TURN socket was not selected. The
        // selected allocation stays.
        EXPECT_EQ(deallocated_sessions(net.coturn->log()), 1u) << net.coturn->log();
        EXPECT_EQ(a.status, std::vector<int>{1});
    });
}

// A frame's datagrams sent between hold and release reach the peer whole and
// in order, over a direct pair and over a relayed one (Send indications
// through coturn), and the release counts every one the kernel took.
TEST_F(IceAgentPeer, AFrameSentHeldArrivesWholeAndInOrderDirectAndRelayed)
{
    struct Mode {
        const char* name;
        bool relayed;
        uint32_t mode; // the handshake record's mode
    };
    // The relayed row runs second because block_direct comes before it, so the direct row is not
    // affected.
    for (const Mode m : {Mode{"direct", false, 1}, Mode{"relayed", true, 2}}) {
        SCOPED_TRACE(m.name);
        if (m.relayed) {
            ASSERT_TRUE(net.block_direct());
        }
        net.topo.run_in('a', [&] {
            stuntest::TestLoop loop;
            Agent a;
            Agent b;
            const std::string a_servers =
                "[" + icetest::stun_entry() + (m.relayed ? "," + icetest::turn_entry() : "") + "]";
            const std::string b_servers = "[" + icetest::stun_entry() + "]";
            ASSERT_TRUE(make_pair(net.topo, loop, a, a_servers, b, b_servers));
            exchange(a, b);
            ASSERT_TRUE(
                loop.run_until([&] { return a.connected() && b.connected(); }, std::chrono::seconds(15)));
            ASSERT_EQ(a.info().mode, m.mode);
            constexpr int kFrame = 45; // more than one system call takes
            std::vector<std::string> frame;
            // Sends made between hold and release are queued. The first release reports all 45
            // taken, and a second release finds nothing left and returns 0.
            ravu_p2p_ice_session_hold_sends(a.session);
            for (int i = 0; i < kFrame; ++i) {
                std::string d = "frame " + std::to_string(i) + ":";
                // Each datagram is padded to 1200 bytes, and its index prefix makes it unique, so
                // the vector comparison below also checks order.
                d.resize(1200, static_cast<char>('a' + i % 26));
                frame.push_back(d);
                ASSERT_EQ(a.send(d), 0);
            }
            EXPECT_EQ(ravu_p2p_ice_session_release_sends(a.session), kFrame);
            EXPECT_EQ(ravu_p2p_ice_session_release_sends(a.session), 0);
            // Waits until b has at least as many datagrams as were sent. The equality then rules
            // out loss, duplicates and reordering.
            ASSERT_TRUE(
                loop.run_until([&] { return b.data.size() >= frame.size(); }, std::chrono::seconds(5)))
                << b.data.size();
            EXPECT_EQ(b.data, frame);
        });
    }
}

TEST_F(IceAgentPeer, DirectPairIsNominatedBeforeAHigherRelayedOne)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Agent a;
        Agent b;
        const std::string a_servers = "[" + icetest::stun_entry() + "]";
        // Only b has a TURN server, so only b offers a relayed candidate.
        const std::string b_servers = "[" + icetest::stun_entry() + "," + icetest::turn_entry() + "]";
        ASSERT_TRUE(make_pair(net.topo, loop, a, a_servers, b, b_servers));
        // b's relayed candidate announced with a priority above every host one.
        std::string relay_addr;
        for (std::string& line : b.candidates) {
            if (line.find(" typ relay") != std::string::npos) {
                char addr[64] = {};
                int port = 0;
                // Skips the foundation, component, transport and priority fields, then reads the
                // address (at most 63 characters) and the port.
                sscanf(line.c_str(), "a=candidate:%*s %*d %*s %*u %63s %d", addr, &port);
                relay_addr = std::string(addr) + ":" + std::to_string(port);
                // The candidate is rewritten with priority 2147483647, the largest 31-bit value,
                // so the relayed pair ranks above every host pair.
                line = "a=candidate:1 1 UDP 2147483647 " + std::string(addr) + " " + std::to_string(port) +
                       " typ relay\r\n";
            }
        }
        ASSERT_FALSE(relay_addr.empty());
        exchange(a, b);
        // Even so, a nominates the direct pair: mode 1, with the remote on b's host address.
        ASSERT_TRUE(loop.run_until([&] { return a.connected() && b.connected(); }, std::chrono::seconds(10)));
        EXPECT_EQ(a.info().mode, 1u);
        EXPECT_EQ(std::string(a.info().remote_addr).rfind("203.0.113.10:", 0), 0u) << a.info().remote_addr;
        // The relayed pair was valid too and ranked first.
        ASSERT_FALSE(a.session->valid.empty());
        // Waits until some valid pair is relayed (check_mode 2). front() must then be that relayed
        // pair, so it ranked first while the direct one was nominated.
        EXPECT_TRUE(loop.run_until(
            [&] {
                for (const auto& v : a.session->valid) {
                    if (ice::check_mode(a.session, *v) == 2) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(5)));
        EXPECT_EQ(ice::check_mode(a.session, *a.session->valid.front()), 2);
    });
}

// ---------------------------------------------------------------------------
// aioice and libnice through ice_peer.py in host b.

struct InteropRow {
    const char* backend;
    int device_role;
    const char* peer_role;
    // Differs from peer_role only in the conflicting rows, where both sides began with the same
    // role.
    const char* peer_role_after; // the peer's role once connected
};

// Builds the test name from the row, e.g. "aioice_deviceControlling_peerControlled".
std::string row_name(const ::testing::TestParamInfo<InteropRow>& info)
{
    return std::string(info.param.backend) + "_device" +
           (info.param.device_role == RAVU_P2P_ICE_ROLE_CONTROLLING ? "Controlling" : "Controlled") +
           "_peer" + (std::string(info.param.peer_role) == "controlling" ? "Controlling" : "Controlled");
}

class IceInteropPeer : public icetest::InNet<::testing::TestWithParam<InteropRow>>
{
};

// Device in host a, the peer in host b: both gathered and signalled.
void start_with_peer(stuntest::TestLoop& loop, Agent& dev, Peer& peer, int role)
{
    // The device gathers with a STUN-only list. The wait ends once the device has gathered and the
    // peer has reported its "local" event with its credentials.
    ASSERT_EQ(dev.create(Agent::config(loop.get(), role, "[" + icetest::stun_entry() + "]")), 0);
    ASSERT_TRUE(loop.run_until([&] { return dev.gathered && peer.find("local") != nullptr; },
                               std::chrono::seconds(15)))
        << peer.transcript();
}

void signal_both(Agent& dev, Peer& peer)
{
    // The peer receives the device's fragment, password and candidates. The device receives the
    // peer's ufrag and pwd from that "local" event, then each peer candidate, then an empty line
    // after the last one.
    peer.remote("dev1", kDevPwd, dev.candidates);
    const icetest::PeerEvent* local = peer.find("local");
    ASSERT_NE(local, nullptr);
    ASSERT_EQ(ravu_p2p_ice_session_add_remote_userinfo(dev.session, local->str("ufrag").c_str(),
                                                       local->str("pwd").c_str()),
              0);
    for (const std::string& line : peer.local_candidates()) {
        ravu_p2p_ice_session_add_remote_candidate(dev.session, line.c_str());
    }
    ravu_p2p_ice_session_add_remote_candidate(dev.session, "");
}

TEST_P(IceInteropPeer, ConnectsAndEchoesBothWays)
{
    const InteropRow row = GetParam();
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Agent dev;
        dev.echo = true;
        Peer peer(net.topo.ns('b'), row.backend, row.peer_role);
        start_with_peer(loop, dev, peer, row.device_role);
        signal_both(dev, peer);
        ASSERT_TRUE(loop.run_until([&] { return dev.connected() && peer.find("state") != nullptr; },
                                   std::chrono::seconds(15)))
            << peer.transcript();
        const icetest::PeerEvent* state = peer.find("state");
        ASSERT_EQ(state->str("state"), "connected") << peer.transcript();
        // In the conflicting rows, one side changes role: with both controlling, the peer ends
        // controlled.
        EXPECT_EQ(state->str("role"), row.peer_role_after) << peer.transcript();
        EXPECT_EQ(dev.info().mode, 1u);
        // The device's role after connecting, read from its session config, must be the opposite
        // of the peer's final role.
        EXPECT_EQ(dev.session->cfg.role == RAVU_P2P_ICE_ROLE_CONTROLLING ? "controlled" : "controlling",
                  std::string(row.peer_role_after));
        ASSERT_EQ(dev.send("hello from the device"), 0);
        peer.send("hello from the peer");
        EXPECT_TRUE(loop.run_until(
            [&] {
                return peer.has_data("hello from the device") && dev.has_data("echo:hello from the device") &&
                       dev.has_data("hello from the peer") && peer.has_data("echo:hello from the peer");
            },
            std::chrono::seconds(10)))
            << peer.transcript();
        EXPECT_EQ(dev.status, std::vector<int>{1});
    });
}

constexpr int kCtl = RAVU_P2P_ICE_ROLE_CONTROLLING;
constexpr int kCtd = RAVU_P2P_ICE_ROLE_CONTROLLED;

// Two backends times four role pairs, giving eight rows. In each backend the two rows with equal
// starting roles are the conflicting ones.
INSTANTIATE_TEST_SUITE_P(Peers, IceInteropPeer,
                         ::testing::Values(InteropRow{"aioice", kCtl, "controlled", "controlled"},
                                           InteropRow{"aioice", kCtl, "controlling", "controlled"},
                                           InteropRow{"aioice", kCtd, "controlled", "controlled"},
                                           InteropRow{"aioice", kCtd, "controlling", "controlling"},
                                           InteropRow{"libnice", kCtl, "controlled", "controlled"},
                                           InteropRow{"libnice", kCtl, "controlling", "controlled"},
                                           InteropRow{"libnice", kCtd, "controlled", "controlled"},
                                           InteropRow{"libnice", kCtd, "controlling", "controlling"}),
                         row_name);

// Binding requests naming the device's fragment with another user, signed
// wrongly or not at all, before and during the checks: never answered with
// success, the peer's fragment stays, the real peer connects.
TEST_F(IceAgentPeer, SpoofedUsernameChangesNothing)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Agent dev;
        Peer peer(net.topo.ns('b'), "aioice", "controlled");
        start_with_peer(loop, dev, peer, kCtl);
        // Spoofed requests go to the device's host address, the one its checks also use.
        const std::string target = dev.host_address();
        ASSERT_FALSE(target.empty());
        // Before the checks: the session is in CHECK with nothing signalled.
        peer.spoof(target, "dev1", "wrong", 3);
        ASSERT_TRUE(
            loop.run_until([&] { return peer.find("spoofed") != nullptr; }, std::chrono::seconds(10)));
        EXPECT_EQ(peer.find("spoofed")->text.find("success"), std::string::npos);
        // The spoof sent before signalling must not set the remote fragment; it stays empty until
        // signal_both.
        EXPECT_EQ(dev.session->remote.ufrag, "");
        // The unsigned spoofs are sent just before signalling, and the test does not wait for
        // their answers.
        peer.spoof(target, "dev1", "none", 3);
        signal_both(dev, peer);
        const std::string peer_ufrag = peer.find("local")->str("ufrag");
        // During the checks.
        peer.spoof(target, "dev1", "wrong", 10);
        ASSERT_TRUE(loop.run_until([&] { return dev.connected() && peer.find("state") != nullptr; },
                                   std::chrono::seconds(15)))
            << peer.transcript();
        // After connecting, the remote fragment is the real peer's own, and no "success" appears
        // anywhere in the peer's transcript.
        EXPECT_EQ(dev.session->remote.ufrag, peer_ufrag);
        EXPECT_EQ(peer.transcript().find("\"success\""), std::string::npos) << peer.transcript();
        EXPECT_EQ(peer.find("state")->str("state"), "connected");
    });
}

// Binding requests signed with the device's own password whose USERNAME
// names a fragment almost like the device's, or naming the true fragment with
// a MESSAGE-INTEGRITY almost right: each is refused (never answered with
// success) and leaves no trace in the session: no waiting check, no remote
// candidate, no nomination. The true fragment, signed the same way,
// is answered, so the refusals come from the name alone.
TEST_F(IceAgentPeer, NearMissFragmentOrIntegrityIsRefused)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Agent dev;
        Peer peer(net.topo.ns('b'), "aioice", "controlling");
        constexpr const char* kFrag = "Dev1Frg"; // the longest fragment the agent takes
        ASSERT_EQ(
            dev.create(Agent::config(loop.get(), kCtd, "[" + icetest::stun_entry() + "]", kFrag, kDevPwd)),
            0);
        ASSERT_TRUE(loop.run_until([&] { return dev.gathered && peer.find("local") != nullptr; },
                                   std::chrono::seconds(15)))
            << peer.transcript();
        const std::string target = dev.host_address();
        ASSERT_FALSE(target.empty());
        size_t sent = 0;
        // Counts each spoof batch and waits until the peer has reported that many "spoofed"
        // events, so the session checks read the state after this batch.
        const auto spoof_and_wait = [&](const std::string& near, const std::string& integrity_near = "") {
            peer.spoof(target, kFrag, "key", 2, kDevPwd, near, integrity_near);
            ++sent;
            return loop.run_until([&] { return peer.find_all("spoofed").size() == sent; },
                                  std::chrono::seconds(10));
        };
        // Each kind of fragment that almost matches the device's fragment, sent with a correct
        // signature under the device password.
        for (const char* near : {"last_char", "cut_one", "half", "empty", "one_longer", "case"}) {
            SCOPED_TRACE(near);
            ASSERT_TRUE(spoof_and_wait(near)) << peer.transcript();
            EXPECT_EQ(peer.find_all("spoofed").back().find("success"), std::string::npos)
                << peer.transcript();
            // No trace may remain: no incoming check, no remote candidate, no remote fragment, no
            // check, no nomination and no peer-checked count.
            EXPECT_TRUE(dev.session->incoming.empty());
            EXPECT_TRUE(dev.session->remote.list.empty());
            EXPECT_EQ(dev.session->remote.ufrag, "");
            EXPECT_TRUE(dev.session->checks.empty());
            EXPECT_EQ(dev.session->nominated, nullptr);
            EXPECT_EQ(dev.session->peer_checked, 0u);
        }
        // The true fragment with a MESSAGE-INTEGRITY that is almost right.
        for (const char* near : {"last_char", "cut_one", "prefix8", "half", "empty", "one_longer"}) {
            SCOPED_TRACE(std::string("integrity ") + near);
            ASSERT_TRUE(spoof_and_wait("", near)) << peer.transcript();
            EXPECT_EQ(peer.find_all("spoofed").back().find("success"), std::string::npos)
                << peer.transcript();
            EXPECT_TRUE(dev.session->incoming.empty());
            EXPECT_TRUE(dev.session->remote.list.empty());
            EXPECT_TRUE(dev.session->checks.empty());
            EXPECT_EQ(dev.session->nominated, nullptr);
            EXPECT_EQ(dev.session->peer_checked, 0u);
        }
        // The unaltered fragment and signature, sent the same way, must be answered with success.
        // This shows that each refusal above came from the altered field alone.
        ASSERT_TRUE(spoof_and_wait(""));
        EXPECT_NE(peer.find_all("spoofed").back().find("success"), std::string::npos) << peer.transcript();
    });
}

} // namespace
