// The ICE agent without a network: priorities and the ordering of pairs,
// the peer's candidate lines, user information, the server-list refusals
// and the state machine's failure when nothing can be paired.
#include "p2p/ice/ice_internal.h"
#include "p2p/ice/ice_session.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"

#include "ice_test_util.h"
#include "stun_loop_util.h"

#include <gtest/gtest.h>

#include <string>

using icetest::Agent;

namespace
{

// Fixture that gives each test a controlling agent on its own loop, created from the server list
// "[]" with logging silenced; s() reaches the session and addr() builds addresses.
class IceSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Keeps the previous quiet setting so that TearDown can put it back.
        quiet_ = ravu_p2p_log_set_quiet(1);
        // An ASSERT here ends the test before its body runs, so no test body ever sees a null
        // session.
        ASSERT_EQ(agent.create(Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING, "[]")), 0);
    }
    void TearDown() override
    {
        // destroy() nulls the session, so the second call from ~Agent does nothing; the log level
        // is restored only after the session is gone.
        agent.destroy();
        ravu_p2p_log_set_quiet(quiet_);
    }
    ravu_p2p_ice_session* s() { return agent.session; }
    // Zero-initialises the address before filling it from the IP text and port, so fields the
    // conversion leaves untouched are zero.
    ravu_p2p_sockaddr addr(const char* ip, uint16_t port)
    {
        ravu_p2p_sockaddr a{};
        ravu_p2p_convert_sockaddr3(&a, ip, port);
        return a;
    }
    int quiet_ = 0;
    // Members are destroyed in reverse order, so the agent's session goes before the loop it runs
    // on.
    stuntest::TestLoop loop;
    Agent agent;
};

// The expected candidate values differ only in the top byte, which ranks host above prflx, prflx
// above srflx and srflx above relay. The pair values follow 2^32*min(G,D) + 2*max(G,D) + (G>D).
// For example, controlling with local 0x7EFFFFFF and remote 0x64FFFFFF gives 0x64FFFFFF<<32 +
// 0xFDFFFFFE + 1.
TEST(IcePriority, CandidateAndPairPriorities)
{
    EXPECT_EQ(ice::candidate_priority(ice::kHost), 0x7EFFFFFFu);
    EXPECT_EQ(ice::candidate_priority(ice::kSrflx), 0x64FFFFFFu);
    EXPECT_EQ(ice::candidate_priority(ice::kPrflx), 0x6EFFFFFFu);
    EXPECT_EQ(ice::candidate_priority(ice::kRelay), 0x00FFFFFFu);
    // G is the controlling side's candidate: the local one when controlling.
    EXPECT_EQ(ice::pair_priority(RAVU_P2P_ICE_ROLE_CONTROLLING, 0x7EFFFFFF, 0x64FFFFFF),
              0x64FFFFFFFDFFFFFFull);
    // Controlled, so G is the remote 0x64FFFFFF. The pair has the same two values as the line
    // above, and so the same result.
    EXPECT_EQ(ice::pair_priority(RAVU_P2P_ICE_ROLE_CONTROLLED, 0x64FFFFFF, 0x7EFFFFFF),
              0x64FFFFFFFDFFFFFFull);
    // G, the remote 0x64FFFFFF, is below D, so the final +1 is dropped: ...FE.
    EXPECT_EQ(ice::pair_priority(RAVU_P2P_ICE_ROLE_CONTROLLED, 0x7EFFFFFF, 0x64FFFFFF),
              0x64FFFFFFFDFFFFFEull);
    // Equal priorities have G>D false, so the result is 0x7FFFFFFF<<32 + 0xFFFFFFFE.
    EXPECT_EQ(ice::pair_priority(RAVU_P2P_ICE_ROLE_CONTROLLING, 0x7FFFFFFF, 0x7FFFFFFF),
              0x7FFFFFFFFFFFFFFEull);
}

// insert_by_priority keeps higher priorities first and places an equal priority after those
// already present. For ids 1 to 6 with priorities 5,7,5,9,7,5, that gives 9 (id 4), then 7 (ids 2,
// 5), then 5 (ids 1, 3, 6).
TEST(IcePriority, EqualPrioritiesKeepArrivalOrder)
{
    ice::CheckList list;
    const uint64_t priorities[] = {5, 7, 5, 9, 7, 5};
    uint32_t id = 0;
    for (uint64_t p : priorities) {
        auto c = std::make_unique<ice::Check>();
        c->id = ++id;
        c->priority = p;
        ice::insert_by_priority(&list, std::move(c));
    }
    std::vector<uint32_t> order;
    for (const auto& c : list) {
        order.push_back(c->id);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 2, 5, 1, 3, 6}));
}

// Each malformed line returns -1 and must leave no candidate behind and no end-of-candidates flag.
// Null arguments instead return RAVU_P2P_EINVAL.
TEST_F(IceSessionTest, RefusedCandidateLinesAddNothing)
{
    // These strings are built one step past what the parser takes for the foundation, type and
    // transport fields; the lines using them are below.
    const std::string long_foundation(33, '1');
    const std::string long_type(16, 'h');
    const std::string long_transport(16, 'U');
    const char* bad[] = {
        "a=candidate:1 2 UDP 2130706431 192.0.2.10 5000 typ host",   // component 2
        "a=candidate:1 1 TCP 2130706431 192.0.2.10 5000 typ host",   // transport
        "a=candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ",        // fewer than 7 fields
        "a=candidate:1 1 UDP 2130706431 192.0.2.10",                 // fewer still
        "a=candidate:1 1 UDP 2130706431 192.0.2.10 70000 typ host",  // port
        "a=candidate:1 1 UDP 2130706431 192.0.2.10 0 typ host",      // port
        "a=candidate:1 1 UDP 4294967296 192.0.2.10 5000 typ host",   // priority past 32 bits
        "a=candidate:1 1 UDP 2130706431 host.example 5000 typ host", // not an IP literal
        "a=candidate:1 1 UDP 2130706431 abcd.local 5000 typ host",   // mDNS name
        "a=candidate:1 1 UDP 2130706431 192.0.2.10 5x00 typ host",   // port text
        "a=candidate:1 1 UDP 2130706431 192.0.2.10 5000 type host",  // "typ" missing
    };
    for (const char* line : bad) {
        EXPECT_EQ(ravu_p2p_ice_session_add_remote_candidate(s(), line), -1) << line;
    }
    const std::string overlong[] = {
        "a=candidate:" + long_foundation + " 1 UDP 1 192.0.2.10 5000 typ host",
        "a=candidate:1 1 " + long_transport + " 1 192.0.2.10 5000 typ host",
        "a=candidate:1 1 UDP 1 2001:db8:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0001 5000 typ "
        "host",
        "a=candidate:1 1 UDP 1 192.0.2.10 5000 typ " + long_type,
    };
    for (const std::string& line : overlong) {
        EXPECT_EQ(ravu_p2p_ice_session_add_remote_candidate(s(), line.c_str()), -1) << line;
    }
    // Checks that no refused line left a partial candidate behind.
    EXPECT_TRUE(s()->remote.list.empty());
    EXPECT_FALSE(s()->remote_gathering_done);
    // A null session or a null line returns RAVU_P2P_EINVAL rather than the parse failure -1.
    EXPECT_EQ(ravu_p2p_ice_session_add_remote_candidate(nullptr, "x"), static_cast<int>(RAVU_P2P_EINVAL));
    EXPECT_EQ(ravu_p2p_ice_session_add_remote_candidate(s(), nullptr), static_cast<int>(RAVU_P2P_EINVAL));
}

// Accepted forms include a trailing CRLF, lowercase "udp", a foundation longer than ten digits,
// raddr/rport extensions and bracketed IPv6 in the printed address.
TEST_F(IceSessionTest, AcceptedLinesOfEachPeerKind)
{
    struct Row {
        const char* line;
        int type;
        uint32_t priority;
        const char* address;
    };
    const Row rows[] = {
        // ours, with CRLF
        {"a=candidate:123 1 UDP 2130706431 192.0.2.10 5000 typ host\r\n", ice::kHost, 2130706431,
         "192.0.2.10:5000"},
        // aioice (the peer adds "a=candidate:")
        {"a=candidate:6815297761 1 udp 1694498815 198.51.100.4 40000 typ srflx raddr 192.0.2.10 rport 5000",
         ice::kSrflx, 1694498815, "198.51.100.4:40000"},
        // libnice
        {"a=candidate:2 1 UDP 2015363583 2001:db8:b::10 38215 typ host", ice::kHost, 2015363583,
         "[2001:db8:b::10]:38215"},
        {"a=candidate:3 1 UDP 16777215 198.51.100.2 50000 typ relay raddr 0.0.0.0 rport 0", ice::kRelay,
         16777215, "198.51.100.2:50000"},
        // an unknown type counts as host
        {"a=candidate:4 1 UDP 100 203.0.113.10 6000 typ unknown", ice::kHost, 100, "203.0.113.10:6000"},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(ravu_p2p_ice_session_add_remote_candidate(s(), row.line), 0) << row.line;
        // Each accepted line appends its candidate at the back of the remote list, so back() is
        // the one just parsed.
        const ice::Candidate& c = *s()->remote.list.back();
        EXPECT_EQ(c.type, row.type) << row.line;
        EXPECT_EQ(c.priority, row.priority) << row.line;
        EXPECT_EQ(icetest::print(c.address), row.address) << row.line;
    }
    EXPECT_EQ(s()->remote.list.size(), std::size(rows));
    EXPECT_FALSE(s()->remote_gathering_done);
    // An empty line returns 0 and adds no candidate; it only sets remote_gathering_done.
    EXPECT_EQ(ravu_p2p_ice_session_add_remote_candidate(s(), ""), 0);
    EXPECT_TRUE(s()->remote_gathering_done);
}

TEST_F(IceSessionTest, SameAddressTwiceUpdatesTheCandidateAndItsChecks)
{
    // One local socket's candidate, so that the remote ones get checks.
    ice::Server server;
    const ravu_p2p_sockaddr local = addr("192.0.2.10", 4000);
    ice::pair_local(s(), ice::add_local_candidate(s(), ice::kHost, ice::kUsable, &server, local, local));
    ASSERT_EQ(
        ravu_p2p_ice_session_add_remote_candidate(s(), "a=candidate:1 1 UDP 100 203.0.113.10 5000 typ srflx"),
        0);
    ASSERT_EQ(
        ravu_p2p_ice_session_add_remote_candidate(s(), "a=candidate:2 1 UDP 200 203.0.113.11 5000 typ host"),
        0);
    // Both remote candidates get a check against the one local socket. The one with remote
    // priority 200 ranks first, because min(local, remote) is the remote priority in both pairs.
    ASSERT_EQ(s()->checks.size(), 2u);
    EXPECT_EQ(s()->checks[0]->remote->priority, 200u);
    // Same address and port as the first remote line, so the candidate is updated in place instead
    // of a third one being added.
    ASSERT_EQ(ravu_p2p_ice_session_add_remote_candidate(
                  s(), "a=candidate:9 1 UDP 2130706431 203.0.113.10 5000 typ host"),
              0);
    ASSERT_EQ(s()->remote.list.size(), 2u);
    const ice::Candidate& updated = *s()->remote.list[0];
    EXPECT_EQ(updated.type, ice::kHost);
    EXPECT_EQ(updated.priority, 2130706431u);
    EXPECT_STREQ(updated.foundation.data(), "9");
    ASSERT_EQ(s()->checks.size(), 2u);
    // The new remote priority 2130706431 equals the local 0x7EFFFFFF. The pair therefore ranks
    // above the 200 one and is moved to the front.
    EXPECT_EQ(s()->checks[0]->remote, &updated); // re-prioritised and re-sorted
    EXPECT_EQ(s()->checks[0]->priority,
              ice::pair_priority(RAVU_P2P_ICE_ROLE_CONTROLLING, 0x7EFFFFFF, 2130706431));
    // A candidate of the other family is not paired with an IPv4 socket.
    ASSERT_EQ(
        ravu_p2p_ice_session_add_remote_candidate(s(), "a=candidate:3 1 UDP 1 2001:db8:b::10 5000 typ host"),
        0);
    EXPECT_EQ(s()->checks.size(), 2u);
}

TEST_F(IceSessionTest, RelayLineTurnsItsSynthesizedPeerReflexiveCandidateIntoARelayedOne)
{
    // The peer-reflexive candidates are pushed straight onto the remote list, as if learned from
    // incoming checks, without going through the parser.
    auto prflx = std::make_unique<ice::Candidate>();
    prflx->type = ice::kPrflx;
    prflx->address = addr("2001:db8:64::c633:6402", 50000); // NAT64 form of 198.51.100.2
    ice::Candidate* learned = prflx.get();
    s()->remote.list.push_back(std::move(prflx));
    auto other = std::make_unique<ice::Candidate>();
    other->type = ice::kPrflx;
    other->address = addr("2001:db8:b::10", 50000);
    ice::Candidate* unrelated = other.get();
    s()->remote.list.push_back(std::move(other));
    // The relay line's IPv4 address and port match the learned candidate's NAT64 form. That
    // candidate changes type in place; the other prflx, with a different address, is left alone.
    ASSERT_EQ(ravu_p2p_ice_session_add_remote_candidate(
                  s(), "a=candidate:1 1 UDP 16777215 198.51.100.2 50000 typ relay"),
              0);
    EXPECT_EQ(learned->type, ice::kRelay);
    EXPECT_EQ(unrelated->type, ice::kPrflx);
}

TEST_F(IceSessionTest, UserInformationLimitsAndSendingBeforeConnection)
{
    // 58 characters; with ":" and the local ufrag "dev1" that comes to 63.
    const std::string longest(63 - 1 - 4, 'u'); // "<ufrag>:dev1" fills the 63 characters
    EXPECT_EQ(ravu_p2p_ice_session_add_remote_userinfo(s(), longest.c_str(), std::string(63, 'p').c_str()),
              0);
    EXPECT_EQ(s()->remote.ufrag, longest);
    const std::string too_long(longest + "u");
    EXPECT_EQ(ravu_p2p_ice_session_add_remote_userinfo(s(), too_long.c_str(), "pwd"),
              static_cast<int>(RAVU_P2P_EINVAL));
    // A 64-character password is refused, just as a 59-character ufrag is.
    EXPECT_EQ(ravu_p2p_ice_session_add_remote_userinfo(s(), "ufrag", std::string(64, 'p').c_str()),
              static_cast<int>(RAVU_P2P_EINVAL));
    EXPECT_EQ(s()->remote.ufrag, longest); // nothing cut, nothing replaced
    EXPECT_EQ(ravu_p2p_ice_session_add_remote_userinfo(s(), nullptr, "p"), static_cast<int>(RAVU_P2P_EINVAL));
    // Sending before any pair is connected returns RAVU_P2P_EINVAL.
    EXPECT_EQ(agent.send("too early"), static_cast<int>(RAVU_P2P_EINVAL));
    EXPECT_EQ(ravu_p2p_ice_session_sendto(nullptr, nullptr, 0), static_cast<int>(RAVU_P2P_EINVAL));
}

// "[]": the end of gathering at once; once the peer's end arrives, nothing
// can be paired and the agent fails, reported once.
TEST_F(IceSessionTest, EmptyServerListGathersNothingAndFailsOnceWithoutPairs)
{
    // One non-blocking pass is enough for the empty list to report the end of gathering; the state
    // stays kCheck.
    uv_run(loop.get(), UV_RUN_NOWAIT);
    EXPECT_TRUE(agent.gathered);
    EXPECT_TRUE(agent.candidates.empty());
    EXPECT_EQ(s()->state, ice::kCheck);
    // Return values are not checked here; the failure report below is the result under test.
    ravu_p2p_ice_session_add_remote_userinfo(s(), "peer", "peerpassword0123456789");
    ravu_p2p_ice_session_add_remote_candidate(s(), "");
    // Waits up to two seconds for the first status report.
    ASSERT_TRUE(loop.run_until([&] { return !agent.status.empty(); }, std::chrono::seconds(2)));
    // Runs 200 ms more, the nomination_wait_ms that Agent::config sets, so that a second report
    // would show up in status.
    loop.run_until([] { return false; }, std::chrono::milliseconds(200));
    // Exactly one report, and it is -1.
    EXPECT_EQ(agent.status, std::vector<int>{-1});
    EXPECT_EQ(s()->state, ice::kFailedState);
}

// Text that is not a JSON array makes ravu_p2p_ice_session_create return RAVU_P2P_ENOMEM and leave
// the out pointer null.
TEST(IceServerList, RefusedListsAndEntries)
{
    const int quiet = ravu_p2p_log_set_quiet(1);
    stuntest::TestLoop loop;
    for (const char* text : {"", "{}", "\"stun:198.51.100.2:3478\"", "[", "null"}) {
        ravu_p2p_ice_session* s = nullptr;
        ravu_p2p_ice_session_cfg cfg = Agent::config(loop.get(), RAVU_P2P_ICE_ROLE_CONTROLLING, text);
        EXPECT_EQ(ravu_p2p_ice_session_create(&cfg, &s), static_cast<int>(RAVU_P2P_ENOMEM)) << text;
        EXPECT_EQ(s, nullptr);
    }
    ice::ServerList list;
    // With false as the second argument, all but three entries are refused: non-objects,
    // non-string urls, missing ports, ports 0 and 65536, unknown schemes, TCP TURN in either case,
    // TURN without both credentials, a host name, and a third nat entry.
    ASSERT_TRUE(ice::parse_server_list(
        R"([1, "x", {"urls": 5}, {"urls": "stun:198.51.100.2"}, {"urls": "stun:198.51.100.2:0"},
            {"urls": "stun:198.51.100.2:65536"}, {"urls": "stun:[2001:db8:5::2]"}, {"urls": "http:198.51.100.2:80"},
            {"urls": "turn:198.51.100.2:3478?transport=tcp", "username": "u", "credential": "c"},
            {"urls": "turn:198.51.100.2:3478?transport=TCP", "username": "u", "credential": "c"},
            {"urls": "turn:198.51.100.2:3478", "username": "u"},
            {"urls": "turn:198.51.100.2:3478", "credential": "c"},
            {"urls": "stun:stun4.test:3478"},
            {"urls": "turn:198.51.100.2:3478?transport=udp", "username": "u", "credential": "c"},
            {"urls": "stun:[2001:db8:5::2]:3478"}, {"urls": "stun:2001:db8:5::3:3479"},
            {"urls": "nat:nat1.v6.test:3478"}, {"urls": "nat:nat2.v6.test:3479"}, {"urls": "nat:third:1"}])",
        false, &list));
    // The kept servers stay in input order: the UDP TURN entry, then the two IPv6 STUN literals.
    ASSERT_EQ(list.servers.size(), 3u);
    EXPECT_EQ(list.servers[0]->kind, ice::kTurnServer);
    EXPECT_EQ(list.servers[0]->host, "198.51.100.2");
    EXPECT_FALSE(list.servers[0]->ipv6_bind);
    EXPECT_EQ(list.servers[1]->host, "2001:db8:5::2");
    EXPECT_TRUE(list.servers[1]->ipv6_bind);
    EXPECT_EQ(list.servers[2]->host, "2001:db8:5::3"); // without brackets the port follows the last ":"
    EXPECT_EQ(list.servers[2]->port, 3479);
    EXPECT_TRUE(list.servers[2]->ipv6_bind);
    ASSERT_EQ(list.nat.size(), 2u);
    EXPECT_EQ(list.nat[1].host, "nat2.v6.test");
    // With IPv6 on the host the name is taken, bound to "::".
    ice::ServerList with_v6;
    // The host-name entry refused above is kept once the second argument is true, and it is marked
    // for an IPv6 bind.
    ASSERT_TRUE(ice::parse_server_list(R"([{"urls": "stun:stun4.test:3478"}])", true, &with_v6));
    ASSERT_EQ(with_v6.servers.size(), 1u);
    EXPECT_TRUE(with_v6.servers[0]->ipv6_bind);
    ravu_p2p_log_set_quiet(quiet);
}

} // namespace
