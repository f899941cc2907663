// The cloud's data-point schema: a concatenation of JSON objects, one per data
// point, split at the top-level braces and read into DP_CNTL_S records.
#pragma once

#include "device_core/dc_errno.h"
#include "device_core/dp_desc.h"

typedef struct {
    UINT_T start; // offset of the object's "{"
    UINT_T len;   // through its "}"
} DP_SCHEMA_OBJ_S;

// Finds the top-level objects (braces inside JSON strings do not count).
// -929 for no object, more than `max` objects, or unbalanced braces; *cnt the
// number found. objs may hold `max` records.
OPERATE_RET dp_schema_split(const CHAR_T* schema, DP_SCHEMA_OBJ_S* objs, UINT_T max, UINT_T* cnt);
// Reads one object of at most 1023 characters into *dp (zeroed first; report
// limits preset); *passive is set when it has "passive". On failure nothing
// stays allocated. Codes: -802 unreadable or too long, -803 a required member
// missing or out of range, -920 an unknown property type, -3 no memory.
OPERATE_RET dp_schema_parse_obj(const CHAR_T* obj, UINT_T len, DP_CNTL_S* dp, BOOL_T* passive);
// Frees the string buffer and enum names of a parsed data point.
VOID_T dp_schema_free(DP_CNTL_S* dp);
