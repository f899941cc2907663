// NACK answers on a fake clock: the resend budget, the minimum gap and its
// bounds, and the counters of the statistics report.
#include "rtc/session/rtc_nack.h"
#include "rtc/session/rtc_nack_answer.h"
#include "rtc/session/srtp_test_context.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace
{

ravu_p2p_rtc_rtp_packet fresh_packet()
{
    // Each packet starts with the full resend budget and no gap yet.
    ravu_p2p_rtc_rtp_packet p{};
    p.nack_budget = RAVU_P2P_RTC_PACKET_NACK_BUDGET;
    return p;
}

// One packet sent at 1000. The first NACK at 1100 (delay 100) resends and sets the gap to 80. At
// 1150 only 50 ms have passed since that resend, so it is time-limited and the budget is
// untouched. At 1180 exactly 80 have passed, which is enough. After three resends the budget of 3
// is used up, so 1500 is budget-limited.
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
            // The send time moves only on a resend, so the gap is measured from the last resend.
            sent = s.at;
        }
    }
    // lost counts only the first NACK of the packet, and the RTT total takes only that first
    // delay, 100.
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
    // Mean of the first-NACK delays: (0+40+62+100+375+1000)/6 = 1577/6, which is 262 in integer
    // division.
    EXPECT_EQ(ravu_rtc_nack_rtt_ms(&st), total / 6);
    const ravu_rtc_nack_stats_t none{};
    // With no losses the mean is 0.
    EXPECT_EQ(ravu_rtc_nack_rtt_ms(&none), 0u);
}

// Through the ARQ index: the media SSRC filter, unknown numbers and resends
// of the stored bytes, with the counters the report reads.
TEST(Nack, AnswerFromTheArqIndex)
{
    ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    std::array<uint8_t, 30> key{};
    srtp_t out = ravu_test::make_srtp_context(key.data(), ssrc_any_outbound);
    ASSERT_NE(out, nullptr);
    ravu_p2p_rtc_frame_list* list = ravu_p2p_rtc_frame_list_create(4, 16, 1, 1500);
    ASSERT_NE(list, nullptr);

    ravu_rtc_sender_t sender{};
    ravu_rtc_sender_init(&sender, {0, 1}, {102, 2}, {103, 3}, false, out);
    std::vector<std::vector<uint8_t>> sent;
    // Records each outgoing packet so resends can be compared byte for byte with the originals.
    sender.send = [](void* u, const uint8_t* b, size_t n) {
        static_cast<std::vector<std::vector<uint8_t>>*>(u)->emplace_back(b, b + n);
        return static_cast<int>(n);
    };
    sender.user = &sent;

    alignas(8) std::array<std::array<uint8_t, 1504>, 3> blocks{}; // 8-byte steps keep each record aligned
    std::vector<uint16_t> seqs;
    for (auto& b : blocks) {
        auto* pkt = reinterpret_cast<ravu_p2p_rtc_rtp_packet*>(b.data());
        pkt->capacity = 1500;
        pkt->payload_len = 1000;
        pkt->nack_budget = RAVU_P2P_RTC_PACKET_NACK_BUDGET;
        // Each packet is stamped as sent at 10000, so a NACK at 10100 has a delay of 100 ms.
        ASSERT_EQ(ravu_rtc_send_video(&sender, pkt, 9000), 0);
        ravu_rtc_packet_stamp_send(pkt, 10000);
        // Stored in the ARQ index under its sequence number, which is how the NACK answer finds
        // it.
        ravu_p2p_rtc_frame_list_arq_set_packet(list, static_cast<uint32_t>(pkt->seq), pkt);
        seqs.push_back(static_cast<uint16_t>(pkt->seq));
    }
    ravu_rtc_nack_ctx_t ctx{};
    ctx.video = list;
    ctx.sender = &sender;
    ctx.local_video_ssrc = 2;

    // SSRC 99 is not the local video SSRC 2, so nothing is resent and no counter moves.
    EXPECT_EQ(ravu_rtc_nack_answer(&ctx, 99, seqs.data(), 3, 10100), 0);
    EXPECT_EQ(ctx.stats.lost + ctx.stats.not_found, 0u);

    // The first and last numbers are known; seqs[2] + 5 was never sent. So two resends, one
    // not-found, and the resends must equal the stored bytes of packets 0 and 2.
    const uint16_t asked[] = {seqs[0], static_cast<uint16_t>(seqs[2] + 5), seqs[2]};
    EXPECT_EQ(ravu_rtc_nack_answer(&ctx, 2, asked, 3, 10100), 2);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3], sent[0]);
    EXPECT_EQ(sent[4], sent[2]);
    // seqs[0] again, 50 ms after its resend at 10100, which is inside the 80 ms gap: time-limited,
    // nothing sent.
    EXPECT_EQ(ravu_rtc_nack_answer(&ctx, 2, asked, 1, 10150), 0);
    // Two first NACKs, each 100 ms after the send, give lost 2, an RTT total of 200 and a mean of
    // 100.
    EXPECT_EQ(ctx.stats.lost, 2u);
    EXPECT_EQ(ctx.stats.success, 2u);
    EXPECT_EQ(ctx.stats.not_found, 1u);
    EXPECT_EQ(ctx.stats.time_limited, 1u);
    EXPECT_EQ(ravu_rtc_nack_rtt_ms(&ctx.stats), 100u);

    ravu_p2p_rtc_frame_list_destroy(list);
    srtp_dealloc(out);
    srtp_shutdown();
}

} // namespace
