// Exact rules of one KCP block, driven with hand-made datagrams: input result
// codes, the RTT estimator, early resend, the per-flush datagram cap, partial
// reads, the pure ACK, the decrypt hook, head-room refusals, trace files, and
// the next due time a loop sleeps until.
#include "p2p/kcp/ikcp.h"
#include "p2p/pool/mbuf.h"
#include "p2p/pool/slab_pool.h"
#include "p2p_test_util.h"
#include "platform/sys_clock.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t kConv = 7;

void put32(std::vector<char>& d, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        d.push_back(static_cast<char>(v >> (8 * i)));
    }
}

// One segment on the wire.
std::vector<char> segment(uint32_t cmd, uint32_t sn, uint32_t una, uint32_t ts,
                          const std::string& payload = "", uint32_t conv = kConv, uint16_t wnd = 32,
                          int32_t len = -1)
{
    std::vector<char> d;
    put32(d, conv);
    d.push_back(static_cast<char>(cmd));
    d.push_back(0);
    d.push_back(static_cast<char>(wnd));
    d.push_back(static_cast<char>(wnd >> 8));
    put32(d, ts);
    put32(d, sn);
    put32(d, una);
    put32(d, len < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(len));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

struct Sent {
    uint32_t cmd;
    uint32_t sn;
    std::vector<char> bytes;
};

class KcpRulesTest : public ::testing::Test
{
protected:
    void SetUp() override { make(kConv); }
    void TearDown() override { destroy(); }

    void make(uint32_t conv)
    {
        pool = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100);
        sndq = ravu_mbuf_queue_create(320 * 1600, pool);
        rcvq = ravu_mbuf_queue_create(320 * 1600, pool);
        kcp = ikcp_create(conv, this, sndq, rcvq);
        ASSERT_NE(kcp, nullptr);
        ikcp_setoutput(kcp, [](const char* buf, int len, ikcpcb*, void* user) {
            auto* self = static_cast<KcpRulesTest*>(user);
            for (int off = 0; off + 24 <= len;) {
                uint32_t seglen = 0;
                memcpy(&seglen, buf + off + 20, 4);
                self->sent.push_back(Sent{ikcp_getcmd(buf + off), ikcp_getsn(buf + off),
                                          std::vector<char>(buf + off, buf + off + 24 + seglen)});
                off += 24 + static_cast<int>(seglen);
            }
            self->datagrams++;
            return 0;
        });
        ikcp_nodelay(kcp, 0, 10, 20, 1);
    }

    void destroy()
    {
        ikcp_release(kcp);
        ravu_mbuf_queue_destroy(sndq);
        ravu_mbuf_queue_destroy(rcvq);
        ravu_mem_pool_destroy(pool);
        kcp = nullptr;
    }

    int input(const std::vector<char>& d, uint32_t now)
    {
        return ikcp_input(kcp, d.data(), static_cast<long>(d.size()), now);
    }

    int send(size_t len, int32_t headroom = IKCP_MBUF_HEADROOM)
    {
        ravu_mbuf* m = ravu_mbuf_alloc(sndq, headroom + static_cast<int32_t>(len), headroom);
        if (m == nullptr) {
            return -100;
        }
        memset(m->data, 'd', len);
        return ikcp_send_mbuf(kcp, m, static_cast<int>(len));
    }

    size_t count(uint32_t cmd) const
    {
        size_t n = 0;
        for (const auto& s : sent) {
            n += s.cmd == cmd ? 1 : 0;
        }
        return n;
    }

    ravu_mem_pool* pool = nullptr;
    ravu_mbuf_queue* sndq = nullptr;
    ravu_mbuf_queue* rcvq = nullptr;
    ikcpcb* kcp = nullptr;
    std::vector<Sent> sent;
    int datagrams = 0;
};

TEST_F(KcpRulesTest, InputResultCodes)
{
    struct Case {
        const char* what;
        std::vector<char> datagram;
        int result;
    };
    auto short_one = segment(IKCP_CMD_ACK, 0, 0, 0);
    short_one.pop_back();
    auto two = segment(IKCP_CMD_PUSH, 1, 0, 0, "xy");
    const auto first = segment(IKCP_CMD_PUSH, 0, 0, 0, "ab");
    two.insert(two.begin(), first.begin(), first.end());
    const std::vector<Case> cases = {
        {"23 bytes", short_one, -1},
        {"wrong conv", segment(IKCP_CMD_PUSH, 0, 0, 0, "a", kConv + 1), -1},
        {"len beyond the datagram", segment(IKCP_CMD_PUSH, 0, 0, 0, "abc", kConv, 32, 4), -2},
        {"cmd 85", segment(85, 0, 0, 0), -3},
        {"ack alone", segment(IKCP_CMD_ACK, 0, 0, 0), -1},
        {"ack for sn 2^31", segment(IKCP_CMD_ACK, 0x80000000u, 0, 0), -1},
        {"two new in-order pushes", two, 1},
        {"repeat below rcv_nxt", segment(IKCP_CMD_PUSH, 0, 0, 0, "ab"), -1},
        {"out of order push", segment(IKCP_CMD_PUSH, 5, 0, 0, "e"), 0},
        {"repeat in rcv_buf", segment(IKCP_CMD_PUSH, 5, 0, 0, "e"), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(input(c.datagram, 100), c.result) << c.what;
    }
    EXPECT_EQ(ikcp_waitrcv(kcp), 2);
}

TEST_F(KcpRulesTest, RttSamplesStartAfterTenSegmentsAndFollowTheEstimator)
{
    for (int i = 0; i < 13; ++i) {
        ASSERT_EQ(send(100), 0);
    }
    ikcp_update(kcp, 0); // all 13 go out with ts 0
    ASSERT_EQ(count(IKCP_CMD_PUSH), 13u);
    EXPECT_EQ(input(segment(IKCP_CMD_ACK, 10, 11, 0), 30), -1);
    EXPECT_EQ(kcp->snd_una, 11u);
    EXPECT_EQ(kcp->rx_srtt, 0); // snd_una was 0 on entry: no sample
    EXPECT_EQ(kcp->rx_rto, 200);
    input(segment(IKCP_CMD_ACK, 11, 11, 0), 40);
    EXPECT_EQ(kcp->rx_srtt, 40);
    EXPECT_EQ(kcp->rx_rttval, 80);
    EXPECT_EQ(kcp->rx_rto, 120);
    // The same 40 ms again (taken from the segment's own send time): delta 0,
    // rttval loses a quarter, rto follows.
    input(segment(IKCP_CMD_ACK, 12, 11, 20), 40);
    EXPECT_EQ(kcp->rx_srtt, 40);
    EXPECT_EQ(kcp->rx_rttval, 60);
    EXPECT_EQ(kcp->rx_rto, 100);
}

TEST_F(KcpRulesTest, SkippedSegmentIsResentAtOnceOnlyAfterItsFirstSend)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send(10), 0);
    }
    ikcp_update(kcp, 0);
    sent.clear();
    input(segment(IKCP_CMD_ACK, 2, 0, 0), 20);
    ASSERT_EQ(sent.size(), 2u); // 0 and 1, each sent once, resent now
    EXPECT_EQ(sent[0].sn, 0u);
    EXPECT_EQ(sent[1].sn, 1u);
    sent.clear();
    input(segment(IKCP_CMD_ACK, 1, 0, 0), 25);
    EXPECT_TRUE(sent.empty()); // 0 has been sent twice: no early resend
    EXPECT_EQ(ikcp_waitsnd(kcp), 1);
}

// An ACK for a segment never sent (sn at snd_nxt, or far beyond it) while
// segments are in flight: nothing goes out early and no send state moves.
TEST_F(KcpRulesTest, AckAtOrBeyondSndNxtChangesNothing)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send(10), 0);
    }
    ikcp_update(kcp, 0);
    ASSERT_EQ(count(IKCP_CMD_PUSH), 3u);
    ASSERT_EQ(kcp->snd_nxt, 3u);
    for (uint32_t sn : {3u, 4u, 1003u, 0x7FFFFFF0u}) {
        SCOPED_TRACE(sn);
        sent.clear();
        input(segment(IKCP_CMD_ACK, sn, 0, 0), 20);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(ikcp_waitsnd(kcp), 3);
        EXPECT_EQ(kcp->snd_una, 0u);
        EXPECT_EQ(kcp->snd_nxt, 3u);
        EXPECT_EQ(kcp->early_xmit, 0u);
        EXPECT_EQ(kcp->rx_srtt, 0);
        EXPECT_EQ(kcp->rx_rto, 200);
        for (LIST_HEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
            const IKCPSEG* seg = reinterpret_cast<const IKCPSEG*>(p);
            EXPECT_EQ(seg->xmit, 1u) << seg->sn;
            EXPECT_EQ(seg->fastack, 0u) << seg->sn;
        }
    }
    // The true ACK of the last segment still resends the two it skipped.
    sent.clear();
    input(segment(IKCP_CMD_ACK, 2, 0, 0), 25);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(ikcp_waitsnd(kcp), 2);
}

// A una beyond snd_nxt claims segments never sent: it is ignored, so nothing
// in flight counts as delivered, while the rest of the segment still counts
// (the ACK's own sn, a PUSH's data and the peer's window).
TEST_F(KcpRulesTest, UnaBeyondSndNxtIsIgnoredAndTheRestOfTheSegmentTaken)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send(10), 0);
    }
    ikcp_update(kcp, 0);
    ASSERT_EQ(kcp->snd_nxt, 3u);
    const auto in_flight = [this] {
        std::vector<uint32_t> sns;
        for (LIST_HEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
            sns.push_back(reinterpret_cast<const IKCPSEG*>(p)->sn);
        }
        return sns;
    };
    uint32_t rcv_sn = 0;
    for (uint32_t una : {4u, 1003u, 0x7FFFFFF0u}) {
        SCOPED_TRACE(una);
        // A PUSH: its data is received and acknowledged, its window taken.
        input(segment(IKCP_CMD_PUSH, rcv_sn, una, 0, "hello", kConv, 9), 20);
        EXPECT_EQ(kcp->rmt_wnd, 9u);
        EXPECT_EQ(kcp->rcv_nxt, ++rcv_sn);
        kcp->rmt_wnd = 32;
        EXPECT_EQ(ikcp_waitsnd(kcp), 3);
        EXPECT_EQ(kcp->snd_una, 0u);
        EXPECT_EQ(in_flight(), (std::vector<uint32_t>{0, 1, 2}));
    }
    std::array<char, 64> got{};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ikcp_recv(kcp, got.data(), static_cast<int>(got.size())), 5);
    }
    // An ACK of sn 1: that segment alone is delivered.
    input(segment(IKCP_CMD_ACK, 1, 1003, 0), 25);
    EXPECT_EQ(in_flight(), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(kcp->snd_una, 0u);
    // A una at snd_nxt is a true one: all of it delivered.
    input(segment(IKCP_CMD_ACK, 2, 3, 0), 30);
    EXPECT_EQ(ikcp_waitsnd(kcp), 0);
    EXPECT_EQ(kcp->snd_una, 3u);
}

TEST_F(KcpRulesTest, OneFlushSendsAtMostThirtyOneDatagrams)
{
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(send(1000), 0);
    }
    ikcp_update(kcp, 0);
    EXPECT_EQ(count(IKCP_CMD_PUSH), 31u);
    ikcp_update(kcp, 5); // before the next flush time
    EXPECT_EQ(count(IKCP_CMD_PUSH), 31u);
    ikcp_update(kcp, 10);
    EXPECT_EQ(count(IKCP_CMD_PUSH), 40u);
    EXPECT_EQ(ikcp_waitsnd_bytes(kcp), 40000);
}

TEST_F(KcpRulesTest, ByteStreamReadSplitsASegment)
{
    const std::string payload(300, 'p');
    ASSERT_EQ(input(segment(IKCP_CMD_PUSH, 0, 0, 0, payload), 0), 1);
    EXPECT_EQ(ikcp_waitrcv_bytes(kcp), 300);
    std::array<char, 100> buf{};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ikcp_recv_mbufwithdata(kcp, buf.data(), 100), 100) << i;
    }
    EXPECT_EQ(ikcp_recv_mbufwithdata(kcp, buf.data(), 100), 0);
    EXPECT_EQ(ikcp_waitrcv_bytes(kcp), 0);
    EXPECT_EQ(rcvq->used_bytes, 0);
}

TEST_F(KcpRulesTest, RepeatBelowRcvNxtGetsOneDelayedPureAck)
{
    input(segment(IKCP_CMD_PUSH, 0, 0, 5, "a"), 0);
    input(segment(IKCP_CMD_PUSH, 1, 0, 6, "b"), 0);
    ikcp_update(kcp, 100);
    EXPECT_EQ(count(IKCP_CMD_ACK), 0u); // not yet older than 100 ms
    ikcp_update(kcp, 110);
    ASSERT_EQ(count(IKCP_CMD_ACK), 1u); // one cumulative ACK covers both
    EXPECT_EQ(sent[0].sn, 1u);
    sent.clear();
    input(segment(IKCP_CMD_PUSH, 1, 0, 9, "b"), 200);
    ikcp_update(kcp, 250);
    EXPECT_TRUE(sent.empty());
    ikcp_update(kcp, 310);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, IKCP_CMD_ACK);
    EXPECT_EQ(sent[0].sn, 1u);
    uint32_t ts = 0;
    memcpy(&ts, sent[0].bytes.data() + 8, 4);
    EXPECT_EQ(ts, 9u);
    // A data datagram carries una, so it replaces the pending pure ACK.
    sent.clear();
    input(segment(IKCP_CMD_PUSH, 0, 0, 9, "a"), 400);
    ASSERT_EQ(send(10), 0);
    ikcp_update(kcp, 410);
    ikcp_update(kcp, 520);
    EXPECT_EQ(count(IKCP_CMD_ACK), 0u);
    EXPECT_EQ(count(IKCP_CMD_PUSH), 1u);
}

TEST_F(KcpRulesTest, DecryptHookSetsTheStoredLength)
{
    struct Case {
        int result;
        std::string stored;
    };
    const std::vector<Case> cases = {{3, "ABC"}, {0, ""}, {-1, "abcdef"}, {-5, "abcdef"}, {99, "abcdef"}};
    static int result = 0;
    ikcp_setprocesspkt(kcp, [](void*, int len, const char* payload, char* dst) {
        for (int i = 0; i < len; ++i) {
            dst[i] = static_cast<char>(payload[i] - 'a' + 'A');
        }
        return result;
    });
    uint32_t sn = 0;
    for (const auto& c : cases) {
        result = c.result;
        input(segment(IKCP_CMD_PUSH, sn++, 0, 0, "abcdef"), 0);
        std::array<char, 64> buf{};
        const int n = ikcp_recv_mbufwithdata(kcp, buf.data(), 64);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(std::max(n, 0))), c.stored) << c.result;
    }
    EXPECT_EQ(rcvq->used_bytes, 0);
}

TEST_F(KcpRulesTest, SendMbufRefusalsFreeTheBuffer)
{
    EXPECT_EQ(send(100, 16), -1); // no head room for record and header
    EXPECT_EQ(send(kcp->mss + 1), -1);
    EXPECT_EQ(sndq->used_bytes, 0);
    EXPECT_EQ(send(kcp->mss), 0);
    EXPECT_EQ(ikcp_setmtu(kcp, 49), -1);
    EXPECT_EQ(ikcp_setmtu(kcp, 1400), 0);
    EXPECT_EQ(kcp->mss, 1376u);
}

TEST_F(KcpRulesTest, TraceFilesOnlyForTheTraceConversation)
{
    p2ptest::TempDir root;
    setenv("DEVICE_ROOT", root.path().c_str(), 1);
    ASSERT_EQ(ravu_test::run_command("mkdir -p '" + root.path() + "/mnt/sdcard'").size(), 0u);
    ikcp_set_trace_dir("/mnt/sdcard");
    input(segment(IKCP_CMD_PUSH, 0, 0, 0, "a"), 0);
    EXPECT_EQ(ravu_test::run_command("ls '" + root.path() + "/mnt/sdcard'"), "");
    destroy();
    make(IKCP_TRACE_CONV);
    input(segment(IKCP_CMD_PUSH, 0, 0, 0, "a", IKCP_TRACE_CONV), 0);
    input(segment(IKCP_CMD_PUSH, 0, 0, 0, "a", IKCP_TRACE_CONV), 0);
    const std::string recv =
        ravu_test::run_command("cat '" + root.path() + "'/mnt/sdcard/ikcp_pkt_recv.*.txt");
    EXPECT_EQ(recv.substr(0, 13), "time,no,times");
    EXPECT_NE(recv.find(", 0, 0\n"), std::string::npos);
    const std::string inv = ravu_test::run_command("cat '" + root.path() + "'/mnt/sdcard/ikcp_invxmit.*.txt");
    EXPECT_EQ(inv, "no,late,advance\n0, 1, 0\n");
    ikcp_set_trace_dir("/mnt/sdcard"); // closes the files before the folder goes
    unsetenv("DEVICE_ROOT");
}

// A trace file is named by the board's clock (the time the application set
// from the cloud), not by whatever the machine's own clock says.
TEST_F(KcpRulesTest, TraceFileNamedByTheBoardClock)
{
    p2ptest::TempDir root;
    setenv("DEVICE_ROOT", root.path().c_str(), 1);
    ASSERT_EQ(ravu_test::run_command("mkdir -p '" + root.path() + "/mnt/sdcard'").size(), 0u);
    ikcp_set_trace_dir("/mnt/sdcard");
    ASSERT_EQ(plat_set_clock_seconds(1700000000), 0); // 2023-11-14 22:13:20
    destroy();
    make(IKCP_TRACE_CONV);
    input(segment(IKCP_CMD_PUSH, 0, 0, 0, "a", IKCP_TRACE_CONV), 0);
    const std::string names = ravu_test::run_command("ls '" + root.path() + "/mnt/sdcard'");
    plat_clock_reset();
    EXPECT_NE(names.find("ikcp_pkt_recv.22-13-2"), std::string::npos) << names;
    ikcp_set_trace_dir("/mnt/sdcard");
    unsetenv("DEVICE_ROOT");
}

} // namespace

// The loop sleeps until ikcp_next_due instead of updating on a step. A block
// updated only at its due times (and after input or a send, as the loop's
// pass does) must put out the same datagrams at the same times as one
// updated every millisecond.
struct TimedBlock {
    TimedBlock()
    {
        pool = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100);
        sndq = ravu_mbuf_queue_create(320 * 1600, pool);
        rcvq = ravu_mbuf_queue_create(320 * 1600, pool);
        kcp = ikcp_create(kConv, this, sndq, rcvq);
        ikcp_setoutput(kcp, [](const char* buf, int len, ikcpcb*, void* user) {
            auto* self = static_cast<TimedBlock*>(user);
            self->out.emplace_back(std::to_string(self->now) + ":" +
                                   std::string(buf, static_cast<size_t>(len)));
            return 0;
        });
        ikcp_nodelay(kcp, 0, 10, 20, 1);
    }
    ~TimedBlock()
    {
        ikcp_release(kcp);
        ravu_mbuf_queue_destroy(sndq);
        ravu_mbuf_queue_destroy(rcvq);
        ravu_mem_pool_destroy(pool);
    }
    void update(uint32_t t)
    {
        now = t;
        ikcp_update(kcp, t);
    }
    ravu_mem_pool* pool = nullptr;
    ravu_mbuf_queue* sndq = nullptr;
    ravu_mbuf_queue* rcvq = nullptr;
    ikcpcb* kcp = nullptr;
    uint32_t now = 0;
    std::vector<std::string> out;
};

struct DueEvent {
    uint32_t at;                // ms after the start
    std::vector<char> datagram; // input, or empty
    int sends = 0;              // messages of 100 bytes queued
};

struct DueCase {
    const char* name;
    std::vector<DueEvent> events;
    uint32_t span;
};

TEST(KcpNextDue, UpdatingAtTheDueTimesSendsWhatAStepSends)
{
    constexpr uint32_t t0 = 100000;
    const std::vector<DueCase> cases = {
        {"delayed ACKs of data received apart",
         {{3, segment(IKCP_CMD_PUSH, 0, 0, 1, "a")},
          {7, segment(IKCP_CMD_PUSH, 1, 0, 2, "b")},
          {150, segment(IKCP_CMD_PUSH, 2, 0, 3, "c")}},
         600},
        {"out-of-order data gets selective ACKs",
         {{3, segment(IKCP_CMD_PUSH, 2, 0, 1, "c")},
          {60, segment(IKCP_CMD_PUSH, 1, 0, 2, "b")},
          {200, segment(IKCP_CMD_PUSH, 0, 0, 3, "a")}},
         600},
        {"a repeat gets the pure ACK",
         {{5, segment(IKCP_CMD_PUSH, 0, 0, 1, "a")}, {300, segment(IKCP_CMD_PUSH, 0, 0, 1, "a")}},
         800},
        {"resends until the peer acknowledges", {{5, {}, 3}, {900, segment(IKCP_CMD_ACK, 0, 3, 0)}}, 2000},
        {"more than one flush can carry", {{2, {}, 40}, {400, segment(IKCP_CMD_ACK, 39, 40, 0)}}, 1200},
        {"a closed window is probed",
         {{1, segment(IKCP_CMD_PUSH, 0, 0, 1, "a", kConv, 0)},
          {2, {}, 1},
          {3000, segment(IKCP_CMD_WINS, 0, 0, 0, "", kConv, 32)}},
         5000},
        {"a peer's probe is answered", {{4, segment(IKCP_CMD_WASK, 0, 0, 0)}}, 300},
    };
    for (const DueCase& c : cases) {
        SCOPED_TRACE(c.name);
        TimedBlock step;
        TimedBlock sleeper;
        step.update(t0);
        sleeper.update(t0);
        uint32_t due = 0;
        int pending = ikcp_next_due(sleeper.kcp, t0, &due);
        for (uint32_t t = t0 + 1; t <= t0 + c.span; ++t) {
            for (const DueEvent& e : c.events) {
                if (t0 + e.at != t) {
                    continue;
                }
                for (TimedBlock* b : {&step, &sleeper}) {
                    b->now = t;
                    if (!e.datagram.empty()) {
                        ikcp_input(b->kcp, e.datagram.data(), static_cast<long>(e.datagram.size()), t);
                    }
                    for (int i = 0; i < e.sends; ++i) {
                        ikcp_send(b->kcp, std::string(100, 'm').data(), 100);
                    }
                    b->update(t); // the loop's pass after the event
                }
                pending = ikcp_next_due(sleeper.kcp, t, &due);
            }
            step.update(t);
            if (pending != 0 && static_cast<int32_t>(t - due) >= 0) {
                sleeper.update(t);
                pending = ikcp_next_due(sleeper.kcp, t, &due);
            }
        }
        EXPECT_FALSE(step.out.empty());
        EXPECT_EQ(step.out, sleeper.out);
    }
}

TEST(KcpNextDue, NothingPendingOnceEverythingIsAcknowledged)
{
    TimedBlock b;
    b.update(1000);
    uint32_t due = 0;
    EXPECT_EQ(ikcp_next_due(b.kcp, 1000, &due), 0);
    ikcp_send(b.kcp, "hello", 5);
    ASSERT_EQ(ikcp_next_due(b.kcp, 1000, &due), 1);
    b.update(due);
    ASSERT_EQ(b.out.size(), 1u);
    // Sent, the segment waits for its resend time.
    ASSERT_EQ(ikcp_next_due(b.kcp, due, &due), 1);
    const std::vector<char> ack = segment(IKCP_CMD_ACK, 0, 1, 1000);
    ikcp_input(b.kcp, ack.data(), static_cast<long>(ack.size()), 1020);
    b.update(1020);
    EXPECT_EQ(ikcp_next_due(b.kcp, 1020, &due), 0);
    // Data received: the delayed ACK is due on the update grid after 100 ms.
    const std::vector<char> push = segment(IKCP_CMD_PUSH, 0, 0, 1, "x");
    ikcp_input(b.kcp, push.data(), static_cast<long>(push.size()), 1025);
    ASSERT_EQ(ikcp_next_due(b.kcp, 1025, &due), 1);
    EXPECT_GT(static_cast<int32_t>(due - 1025), 100);
    EXPECT_LE(static_cast<int32_t>(due - 1025), 110);
}
