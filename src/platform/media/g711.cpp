// G.711 expansion as the standard defines it: segment (exponent) and step
// (mantissa), the reconstruction point in the middle of the step.
#include "platform/media/g711.h"

int16_t g711_alaw_to_linear(uint8_t a)
{
    a ^= 0x55; // even bits are inverted on the line
    const int seg = (a & 0x70) >> 4;
    int t = (a & 0x0F) << 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        if (seg > 1) {
            t <<= seg - 1;
        }
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

int16_t g711_ulaw_to_linear(uint8_t u)
{
    u = static_cast<uint8_t>(~u);
    const int bias = 0x84;
    int t = ((u & 0x0F) << 3) + bias;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (bias - t) : (t - bias));
}
