// The pacing estimator's entry points on a KCP block: the block's clock,
// cumulative acknowledgement and RTO go into the estimator's step, and what
// the step did goes to the block's log.
#include "p2p/kcp/ikcp_internal.h"
#include "p2p/kcp/kcp_pacing.h"
#include "p2p/pool/pool_alloc.h"
#include "platform/secure_random.h"

#include <cstdlib>

using ikcp_detail::log;

int pacing_init(ikcpcb* kcp)
{
    auto* p = static_cast<kcp_pacing*>(ravu_p2p_pool_zmalloc(sizeof(kcp_pacing)));
    if (p == nullptr) {
        return -1;
    }
    uint32_t r = 0;
    plat_random_bytes(&r, sizeof r); // spreads the phase of streams started together
    pacing_start(p, kcp->current, kcp->snd_una, r);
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
    const uint32_t since = p->sample_start;
    kcp_pacing_report r{};
    pacing_step(p, kcp->current, kcp->snd_una, static_cast<uint32_t>(kcp->rx_rto), &r);
    switch (r.sample) {
    case KCP_PACING_SAMPLE_NOT_STARTED:
        log(kcp, IKCP_LOG_PACING,
            "kcp pacing drop this sample for sampling not start current %d last_stamp %d ",
            static_cast<int>(kcp->current), static_cast<int>(since));
        break;
    case KCP_PACING_SAMPLE_DROPPED:
        log(kcp, IKCP_LOG_PACING, "kcp pacing drop this sample and delivered = %d delta = %d bw = %d ",
            r.delivered, r.elapsed, static_cast<int>(r.bw));
        break;
    case KCP_PACING_SAMPLE_TAKEN:
        log(kcp, IKCP_LOG_PACING, "kcp pacing cal delivered = %d delta = %d bw = %d", r.delivered, r.elapsed,
            static_cast<int>(r.bw));
        break;
    case KCP_PACING_SAMPLE_NONE:
        break;
    }
    if (r.rate_set) {
        log(kcp, IKCP_LOG_PACING, "set kcp %d rate=%d ", static_cast<int>(kcp->conv),
            static_cast<int>(p->rate));
    }
}

uint32_t pacing_rate(const ikcpcb* kcp)
{
    return kcp != nullptr && kcp->pacing != nullptr ? kcp->pacing->rate : 0;
}
