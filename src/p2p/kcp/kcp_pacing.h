// Delivery-rate estimator of a KCP block: samples how fast the peer's
// cumulative acknowledgement advances, keeps the best rate of a window in a
// three-sample windowed max filter, cycles a gain through eight phases and
// turns both into a pacing rate (segments per second, scaled by the gain).
#pragma once

#include <cstdint>

struct IKCPCB;

struct minmax_sample {
    uint32_t t; // ms
    uint32_t v;
};

// Best, second best and third best sample of the window.
struct minmax {
    minmax_sample s[3];
};

uint32_t minmax_reset(minmax* m, uint32_t t, uint32_t meas);
uint32_t minmax_running_max(minmax* m, uint32_t win, uint32_t t, uint32_t meas);
uint32_t minmax_running_min(minmax* m, uint32_t win, uint32_t t, uint32_t meas);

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

// 0, or -1 when the state cannot be allocated.
int pacing_init(IKCPCB* kcp);
void pacing_fini(IKCPCB* kcp);
void pacing_update(IKCPCB* kcp);
uint32_t pacing_rate(const IKCPCB* kcp);
