// The pacing estimator's entry points on a KCP block: the block's clock,
// cumulative acknowledgement and RTO go into the estimator's step, and what
// the step did goes to the block's log.
#include "p2p/kcp/ikcp_internal.h"
#include "p2p/kcp/kcp_pacing.h"
#include "p2p/pool/pool_alloc.h"
#include "platform/secure_random.h"

#include <cstdlib>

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
    kcp_pacing_report r{};
    pacing_step(p, kcp->current, kcp->snd_una, static_cast<uint32_t>(kcp->rx_rto), &r);
}

uint32_t pacing_rate(const ikcpcb* kcp)
{
    return kcp != nullptr && kcp->pacing != nullptr ? kcp->pacing->rate : 0;
}
