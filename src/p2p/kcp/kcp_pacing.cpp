/*
 * Estimates the peer's delivery rate from how far snd_una moves between steps. A running sample
 * begins at a time and a snd_una mark. A step finds it 4 to 16 RTOs old and feeds its rate into a
 * windowed max filter of 48 RTOs, or finds it older and drops it. Every 2 RTOs the gain moves to
 * the next of eight phases. Once more than four samples are in, the rate is the filter's best
 * times the gain, in segments per second.
 */
#include "p2p/kcp/kcp_pacing.h"

#include "p2p/kcp/ikcp_internal.h"

// At a unit of 256 these are 1.25, 0.75 and then six phases of 1.
const uint32_t pacing_gain[KCP_PACING_PHASES] = {320, 192, 256, 256, 256, 256, 256, 256};

namespace
{

constexpr uint32_t kBwShift = 24;    // fixed point of rate samples: segments per ms << 24
constexpr uint64_t kPerSecond = 990; // ms to s, less 1 % head room

void restart_sample(kcp_pacing* p, uint32_t now, uint32_t snd_una)
{
    p->sample_start = now;
    p->delivered_mark = snd_una;
}

// Five segments over one ms give 5 << 24. The caller makes sure elapsed is positive, because a
// sample is taken only past 4 RTOs.
uint32_t sample_bw(int32_t delivered, int32_t elapsed)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(delivered) << kBwShift) /
                                 static_cast<uint64_t>(elapsed));
}

// A sample taken over 4..16 RTOs: a clearly different rate starts a new sample;
// one within an eighth of the best is averaged in and settles the gain at 1.
void take_sample(kcp_pacing* p, uint32_t now, uint32_t snd_una, uint32_t bw, uint32_t window)
{
    p->samples++;
    const uint32_t best = p->bw.s[0].v;
    const uint32_t diff = bw > best ? bw - best : best - bw;
    // Far means more than an eighth of best away and more than 10 segments per second away. With
    // best 4 << 24 a sample of 5 << 24 differs by 1 << 24, or 990 segments per second, so it is
    // far. Its sample restarts; a near one keeps running.
    const bool far = diff * 256u > best * 32u && ((uint64_t{diff} * kPerSecond) >> kBwShift) > 10;
    if (far) {
        minmax_running_max(&p->bw, window, now, bw);
        restart_sample(p, now, snd_una);
    } else {
        const auto mean = static_cast<uint32_t>((uint64_t{best} + bw) / 2);
        minmax_running_max(&p->bw, window, now, mean);
        p->gain = KCP_PACING_GAIN_UNIT;
    }
}

} // namespace

void pacing_start(kcp_pacing* p, uint32_t now, uint32_t snd_una, uint32_t phase)
{
    minmax_reset(&p->bw, now, 0);
    p->phase_start = 0;
    p->phase_index = phase % KCP_PACING_PHASES;
    restart_sample(p, now, snd_una);
    p->gain = KCP_PACING_GAIN_UNIT;
    p->rate = KCP_PACING_RATE_INIT;
    p->samples = 0;
}

void pacing_step(kcp_pacing* p, uint32_t now, uint32_t snd_una, uint32_t rto, kcp_pacing_report* report)
{
    *report = kcp_pacing_report{};
    // A clock of 0 at start leaves sample_start 0, so this first step only starts the sample.
    if (p->sample_start == 0) {
        restart_sample(p, now, snd_una);
        return;
    }
    const int32_t delivered = ikcp_detail::timediff(snd_una, p->delivered_mark);
    const int32_t elapsed = ikcp_detail::timediff(now, p->sample_start);
    report->delivered = delivered;
    report->elapsed = elapsed;
    if (delivered <= 0) {
        report->sample = KCP_PACING_SAMPLE_NOT_STARTED;
    } else if (elapsed > static_cast<int64_t>(16) * rto) {
        report->sample = KCP_PACING_SAMPLE_DROPPED;
        report->bw = sample_bw(delivered, elapsed);
        restart_sample(p, now, snd_una);
    } else if (elapsed > static_cast<int64_t>(4) * rto) {
        report->sample = KCP_PACING_SAMPLE_TAKEN;
        report->bw = sample_bw(delivered, elapsed);
        take_sample(p, now, snd_una, report->bw, 48 * rto);
    }
    // phase_start starts at 0, so the first step at a clock past 2 RTOs already advances the
    // phase.
    if (ikcp_detail::timediff(now, p->phase_start) > static_cast<int64_t>(2) * rto) {
        p->phase_index = (p->phase_index + 1) % KCP_PACING_PHASES;
        p->gain = pacing_gain[p->phase_index];
        p->phase_start = now;
    }
    if (p->samples > 4) {
        const uint64_t scaled = uint64_t{p->bw.s[0].v} * p->gain / KCP_PACING_GAIN_UNIT;
        // A best of 5 << 24 at gain 256 gives 5 × 990 = 4950, and anything below
        // KCP_PACING_RATE_MIN is raised to it.
        const auto rate = static_cast<uint32_t>((scaled * kPerSecond) >> kBwShift);
        p->rate = rate < KCP_PACING_RATE_MIN ? KCP_PACING_RATE_MIN : rate;
        report->rate_set = p->gain == KCP_PACING_GAIN_UNIT;
    }
}
