// The one check of a member's value against its object data point, shared by
// commands and reports, and the read of the checked value: no number is
// converted before it is known to fit.
#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "device/dp/smart_frame_internal.h"

#include <cstdint>
#include <cstring>

// Dispatches on the data point's property type; check_width matters only for bitmaps. A string
// result points into v, so it is usable only while v lives.
BOOL_T sf_value_read(const DP_CNTL_S* dp, const cJSON* v, BOOL_T check_width, QZ_OBJ_DP_VALUE_U* out)
{
    const INT_T id = dp->dp_desc.dp_id;
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        if (!cJSON_IsBool(v)) {
            PR_ERR("bool check fail %d", id);
            return FALSE;
        }
        out->dp_bool = cJSON_IsTrue(v) ? TRUE : FALSE;
        return TRUE;
    case PROP_VALUE: {
        const DP_PROP_VAL_S& p = dp->prop.prop_value;
        // Example with min 0 and max 100: 100 is read, while 101 or 2.5 fails without writing out.
        if (!json_int_as<INT_T>(v, p.min, p.max, &out->dp_value)) {
            // cJSON's valueint is saturated: printing it converts nothing.
            PR_ERR("value check fail %d %d %d %d", id, cJSON_IsNumber(v) ? v->valueint : 0, p.min, p.max);
            return FALSE;
        }
        return TRUE;
    }
    case PROP_STR:
        // The limit counts bytes, and a text of exactly max_len bytes passes.
        if (!cJSON_IsString(v) || strlen(v->valuestring) > static_cast<size_t>(dp->prop.prop_str.max_len)) {
            PR_ERR("str check fail %d %d", id, dp->prop.prop_str.max_len);
            return FALSE;
        }
        out->dp_str = v->valuestring;
        return TRUE;
    case PROP_ENUM: {
        // A non-string yields -1 without a lookup, so a number is never taken as an enum index.
        const INT_T idx = cJSON_IsString(v) ? sf_enum_index(&dp->prop.prop_enum, v->valuestring) : -1;
        if (idx < 0) {
            PR_ERR("enum check fail %d", id);
            return FALSE;
        }
        out->dp_enum = static_cast<UINT_T>(idx);
        return TRUE;
    }
    case PROP_BITMAP: {
        const UINT_T bits = dp->prop.prop_bitmap.max_len;
        // Example: max_len 4 gives (1<<4)-1 = 15. Widths of 32 or more, or check_width off, allow
        // any 32-bit value and avoid shifting by 32.
        const UINT_T hi = !check_width || bits >= 32 ? UINT32_MAX : (1u << bits) - 1u;
        if (!json_int_as<UINT_T>(v, 0, hi, &out->dp_bitmap)) {
            PR_ERR("bitmap check fail %d %d %u", id, cJSON_IsNumber(v) ? v->valueint : 0, bits);
            return FALSE;
        }
        return TRUE;
    }
    default:
        PR_ERR("dp_cntl->dp_desc.prop_tp %d", dp->dp_desc.prop_tp);
        return FALSE;
    }
}

// Compares against the cached value in the field matching the property type.
BOOL_T sf_value_same(const DP_CNTL_S* dp, const QZ_OBJ_DP_VALUE_U* v)
{
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        return v->dp_bool == (dp->prop.prop_bool.value ? TRUE : FALSE);
    case PROP_VALUE:
        return v->dp_value == dp->prop.prop_value.value;
    case PROP_BITMAP:
        return v->dp_bitmap == dp->prop.prop_bitmap.value;
    case PROP_STR:
        // A cache that holds no string yet never matches.
        return dp->prop.prop_str.value != nullptr && strcmp(dp->prop.prop_str.value, v->dp_str) == 0;
    default:
        // Every type not listed above, enum included, is compared as an enum index.
        return static_cast<INT_T>(v->dp_enum) == dp->prop.prop_enum.value;
    }
}
