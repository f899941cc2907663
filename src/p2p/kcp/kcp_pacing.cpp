#include "p2p/kcp/kcp_pacing.h"
#include "platform/secure_random.h"

#include "p2p/kcp/ikcp_internal.h"
#include "p2p/pool/pool_alloc.h"

#include <cstdlib>

const uint32_t pacing_gain[KCP_PACING_PHASES] = {320, 192, 256, 256, 256, 256, 256, 256};

namespace
{

constexpr uint32_t kBwShift = 24;    // fixed point of rate samples: segments per ms << 24
constexpr uint64_t kPerSecond = 990; // ms to s, less 1 % head room

using ikcp_detail::log;
using ikcp_detail::timediff;

void restart_sample(kcp_pacing* p, const ikcpcb* kcp)
{
    p->sample_start = kcp->current;
    p->delivered_mark = kcp->snd_una;
}

uint32_t sample_bw(int32_t delivered, int32_t elapsed)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(delivered) << kBwShift) /
                                 static_cast<uint64_t>(elapsed));
}

// A sample taken over 4..16 RTOs: a clearly different rate starts a new sample;
// one within an eighth of the best is averaged in and settles the gain at 1.
void take_sample(ikcpcb* kcp, kcp_pacing* p, int32_t delivered, int32_t elapsed, uint32_t window)
{
    const uint32_t bw = sample_bw(delivered, elapsed);
    log(kcp, IKCP_LOG_PACING, "kcp pacing cal delivered = %d delta = %d bw = %d", delivered, elapsed,
        static_cast<int>(bw));
    p->samples++;
    const uint32_t best = p->bw.s[0].v;
    const uint32_t diff = bw > best ? bw - best : best - bw;
    const bool far = diff * 256u > best * 32u && ((uint64_t{diff} * kPerSecond) >> kBwShift) > 10;
    if (far) {
        minmax_running_max(&p->bw, window, kcp->current, bw);
        restart_sample(p, kcp);
    } else {
        const auto mean = static_cast<uint32_t>((uint64_t{best} + bw) / 2);
        minmax_running_max(&p->bw, window, kcp->current, mean);
        p->gain = KCP_PACING_GAIN_UNIT;
    }
}

} // namespace

int pacing_init(ikcpcb* kcp)
{
    auto* p = static_cast<kcp_pacing*>(ravu_p2p_pool_zmalloc(sizeof(kcp_pacing)));
    if (p == nullptr) {
        return -1;
    }
    minmax_reset(&p->bw, kcp->current, 0);
    p->phase_start = 0;
    uint32_t r = 0;
    plat_random_bytes(&r, sizeof r); // spreads the phase of streams started together
    p->phase_index = r % KCP_PACING_PHASES;
    p->sample_start = kcp->current;
    p->delivered_mark = kcp->snd_una;
    p->gain = KCP_PACING_GAIN_UNIT;
    p->rate = KCP_PACING_RATE_INIT;
    p->samples = 0;
    kcp->pacing = p;
    return 0;
}

void pacing_fini(ikcpcb* kcp)
{
    if (kcp != nullptr && kcp->pacing != nullptr) {
        free(kcp->pacing);
        kcp->pacing = nullptr;
    }
}

void pacing_update(ikcpcb* kcp)
{
    kcp_pacing* p = kcp->pacing;
    if (p == nullptr) {
        return;
    }
    const uint32_t now = kcp->current;
    if (p->sample_start == 0) {
        restart_sample(p, kcp);
        return;
    }
    const auto rto = static_cast<uint32_t>(kcp->rx_rto);
    const int32_t delivered = timediff(kcp->snd_una, p->delivered_mark);
    const int32_t elapsed = timediff(now, p->sample_start);
    if (delivered <= 0) {
        log(kcp, IKCP_LOG_PACING,
            "kcp pacing drop this sample for sampling not start current %d last_stamp %d ",
            static_cast<int>(now), static_cast<int>(p->sample_start));
    } else if (elapsed > static_cast<int64_t>(16) * rto) {
        log(kcp, IKCP_LOG_PACING, "kcp pacing drop this sample and delivered = %d delta = %d bw = %d ",
            delivered, elapsed, static_cast<int>(sample_bw(delivered, elapsed)));
        restart_sample(p, kcp);
    } else if (elapsed > static_cast<int64_t>(4) * rto) {
        take_sample(kcp, p, delivered, elapsed, 48 * rto);
    }
    if (timediff(now, p->phase_start) > static_cast<int64_t>(2) * rto) {
        p->phase_index = (p->phase_index + 1) % KCP_PACING_PHASES;
        p->gain = pacing_gain[p->phase_index];
        p->phase_start = now;
    }
    if (p->samples > 4) {
        const uint64_t scaled = uint64_t{p->bw.s[0].v} * p->gain / KCP_PACING_GAIN_UNIT;
        const auto rate = static_cast<uint32_t>((scaled * kPerSecond) >> kBwShift);
        p->rate = rate < KCP_PACING_RATE_MIN ? KCP_PACING_RATE_MIN : rate;
        if (p->gain == KCP_PACING_GAIN_UNIT) {
            log(kcp, IKCP_LOG_PACING, "set kcp %d rate=%d ", static_cast<int>(kcp->conv),
                static_cast<int>(p->rate));
        }
    }
}

uint32_t pacing_rate(const ikcpcb* kcp)
{
    return kcp != nullptr && kcp->pacing != nullptr ? kcp->pacing->rate : 0;
}
