/*
 * Composes data-point values into JSON texts for the engine's report calls, in two passes.
 * check_values verifies every value against the device's data-point table before any text is
 * built. Each value is then rendered by its type and appended to a std::string, which is copied
 * into a Malloc buffer. dp_obj_compose also gathers the nonzero time stamps into a second object.
 * The report wrappers compose, hand the texts to the engine and free them; raw reports pass
 * straight through without composition.
 */
#include "device/iot/dp_compose.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "cloud/api/cloud_api_text.h"
#include "device_core/dev_cntl.h"

#include <cstring>
#include <string>

namespace
{

// A text in a Malloc buffer, as the report calls and their callers expect.
CHAR_T* to_malloc(const std::string& s)
{
    // The copy of size()+1 bytes includes the terminating NUL from c_str(). A failed Malloc yields
    // nullptr, which dp_obj_compose turns into OPRT_MALLOC_FAILED.
    auto* out = static_cast<CHAR_T*>(Malloc(s.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, s.c_str(), s.size() + 1);
    }
    return out;
}

// The checks of the first pass; every value must name a data point of the
// device with its own type before anything is written.
OPERATE_RET check_values(const CHAR_T* dev_id, const QZ_OBJ_DP_S* dp_data, UINT_T cnt)
{
    for (UINT_T i = 0; i < cnt; ++i) {
        const QZ_OBJ_DP_S& v = dp_data[i];
        // The first value that fails any check stops the whole pass, so a bad entry anywhere in
        // the array means nothing is composed.
        const DP_CNTL_S* dp = get_dev_dp_cntl(dev_id, v.dpid);
        if (dp == nullptr) {
            PR_ERR("devid:%s dparr[%d]:%d not find", dev_id != nullptr ? dev_id : "", i, v.dpid);
            return OPRT_DP_NOT_FOUND;
        }
        if (dp->dp_desc.prop_tp != v.type) {
            PR_ERR("dparr[%d] type not match.%d %d", i, dp->dp_desc.prop_tp, v.type);
            return OPRT_DP_TYPE_MISMATCH;
        }
        // This check keeps value_text from ever seeing a type beyond PROP_BITMAP.
        if (v.type > PROP_BITMAP) {
            PR_ERR("dparr[%d] type invalid %d", i, v.type);
            return OPRT_COM_ERROR;
        }
        // The enum index must lie in 0..cnt-1: with cnt 3, values 0, 1 and 2 pass and 3 fails, and
        // an empty list refuses every value. This is what lets value_text index pp_enum with no
        // bound check.
        if (v.type == PROP_ENUM &&
            (dp->prop.prop_enum.cnt <= 0 || v.value.dp_enum >= static_cast<UINT_T>(dp->prop.prop_enum.cnt))) {
            PR_ERR("dparr[%d] enum value not match.%d %d", i, dp->prop.prop_enum.cnt, v.value.dp_enum);
            return OPRT_DP_ENUM_OUT_OF_RANGE;
        }
    }
    return OPRT_OK;
}

// One value as its JSON text; the sizes grow with the text (a std::string),
// so no sum can wrap and no text can overrun.
std::string value_text(const CHAR_T* dev_id, const QZ_OBJ_DP_S& v)
{
    switch (v.type) {
    case PROP_BOOL:
        // Only a stored value of exactly 1 prints as true; every other value prints as false.
        return v.value.dp_bool == 1 ? "true" : "false";
    case PROP_VALUE:
        return std::to_string(v.value.dp_value);
    case PROP_BITMAP:
        // All 32 bits are the bitmap's: printed signed, bit 31 would read as
        // a negative number the report check refuses.
        return std::to_string(v.value.dp_bitmap);
    case PROP_STR:
        return "\"" + cloud_json_esc(v.value.dp_str) + "\"";
    default: {
        const DP_CNTL_S* dp = get_dev_dp_cntl(dev_id, v.dpid);
        // The index was range-checked in the first pass. If the data point is not found, the value
        // falls back to an empty name and prints as "".
        const CHAR_T* name = dp != nullptr ? dp->prop.prop_enum.pp_enum[v.value.dp_enum] : "";
        return "\"" + cloud_json_esc(name) + "\"";
    }
    }
}

} // namespace

OPERATE_RET dp_obj_compose(const CHAR_T* dev_id, const QZ_OBJ_DP_S* dp_data, UINT_T cnt, CHAR_T** values,
                           CHAR_T** times)
{
    if (dp_data == nullptr || cnt == 0 || values == nullptr) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    *values = nullptr;
    if (times != nullptr) {
        *times = nullptr;
    }
    OPERATE_RET op_ret = check_values(dev_id, dp_data, cnt);
    // Each entry is appended with a trailing comma, and the last comma is later overwritten with
    // the closing brace. For example, entries 1:true and 2:5 give {"1":true,"2":5}.
    std::string text = "{";
    std::string stamps = "{";
    if (op_ret == OPRT_OK) {
        for (UINT_T i = 0; i < cnt; ++i) {
            const QZ_OBJ_DP_S& v = dp_data[i];
            text += "\"" + std::to_string(v.dpid) + "\":" + value_text(dev_id, v) + ",";
            // A zero stamp means the value is unstamped; such a value appears only in the values
            // text.
            if (v.time_stamp != 0) {
                stamps += "\"" + std::to_string(v.dpid) + "\":" + std::to_string(v.time_stamp) + ",";
            }
        }
    }
    if (op_ret != OPRT_OK) {
        return op_ret;
    }
    // cnt is at least 1 and every check passed, so text is known to end with a comma that can be
    // replaced.
    text.back() = '}';
    PR_DEBUG("dp compo:%s", text.c_str());
    *values = to_malloc(text);
    if (*values == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // A stamps string of size 1 holds only "{", meaning no value carried a stamp; in that case
    // *times stays NULL.
    if (times != nullptr && stamps.size() > 1) {
        stamps.back() = '}';
        PR_DEBUG("dp time:%s", stamps.c_str());
        *times = to_malloc(stamps);
        if (*times == nullptr) {
            // If the second copy fails, the first is freed so the caller never owns half a result.
            Free(*values);
            *values = nullptr;
            return OPRT_MALLOC_FAILED;
        }
    }
    return OPRT_OK;
}

OPERATE_RET dev_report_dp_json_async(const CHAR_T* dev_id, const QZ_OBJ_DP_S* dp_data, UINT_T cnt,
                                     BOOL_T force_send)
{
    CHAR_T* values = nullptr;
    OPERATE_RET op_ret = dp_obj_compose(dev_id, dp_data, cnt, &values, nullptr);
    if (op_ret != OPRT_OK) {
        PR_ERR("dp composition fail.ret:%d", op_ret);
        return op_ret;
    }
    op_ret = sf_obj_dp_report_async(dev_id, values, force_send);
    if (op_ret != OPRT_OK) {
        PR_ERR("dp report async fail.ret:%d", op_ret);
    }
    Free(values);
    return op_ret;
}

OPERATE_RET dev_report_dp_stat_sync_extend(const CHAR_T* dev_id, const QZ_OBJ_DP_S* dp_data, UINT_T cnt,
                                           UINT_T timeout, BOOL_T enable_auto_retrans)
{
    CHAR_T* values = nullptr;
    CHAR_T* times = nullptr;
    OPERATE_RET op_ret = dp_obj_compose(dev_id, dp_data, cnt, &values, &times);
    if (op_ret != OPRT_OK) {
        PR_ERR("dp composition fail.ret:%d", op_ret);
        return op_ret;
    }
    // times is NULL here when no value carried a stamp.
    op_ret = sf_stat_dp_report_sync(dev_id, values, times, timeout, enable_auto_retrans);
    Free(values);
    Free(times);
    return op_ret;
}

OPERATE_RET dev_report_dp_raw_sync_extend(const CHAR_T* dev_id, BYTE_T dpid, const BYTE_T* data, UINT_T len,
                                          UINT_T timeout, BOOL_T enable_auto_retrans)
{
    // Raw data goes to the engine exactly as given, with no checks against the data-point table.
    return sf_raw_dp_report_sync(dev_id, dpid, data, len, timeout, enable_auto_retrans);
}

OPERATE_RET dev_report_dp_raw_sync_extend_with_time(const CHAR_T* dev_id, BYTE_T dpid, const BYTE_T* data,
                                                    UINT_T len, UINT_T timeout, BOOL_T enable_auto_retrans,
                                                    const CHAR_T* time_str)
{
    return sf_raw_dp_report_sync_with_time(dev_id, dpid, data, len, timeout, enable_auto_retrans, time_str);
}
