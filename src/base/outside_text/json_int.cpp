/*
 * Turns a cJSON number into an INT64_T only after proving it finite, whole and within [-2^63,
 * 2^63), so the cast below is always defined.
 */
#include "base/outside_text/json_int.h"

#include <cmath>

BOOL_T json_int_get(const cJSON* item, INT64_T lo, INT64_T hi, INT64_T* out)
{
    if (!cJSON_IsNumber(item) || out == nullptr) {
        return FALSE;
    }
    const double v = item->valuedouble;
    // 2^63 is the first double above INT64_MAX; NaN fails both comparisons.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(v >= -kLimit && v < kLimit) || std::trunc(v) != v) {
        return FALSE;
    }
    const auto n = static_cast<INT64_T>(v);
    // The bounds are inclusive, so lo > hi refuses every number.
    if (n < lo || n > hi) {
        return FALSE;
    }
    *out = n;
    return TRUE;
}
