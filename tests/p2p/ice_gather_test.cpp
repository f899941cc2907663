// The ICE agent's gathering in host a of the namespace topology (IPv4 and
// IPv6) and in an empty network namespace (neither): which entries of the
// server list become sockets, the family each socket binds, the NAT
// detectors of two "nat:" entries.
#include "p2p/ice/ice_internal.h"
#include "p2p/ice/ice_session.h"
#include "p2p/p2p_log.h"

#include "ice_test_util.h"
#include "p2p_topology.h"
#include "stun_loop_util.h"

#include "common/file_util.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sstream>
#include <string>
#include <thread>

namespace ice_gather_test
{

using icetest::Agent;

namespace
{

// UDP sockets of the calling thread's network namespace, by family.
int udp_sockets(const char* table)
{
    // Reads the net table under /proc/thread-self, so the count covers the network namespace this
    // thread is in (the one run_in or unshare put it in), not the process's.
    std::istringstream in(ravu_test::read_file(std::string("/proc/thread-self/net/") + table));
    std::string line;
    // Starts at -1 so the table's column header is not counted: a header and two socket lines give
    // 1.
    int n = -1; // the header
    while (std::getline(in, line)) {
        n += line.empty() ? 0 : 1;
    }
    // An empty read leaves n at -1, which std::max turns into 0, so the count is never negative.
    return std::max(n, 0);
}

// One server list and what gathering from it should give: UDP sockets per family and the start of
// the first host address.
struct Row {
    const char* name;
    std::string servers;
    int udp4;
    int udp6;
    const char* host_prefix; // of the first host candidate; "" none
};

using IceGatherPeer = icetest::InNet<::testing::Test>;

TEST_F(IceGatherPeer, ServerListEntriesBecomeSocketsOfTheirFamily)
{
    const std::string stun = icetest::stun_entry();
    // The TCP TURN entry and the TURN entry without a credential each leave only the STUN socket.
    // A single "nat:" entry opens no socket at all.
    const Row rows[] = {
        {"empty list", "[]", 0, 0, ""},
        {"turn over tcp ignored",
         "[" + stun +
             R"(,{"urls":"turn:198.51.100.2:3478?transport=tcp","username":"alice","credential":"x"}])",
         1, 0, "192.0.2.10:"},
        {"turn without credential ignored",
         "[" + stun + R"(,{"urls":"turn:198.51.100.2:3478","username":"alice"}])", 1, 0, "192.0.2.10:"},
        {"turn taken", "[" + stun + "," + icetest::turn_entry() + "]", 2, 0, "192.0.2.10:"},
        {"name taken with IPv6, bound to ::", R"([{"urls":"stun:stun.nat64.test:3478"}])", 0, 1,
         "2001:db8:a::10:"},
        {"bracketed IPv6 literal bound to ::", R"([{"urls":"stun:[2001:db8:5::2]:3478"}])", 0, 1,
         "2001:db8:a::10:"},
        {"one nat entry: no detector", R"([{"urls":"nat:198.51.100.2:3478"}])", 0, 0, ""},
    };
    net.topo.run_in('a', [&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            stuntest::TestLoop loop;
            Agent agent;
            ASSERT_EQ(agent.create(Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING, row.servers)), 0);
            // The socket counts below are read right after this one turn, before any server can
            // answer.
            uv_run(loop.get(), UV_RUN_NOWAIT); // the first tick gathers
            EXPECT_EQ(udp_sockets("udp"), row.udp4);
            EXPECT_EQ(udp_sockets("udp6"), row.udp6);
            // rfind(prefix, 0) == 0 is a starts-with test. With the empty prefix it always holds,
            // so rows without a host address pass here.
            EXPECT_EQ(agent.host_address().rfind(row.host_prefix, 0), 0u) << agent.host_address();
            // With no socket opened, gathering has already ended in that first turn and produced
            // no candidate.
            if (row.udp4 + row.udp6 == 0) {
                EXPECT_TRUE(agent.gathered);
                EXPECT_TRUE(agent.candidates.empty());
            }
            // Each row waits up to 10 s for gathering to end before its loop and agent go out of
            // scope.
            ASSERT_TRUE(loop.run_until([&] { return agent.gathered; }, std::chrono::seconds(10)));
            // None of these rows starts a NAT detector, so no NAT result may appear.
            EXPECT_TRUE(agent.nat.empty());
        }
    });
}

TEST_F(IceGatherPeer, Ipv6LiteralServerGivesAnIpv6ServerReflexiveCandidate)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Agent agent;
        ASSERT_EQ(agent.create(Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING,
                                             R"([{"urls":"stun:[2001:db8:5::2]:3478"}])")),
                  0);
        ASSERT_TRUE(loop.run_until([&] { return agent.gathered; }, std::chrono::seconds(10)));
        // Index 0 is the host candidate and index 1 the server-reflexive one. Both carry a's IPv6
        // address, and the surrounding spaces match it as a whole field.
        ASSERT_EQ(agent.candidates.size(), 2u);
        EXPECT_NE(agent.candidates[0].find(" 2001:db8:a::10 "), std::string::npos) << agent.candidates[0];
        EXPECT_NE(agent.candidates[1].find(" 2001:db8:a::10 "), std::string::npos) << agent.candidates[1];
        EXPECT_NE(agent.candidates[1].find(" typ srflx"), std::string::npos) << agent.candidates[1];
    });
}

TEST_F(IceGatherPeer, TwoNatEntriesStartOneDetectorPerFamily)
{
    net.topo.run_in('a', [&] {
        stuntest::TestLoop loop;
        Agent agent;
        ASSERT_EQ(agent.create(Agent::config(
                      loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING,
                      R"([{"urls":"nat:198.51.100.2:3478"},{"urls":"nat:198.51.100.3:3478"}])")),
                  0);
        uv_run(loop.get(), UV_RUN_NOWAIT);
        // Two nat entries give a detector for each family after the first turn. Gathering counts
        // as done, and no NAT result has come in yet.
        EXPECT_NE(agent.session->nat4, nullptr);
        EXPECT_NE(agent.session->nat6, nullptr);
        EXPECT_TRUE(agent.nat.empty());
        EXPECT_TRUE(agent.gathered);
    });
}

// A thread in a network namespace of its own with nothing but a loopback
// that is down: no IPv4, no IPv6.
TEST(IceGatherBare, WithoutIpv6NamesAreIgnoredAndTheIpv6DetectorReportsAtOnce)
{
    // Logging is kept quiet for the bare-namespace thread, and the earlier setting is restored
    // after the join.
    const int quiet = ravu_p2p_log_set_quiet(1);
    bool ran = false;
    std::thread t([&] {
        // unshare moves only this thread into a new, empty namespace. If it fails, the thread
        // returns with ran still false, and the check after the join uses that flag.
        if (unshare(CLONE_NEWNET) != 0) {
            return;
        }
        ran = true;
        stuntest::TestLoop loop;
        Agent named;
        ASSERT_EQ(named.create(Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING,
                                             R"([{"urls":"stun:stun4.test:3478"}])")),
                  0);
        Agent nat;
        ASSERT_EQ(nat.create(Agent::config(
                      loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING,
                      R"([{"urls":"nat:198.51.100.2:3478"},{"urls":"nat:198.51.100.3:3478"}])")),
                  0);
        uv_run(loop.get(), UV_RUN_NOWAIT);
        // The name-based STUN entry is dropped without IPv6: gathering ends in the first turn with
        // no candidate and no IPv6 socket.
        EXPECT_TRUE(named.gathered);
        EXPECT_TRUE(named.candidates.empty());
        EXPECT_EQ(udp_sockets("udp6"), 0);
        // Only the IPv4 detector is created. The IPv6 side is recorded as the pair {AF_INET6, -4}
        // during that same first turn.
        EXPECT_NE(nat.session->nat4, nullptr);
        EXPECT_EQ(nat.session->nat6, nullptr);
        EXPECT_EQ(nat.nat, (std::vector<std::pair<int, int>>{{AF_INET6, -4}}));
    });
    t.join();
    ravu_p2p_log_set_quiet(quiet);
    // Runs after the log level is restored, so that step happens even when the namespace could not
    // be made.
    RAVU_NEED_UP("netns", ran, "unshare(CLONE_NEWNET) failed");
}

} // namespace

} // namespace ice_gather_test
