// Windowed min/max over time: three samples, each the best of its sub-window,
// so the filter forgets an old extreme without storing every sample.
#pragma once

#include <cstdint>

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
