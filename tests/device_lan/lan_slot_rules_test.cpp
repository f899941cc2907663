// The LAN server's slot rules, each judged on its own against the times and
// tables that decide it: the 5 s a silent or half-sent client may hold a
// slot, the connections taken a second, and which client gives way.
#include "device/lan/lan_keyholder.h"
#include "device/lan/lan_server.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

constexpr UINT_T kPhone = 0xC0000202;    // 192.0.2.2
constexpr UINT_T kStranger = 0xC0000242; // 192.0.2.66

LAN_CLIENT_S client(long long since_ms, bool keyed, bool framed = true, long long partial_ms = 0,
                    UINT_T addr = kPhone)
{
    LAN_CLIENT_S c{};
    c.fd = static_cast<INT_T>(since_ms);
    c.addr = addr;
    c.since_ms = since_ms;
    c.keyed = keyed ? TRUE : FALSE;
    c.framed = framed ? TRUE : FALSE;
    c.partial_ms = partial_ms;
    return c;
}

// A client that has not sent one whole frame holds its slot 5 s from its
// connection, a frame begun and not finished 5 s from its first byte; a
// client that talks is under neither limit.
TEST(LanSlotRules, SilentAndHalfSentClientsHoldASlotFiveSeconds)
{
    struct Row {
        const char* what;
        LAN_CLIENT_S c;
        long long now_ms;
        long long want; // ms left, 0 due, -1 no limit
    };
    const std::vector<Row> rows = {
        {"silent, 1 ms before", client(1000, false, false), 5999, 1},
        {"silent, at 5 s", client(1000, false, false), 6000, 0},
        {"silent, long after", client(1000, false, false), 36000, 0},
        {"half a frame, 1 ms before", client(0, false, true, 2000), 6999, 1},
        {"half a frame, at 5 s", client(0, false, true, 2000), 7000, 0},
        {"silent and half a frame: the nearer", client(1000, false, false, 3000), 5000, 1000},
        {"a key holder half-sent", client(0, true, true, 2000), 7000, 0},
        {"talking, nothing pending", client(0, false, true), 100000, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, lan_slot_deadline_in(&r.c, r.now_ms)) << r.what;
    }
}

// 4,000 connections a second are taken (a flood of 1,000 a second is
// drained as it comes); the next one waits for the next second.
TEST(LanSlotRules, AcceptsASecondAreBounded)
{
    LAN_ACCEPT_GATE_S g{};
    const long long t0 = 100000;
    int taken = 0;
    while (lan_accept_gate_open(&g, t0 + taken / 10) && taken < 100000) {
        lan_accept_gate_count(&g);
        ++taken;
    }
    EXPECT_EQ(4000, taken);
    EXPECT_FALSE(lan_accept_gate_open(&g, t0 + 999));
    EXPECT_EQ(1, lan_accept_gate_wait(&g, t0 + 999));
    EXPECT_EQ(1u, g.held_back);
    EXPECT_TRUE(lan_accept_gate_open(&g, t0 + 1000));
    EXPECT_EQ(0, lan_accept_gate_wait(&g, t0 + 1000));
    // One under the limit: still open within the second.
    LAN_ACCEPT_GATE_S h{};
    for (int i = 0; i < 3999; ++i) {
        ASSERT_TRUE(lan_accept_gate_open(&h, t0));
        lan_accept_gate_count(&h);
    }
    EXPECT_TRUE(lan_accept_gate_open(&h, t0 + 999));
    EXPECT_EQ(0u, h.held_back);
}

// A full table makes room by closing the oldest client without the key,
// never a key holder and never the newest (a phone that just came would
// be pushed out by each newcomer of a flood); with three key holders a new
// client is closed at once.
TEST(LanSlotRules, TheOldestWithoutTheKeyGivesWay)
{
    struct Row {
        const char* what;
        std::vector<LAN_CLIENT_S> table;
        INT_T max;
        INT_T want;
    };
    const std::vector<Row> rows = {
        {"empty", {}, 4, LAN_KH_FREE_SLOT},
        {"one free slot", {client(5, false), client(1, false), client(3, false)}, 4, LAN_KH_FREE_SLOT},
        {"full: the oldest", {client(5, false), client(1, false), client(3, false)}, 3, 1},
        {"full: oldest last", {client(5, false), client(6, false), client(2, false)}, 3, 2},
        {"full: key holders stay",
         {client(1, true), client(2, true), client(3, false), client(9, false)},
         4,
         2},
        {"three key holders, room left",
         {client(1, true), client(2, true), client(3, true)},
         5,
         LAN_KH_NO_SLOT},
        {"three key holders among others",
         {client(4, false), client(1, true), client(2, true), client(3, true)},
         5,
         LAN_KH_NO_SLOT},
        {"two key holders, full", {client(1, true), client(2, true)}, 2, LAN_KH_NO_SLOT},
        // A phone that sent its first frame outlasts a flood of clients that
        // sent none: the newest without a frame gives way before it.
        {"full: no frame yet before a framed client",
         {client(1, false), client(7, false, false), client(9, false, false)},
         3,
         1},
        {"full: every client without a frame, the oldest",
         {client(4, false, false), client(2, false, false), client(6, false, false)},
         3,
         1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, lan_kh_slot_for_new(r.table.data(), static_cast<INT_T>(r.table.size()), r.max,
                                              kPhone, FALSE))
            << r.what;
    }
}

// One machine's connections without the key are 16 at most: its 17th
// takes the slot of its own oldest (one without a frame first) while slots
// are free; in a full table the address holding the most gives way. A
// phone on another machine is then never pushed out by one flooding
// machine, however late its first frame comes.
TEST(LanSlotRules, AFloodingAddressTurnsOverItsOwnSlots)
{
    const auto from = [](UINT_T addr, int count, long long since0, bool framed) {
        std::vector<LAN_CLIENT_S> t;
        for (int i = 0; i < count; ++i) {
            t.push_back(client(since0 + i, false, framed, 0, addr));
        }
        return t;
    };
    const auto cat = [](std::vector<LAN_CLIENT_S> a, const std::vector<LAN_CLIENT_S>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const UINT_T third = 0xC0000243;
    struct Row {
        const char* what;
        std::vector<LAN_CLIENT_S> table;
        INT_T max;
        UINT_T addr;
        INT_T want;
    };
    const std::vector<Row> rows = {
        // The phone came first (oldest, no frame yet): the stranger's 17th
        // connection still takes a stranger's slot, the oldest of its own.
        {"15 of one address, room left: free",
         cat({client(1, false, false, 0, kPhone)}, from(kStranger, 15, 100, false)), 64, kStranger,
         LAN_KH_FREE_SLOT},
        {"16 of one address: its own oldest, though room is left",
         cat({client(1, false, false, 0, kPhone)}, from(kStranger, 16, 100, false)), 64, kStranger, 1},
        {"16 of one address: its own without a frame before its own framed",
         cat(cat({client(1, false, false, 0, kPhone)}, from(kStranger, 8, 100, true)),
             from(kStranger, 8, 200, false)),
         64, kStranger, 9},
        {"16 of one address, key holders of it do not count",
         cat(cat({client(1, true, true, 0, kStranger)}, from(kStranger, 15, 100, false)),
             {client(2, false, false, 0, kPhone)}),
         64, kStranger, LAN_KH_FREE_SLOT},
        {"a full table: the address holding the most gives way",
         cat(cat({client(1, false, false, 0, kPhone)}, from(kStranger, 3, 100, true)),
             from(third, 2, 50, false)),
         6, kPhone, 1},
        {"a full table, the most held equally: no frame first, then the oldest",
         cat(from(kStranger, 2, 100, true), from(third, 2, 200, false)), 4, kPhone, 2},
        {"the phone's own 17th connection turns over the phone's own",
         cat(from(kPhone, 16, 100, true), {client(5, false, false, 0, kStranger)}), 64, kPhone, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, lan_kh_slot_for_new(r.table.data(), static_cast<INT_T>(r.table.size()), r.max,
                                              r.addr, FALSE))
            << r.what;
    }
}

} // namespace
