// The pacing estimator of a KCP block: sample window, averaging, the rate's
// start value and floor, the gain cycle, and the windowed max filter.
#include "p2p/kcp/ikcp.h"
#include "p2p/kcp/kcp_pacing.h"

#include <gtest/gtest.h>

namespace
{

class KcpPacingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kcp = ikcp_create(3, nullptr, nullptr, nullptr);
        ASSERT_NE(kcp, nullptr);
        p = kcp->pacing;
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override { ikcp_release(kcp); }

    // Moves the clock and the cumulative ACK, then takes one estimator step.
    void at(uint32_t now, uint32_t una)
    {
        kcp->current = now;
        kcp->snd_una = una;
        pacing_update(kcp);
    }

    ikcpcb* kcp = nullptr;
    kcp_pacing* p = nullptr;
};

TEST_F(KcpPacingTest, StartsAtRate800AndGain256)
{
    EXPECT_EQ(pacing_rate(kcp), 800u);
    EXPECT_EQ(p->gain, 256u);
    EXPECT_LT(p->phase_index, 8u);
    at(1000, 5); // sample start was 0: this only starts a sample
    EXPECT_EQ(p->sample_start, 1000u);
    EXPECT_EQ(p->delivered_mark, 5u);
    EXPECT_EQ(p->samples, 0u);
}

TEST_F(KcpPacingTest, SampleWindowIsFourToSixteenRtos)
{
    struct Case {
        uint32_t elapsed;
        uint32_t samples;
        bool restarted;
    };
    const Case cases[] = {{800, 0, false}, {801, 1, true}, {3200, 1, true}, {3201, 0, true}};
    for (const Case& c : cases) {
        kcp->rx_rto = 200;
        p->samples = 0;
        p->bw = minmax{};
        at(1000, 0);
        p->sample_start = 1000;
        p->delivered_mark = 0;
        at(1000 + c.elapsed, 100); // far from the best 0: a new best and a new sample
        EXPECT_EQ(p->samples, c.samples) << c.elapsed;
        EXPECT_EQ(p->sample_start == 1000 + c.elapsed, c.restarted) << c.elapsed;
    }
}

TEST_F(KcpPacingTest, CloseSampleIsAveragedAndSettlesTheGain)
{
    kcp->rx_rto = 200;
    at(1000, 0);
    at(2000, 100); // 100 segments in 1000 ms
    const uint32_t best = p->bw.s[0].v;
    EXPECT_EQ(best, (100u << 24) / 1000);
    p->gain = 320;
    p->phase_start = 2900; // no phase change in the next step
    at(3000, 205);         // 105 segments in the next 1000 ms: within an eighth
    EXPECT_EQ(p->bw.s[0].v, (best + (105u << 24) / 1000) / 2);
    EXPECT_EQ(p->gain, 256u);
    EXPECT_EQ(p->sample_start, 2000u); // the sample runs on
}

TEST_F(KcpPacingTest, RateWaitsForFiveSamplesAndHasAFloor)
{
    kcp->rx_rto = 200;
    at(1000, 0);
    uint32_t una = 0;
    for (uint32_t i = 1; i <= 5; ++i) {
        una += 1; // one segment per 1000 ms: a rate far below the floor
        p->sample_start = 1000 * i;
        p->delivered_mark = una - 1;
        at(1000 * i + 1000, una);
        EXPECT_EQ(pacing_rate(kcp), i < 5 ? 800u : 100u) << i;
    }
}

TEST_F(KcpPacingTest, GainCyclesEveryTwoRtos)
{
    kcp->rx_rto = 200;
    at(1000, 0);
    const uint32_t index = p->phase_index;
    at(1000 + 400, 0); // phase start is 0: a change
    EXPECT_EQ(p->phase_index, (index + 1) % 8);
    EXPECT_EQ(p->gain, pacing_gain[p->phase_index]);
    at(1400 + 400, 0); // exactly 2 x rto: no change
    EXPECT_EQ(p->phase_index, (index + 1) % 8);
}

// The step alone, without a KCP block: its report is what the block logs.
TEST(KcpPacingStepTest, ReportsWhatBecameOfTheSample)
{
    struct Case {
        uint32_t elapsed;
        uint32_t delivered;
        kcp_pacing_sample_e sample;
    };
    const Case cases[] = {
        {1000, 0, KCP_PACING_SAMPLE_NOT_STARTED},
        {800, 10, KCP_PACING_SAMPLE_NONE}, // not yet 4 RTOs
        {801, 10, KCP_PACING_SAMPLE_TAKEN},
        {3201, 10, KCP_PACING_SAMPLE_DROPPED},
    };
    const uint32_t rto = 200;
    for (const Case& c : cases) {
        kcp_pacing p{};
        pacing_start(&p, 1000, 50, 0);
        kcp_pacing_report r{};
        pacing_step(&p, 1000 + c.elapsed, 50 + c.delivered, rto, &r);
        EXPECT_EQ(r.sample, c.sample) << c.elapsed;
        if (c.sample == KCP_PACING_SAMPLE_TAKEN || c.sample == KCP_PACING_SAMPLE_DROPPED) {
            EXPECT_EQ(r.delivered, static_cast<int32_t>(c.delivered));
            EXPECT_EQ(r.elapsed, static_cast<int32_t>(c.elapsed));
            EXPECT_EQ(r.bw, (c.delivered << 24) / c.elapsed);
        }
        EXPECT_FALSE(r.rate_set); // no rate before five samples
    }
}

TEST(KcpPacingStepTest, ReportsARateSetAtGainOne)
{
    kcp_pacing p{};
    pacing_start(&p, 1000, 0, 2); // phase 2: gain 1
    p.phase_start = 1000;
    p.samples = 5;
    kcp_pacing_report r{};
    pacing_step(&p, 1100, 0, 200, &r); // within the phase, no sample due
    EXPECT_TRUE(r.rate_set);
    EXPECT_EQ(p.rate, static_cast<uint32_t>(KCP_PACING_RATE_MIN)); // an empty filter: the floor
    p.gain = 320;
    pacing_step(&p, 1200, 0, 200, &r);
    EXPECT_FALSE(r.rate_set); // a rate at a probing gain is not reported
}

TEST(KcpMinmaxTest, WindowedMaxForgetsAnOldBest)
{
    minmax m{};
    minmax_reset(&m, 0, 0);
    const uint32_t win = 48 * 200;
    EXPECT_EQ(minmax_running_max(&m, win, 0, 100), 100u);
    EXPECT_EQ(minmax_running_max(&m, win, 3000, 60), 100u);
    EXPECT_EQ(minmax_running_max(&m, win, 6000, 40), 100u);
    EXPECT_EQ(minmax_running_max(&m, win, win + 1, 30), 60u); // best aged out, second takes over
    EXPECT_EQ(minmax_running_max(&m, win, 3 * win, 20), 20u); // everything aged out
    EXPECT_EQ(minmax_running_min(&m, win, 3 * win + 1, 10), 10u);
    EXPECT_EQ(minmax_running_min(&m, win, 3 * win + 2, 15), 10u);
}

} // namespace
