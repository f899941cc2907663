// The one way a JSON number from outside becomes an integer: it must be a
// whole number within the caller's range, else it is refused before any
// conversion (a double outside the target type is undefined behaviour). A
// refusal is the caller's to log; it prints the number as a double ("%g" of
// valuedouble), never converted.
#pragma once

#include "base/types.h"

#include <cjson/cJSON.h>

// TRUE and *out set when item is a JSON number that is a whole number in
// [lo, hi]; FALSE otherwise (not a number, a fraction, infinite, out of
// range), *out untouched.
BOOL_T json_int_get(const cJSON* item, INT64_T lo, INT64_T hi, INT64_T* out);

// The same into a narrower integer type.
template <typename T> BOOL_T json_int_as(const cJSON* item, T lo, T hi, T* out)
{
    INT64_T v = 0;
    if (!json_int_get(item, static_cast<INT64_T>(lo), static_cast<INT64_T>(hi), &v)) {
        return FALSE;
    }
    *out = static_cast<T>(v);
    return TRUE;
}
