// G.711 expansion of one coded byte to a 16-bit linear sample.
#pragma once

#include <cstdint>

int16_t g711_alaw_to_linear(uint8_t a);
int16_t g711_ulaw_to_linear(uint8_t u);
