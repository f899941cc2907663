// Delivery-rate estimator of a KCP block: samples how fast the peer's
// cumulative acknowledgement advances, keeps the best rate of a window in a
// three-sample windowed max filter, cycles a gain through eight phases and
// turns both into a pacing rate (segments per second, scaled by the gain).
#pragma once

#include "p2p/kcp/minmax.h"

#include <cstdint>

struct IKCPCB;

enum : uint32_t {
    KCP_PACING_RATE_INIT = 800,
    KCP_PACING_RATE_MIN = 100,
    KCP_PACING_GAIN_UNIT = 256,
    KCP_PACING_PHASES = 8,
};

struct kcp_pacing {
    minmax bw;
    uint32_t phase_start;
    uint32_t phase_index;
    uint32_t delivered_mark; // snd_una when the running sample began
    uint32_t sample_start;   // 0: no sample running
    uint32_t gain;           // 1/256 units
    uint32_t rate;
    uint32_t samples;
};

extern const uint32_t pacing_gain[KCP_PACING_PHASES];

// Entry points on a KCP block (ikcp_pacing.cpp): the block's clock, cumulative
// acknowledgement and RTO go into the step below, and what it did into the
// block's log. pacing_init: 0, or -1 when the state cannot be allocated.
int pacing_init(IKCPCB* kcp);
void pacing_fini(IKCPCB* kcp);
void pacing_update(IKCPCB* kcp);
uint32_t pacing_rate(const IKCPCB* kcp);

// What one step did with the running sample, for a caller that watches it.
enum kcp_pacing_sample_e : uint8_t {
    KCP_PACING_SAMPLE_NONE = 0,    // still running, or just started
    KCP_PACING_SAMPLE_NOT_STARTED, // nothing acknowledged since it began
    KCP_PACING_SAMPLE_DROPPED,     // older than 16 RTOs: started again
    KCP_PACING_SAMPLE_TAKEN,       // 4 to 16 RTOs old: went into the filter
};

struct kcp_pacing_report {
    kcp_pacing_sample_e sample;
    int32_t delivered; // segments acknowledged during the sample
    int32_t elapsed;   // ms the sample ran
    uint32_t bw;       // its rate, segments per ms << 24
    bool rate_set;     // a new rate was set at gain 1
};

// Starts the estimator at time now with snd_una acknowledged, in gain phase
// `phase` (taken modulo the phase count).
void pacing_start(kcp_pacing* p, uint32_t now, uint32_t snd_una, uint32_t phase);
// One step at time now, with the cumulative acknowledgement snd_una and the
// block's RTO (ms).
void pacing_step(kcp_pacing* p, uint32_t now, uint32_t snd_una, uint32_t rto, kcp_pacing_report* report);
