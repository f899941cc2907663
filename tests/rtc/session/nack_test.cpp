// NACK answers on a fake clock: the resend budget, the minimum gap and its
// bounds, and the counters of the statistics report.
#include "rtc/session/rtc_nack.h"

#include <gtest/gtest.h>

namespace
{

ravu_p2p_rtc_rtp_packet fresh_packet()
{
    ravu_p2p_rtc_rtp_packet p{};
    p.nack_budget = RAVU_P2P_RTC_PACKET_NACK_BUDGET;
    return p;
}

TEST(Nack, OnePacketThroughGapAndBudget)
{
    ravu_p2p_rtc_rtp_packet pkt = fresh_packet();
    ravu_rtc_nack_stats_t st{};
    uint64_t sent = 1000;
    struct Step {
        uint64_t at;
        int want;
        uint32_t budget;
        uint32_t gap;
    } steps[] = {
        {1100, RAVU_RTC_NACK_RESEND, 2, 80},         // 100 ms after the send: gap 80
        {1150, RAVU_RTC_NACK_TIME_LIMITED, 2, 80},   // 50 ms after the resend
        {1180, RAVU_RTC_NACK_RESEND, 1, 80},         // exactly the gap
        {1300, RAVU_RTC_NACK_RESEND, 0, 80},         // third resend
        {1500, RAVU_RTC_NACK_BUDGET_LIMITED, 0, 80}, // the fourth accepted one
    };
    for (const Step& s : steps) {
        const int got = ravu_rtc_nack_decide(&pkt, sent, s.at, &st);
        EXPECT_EQ(got, s.want) << s.at;
        EXPECT_EQ(pkt.nack_budget, s.budget) << s.at;
        EXPECT_EQ(pkt.resend_gap_ms, s.gap) << s.at;
        if (got == RAVU_RTC_NACK_RESEND) {
            sent = s.at;
        }
    }
    EXPECT_EQ(st.lost, 1u);
    EXPECT_EQ(st.success, 3u);
    EXPECT_EQ(st.time_limited, 1u);
    EXPECT_EQ(st.budget_limited, 1u);
    EXPECT_EQ(st.rtt_total_ms, 100u);
    EXPECT_EQ(ravu_rtc_nack_rtt_ms(&st), 100u);
}

TEST(Nack, FirstGapIsClampedAndRttIsTheMeanOfFirstNacks)
{
    struct Row {
        uint64_t delay;
        uint32_t gap;
    } rows[] = {{0, 50}, {40, 50}, {62, 50}, {100, 80}, {375, 300}, {1000, 300}};
    ravu_rtc_nack_stats_t st{};
    uint64_t total = 0;
    for (const Row& r : rows) {
        ravu_p2p_rtc_rtp_packet pkt = fresh_packet();
        EXPECT_EQ(ravu_rtc_nack_decide(&pkt, 5000, 5000 + r.delay, &st), RAVU_RTC_NACK_RESEND) << r.delay;
        EXPECT_EQ(pkt.resend_gap_ms, r.gap) << r.delay;
        total += r.delay;
    }
    EXPECT_EQ(st.lost, 6u);
    EXPECT_EQ(st.rtt_total_ms, total);
    EXPECT_EQ(ravu_rtc_nack_rtt_ms(&st), total / 6);
    const ravu_rtc_nack_stats_t none{};
    EXPECT_EQ(ravu_rtc_nack_rtt_ms(&none), 0u);
}

} // namespace
