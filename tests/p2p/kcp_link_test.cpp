// Two KCP blocks over the simulated link: exact, in-order delivery under loss,
// bursts, reordering and duplication; window and receive-budget limits.
#include "kcp_sim_link.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace
{

using kcpsim::Config;
using kcpsim::Impairment;
using kcpsim::Pair;

constexpr std::array<uint32_t, 9> kSizes = {1, 2, 15, 16, 17, 100, 1000, 1375, 1376};

struct Transfer {
    uint32_t delivered = 0;
    bool in_order = true;
    std::string first_fault;
};

uint32_t size_of(uint32_t i, uint32_t fixed)
{
    return fixed != 0 ? fixed : kSizes[i % kSizes.size()];
}

// Sends count messages from a to b (the first `queued` are already sent),
// reading as they arrive, until all are delivered or the virtual deadline
// passes. Message sizes cycle through kSizes unless fixed is set.
Transfer transfer(Pair& pair, uint32_t count, uint32_t fixed = 0, uint32_t queued = 0,
                  uint32_t deadline_ms = 600000)
{
    Transfer run;
    uint32_t next = queued;
    std::array<char, 2048> buf{};
    const uint32_t end = pair.now + deadline_ms;
    while (run.delivered<count&& static_cast<int32_t>(end - pair.now)> 0) {
        while (next < count && pair.send(pair.a, kcpsim::message(next, size_of(next, fixed)))) {
            ++next;
        }
        int n = 0;
        while ((n = ikcp_recv_mbufwithdata(pair.b.kcp.get(), buf.data(), static_cast<int>(buf.size()))) > 0) {
            const uint32_t i = run.delivered++;
            const auto want = kcpsim::message(i, size_of(i, fixed));
            if (run.in_order && (static_cast<size_t>(n) != want.size() ||
                                 memcmp(buf.data(), want.data(), want.size()) != 0)) {
                run.in_order = false;
                run.first_fault = "message " + std::to_string(i) + " of " + std::to_string(n) + " bytes";
            }
        }
        pair.step();
    }
    return run;
}

struct Row {
    const char* name;
    Impairment imp;
    uint64_t seed;
};

Impairment imp(double loss, uint32_t jitter = 0, double reorder = 0, double dup = 0, double burst = 0)
{
    Impairment i;
    i.loss = loss;
    i.jitter_ms = jitter;
    i.reorder = reorder;
    i.duplicate = dup;
    i.burst_enter = burst;
    return i;
}

class KcpLinkTest : public ::testing::TestWithParam<Row>
{
};

TEST_P(KcpLinkTest, DeliversEveryMessageOnceInOrder)
{
    const Row& row = GetParam();
    Pair pair(row.imp, row.imp, row.seed);
    constexpr uint32_t kCount = 600;
    const Transfer run = transfer(pair, kCount);
    EXPECT_EQ(run.delivered, kCount);
    EXPECT_TRUE(run.in_order) << run.first_fault;
    // Nothing more arrives afterwards (no late duplicate), and every buffer is back.
    for (int i = 0; i < 2000; ++i) {
        pair.step();
    }
    std::array<char, 2048> buf{};
    EXPECT_EQ(ikcp_recv_mbufwithdata(pair.b.kcp.get(), buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(ikcp_waitsnd(pair.a.kcp.get()), 0);
    EXPECT_EQ(ikcp_waitsnd_bytes(pair.a.kcp.get()), 0);
    EXPECT_EQ(ikcp_waitrcv_bytes(pair.b.kcp.get()), 0);
    EXPECT_EQ(pair.a.sndq->used_bytes, 0);
    EXPECT_EQ(pair.b.rcvq->used_bytes, 0);
    if (row.imp.loss == 0 && row.imp.burst_enter == 0 && row.imp.reorder == 0 && row.imp.jitter_ms == 0) {
        EXPECT_EQ(pair.a.kcp->xmit + pair.a.kcp->fast_xmit + pair.a.kcp->early_xmit, 0u);
        for (const auto& [sn, times] : pair.a.data_sends) {
            ASSERT_EQ(times, 1) << "sn " << sn;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, KcpLinkTest,
    ::testing::Values(Row{"clean", imp(0), 1}, Row{"loss5", imp(0.05, 5), 2}, Row{"loss20", imp(0.20, 5), 3},
                      Row{"burst", imp(0, 5, 0, 0, 0.02), 4}, Row{"reorder", imp(0, 10, 0.2), 5},
                      Row{"duplicate", imp(0, 5, 0, 0.2), 6},
                      Row{"mixed", imp(0.05, 10, 0.05, 0.05, 0.01), 7},
                      Row{"loss20_other_seed", imp(0.20, 10, 0.05, 0.05), 8}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Every segment of a command that ep sent, with its send time.
std::vector<std::pair<uint32_t, kcpsim::Seg>> sent_segments(const kcpsim::Endpoint& ep, uint32_t cmd)
{
    std::vector<std::pair<uint32_t, kcpsim::Seg>> out;
    for (size_t i = 0; i < ep.sent.size(); ++i) {
        for (const auto& s : kcpsim::segments(ep.sent[i])) {
            if (s.cmd == cmd) {
                out.emplace_back(ep.sent_at[i], s);
            }
        }
    }
    return out;
}

void run_for(Pair& pair, uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += 5) {
        pair.step();
    }
}

// A PUSH beyond rcv_nxt + rcv_wnd is dropped unacknowledged, so the sender
// keeps it and the stream completes once the gap is filled.
TEST(KcpWindowTest, BeyondWindowPushIsNotAckedAndDeliveryCompletes)
{
    Config small;
    small.rcv_wnd = 4;
    Config sender;
    sender.snd_wnd = 16;
    Pair pair(Impairment{}, Impairment{}, 11, sender, small);
    pair.b.record = true;
    bool dropped_first = false;
    pair.link_ab().drop_if = [&](const char* d, int) {
        if (!dropped_first && ikcp_getcmd(d) == IKCP_CMD_PUSH && ikcp_getsn(d) == 0) {
            dropped_first = true;
            return true;
        }
        return false;
    };
    for (uint32_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(pair.send(pair.a, kcpsim::message(i, 100)));
    }
    run_for(pair, 250); // the receiver's delayed ACKs have gone out, sn 0 not yet resent
    ASSERT_TRUE(dropped_first);
    const auto acks = sent_segments(pair.b, IKCP_CMD_ACK);
    ASSERT_FALSE(acks.empty());
    for (const auto& [at, s] : acks) {
        EXPECT_LT(s.sn, 4u) << "acknowledged sn " << s.sn << " beyond the window at " << at;
    }
    EXPECT_EQ(ikcp_waitsnd(pair.a.kcp.get()), 13); // 1..3 acknowledged, 0 and 4..15 kept
    const Transfer run = transfer(pair, 16, 100, 16);
    EXPECT_EQ(run.delivered, 16u);
    EXPECT_TRUE(run.in_order) << run.first_fault;
}

// A receive queue whose byte budget is spent drops PUSHes unacknowledged; once
// the reader drains it the retransmissions get through.
TEST(KcpWindowTest, ReceiveBudgetExhaustionRecoversWhenTheReaderDrains)
{
    Config tight;
    tight.rcv_wnd = 32;
    tight.rcv_budget = 4 * 1600;
    Pair pair(Impairment{}, Impairment{}, 12, Config{}, tight);
    pair.b.record = true;
    for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(pair.send(pair.a, kcpsim::message(i, 500)));
    }
    run_for(pair, 3000);
    EXPECT_EQ(ikcp_waitrcv(pair.b.kcp.get()), 4);
    EXPECT_EQ(ikcp_waitsnd(pair.a.kcp.get()), 16);
    for (const auto& [at, s] : sent_segments(pair.b, IKCP_CMD_ACK)) {
        EXPECT_LT(s.sn, 4u) << "acknowledged a dropped segment at " << at;
    }
    EXPECT_GT(pair.a.kcp->xmit, 0u); // the sender keeps retrying
    const Transfer run = transfer(pair, 20, 500, 20);
    EXPECT_EQ(run.delivered, 20u);
    EXPECT_TRUE(run.in_order) << run.first_fault;
}

// A zero remote window makes the sender probe after 500 ms, then 1.5 times
// longer each time up to 2 s; the reader draining reopens the window.
TEST(KcpWindowTest, ZeroWindowProbesBackOffAndReopen)
{
    Config sender;
    sender.snd_wnd = 4;
    Config receiver;
    receiver.rcv_wnd = 4;
    Pair pair(Impairment{}, Impairment{}, 13, sender, receiver);
    pair.a.record = true;
    pair.b.record = true;
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(pair.send(pair.a, kcpsim::message(i, 200)));
    }
    run_for(pair, 12000);
    uint32_t zero_at = 0;
    for (const auto& [at, s] : sent_segments(pair.b, IKCP_CMD_ACK)) {
        if (s.wnd == 0) {
            zero_at = at + 25; // when the sender learns it
            break;
        }
    }
    ASSERT_NE(zero_at, 0u);
    const auto wasks = sent_segments(pair.a, IKCP_CMD_WASK);
    ASSERT_GE(wasks.size(), 6u);
    const std::array<uint32_t, 6> waits = {500, 750, 1125, 1687, 2000, 2000};
    uint32_t prev = zero_at;
    for (size_t i = 0; i < waits.size(); ++i) {
        const auto gap = static_cast<int32_t>(wasks[i].first - prev);
        EXPECT_GE(gap, static_cast<int32_t>(waits[i]) - 10) << "probe " << i;
        EXPECT_LE(gap, static_cast<int32_t>(waits[i]) + 15) << "probe " << i;
        prev = wasks[i].first;
    }
    const auto wins = sent_segments(pair.b, IKCP_CMD_WINS);
    EXPECT_GE(wins.size() + 1, wasks.size()); // each probe is answered
    const Transfer run = transfer(pair, 10, 200, 10);
    EXPECT_EQ(run.delivered, 10u);
    EXPECT_TRUE(run.in_order) << run.first_fault;
}

} // namespace
