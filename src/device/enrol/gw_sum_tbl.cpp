/*
 * Turns a JSON array of [start, end] POSIX-second pairs into a fixed zone table and passes it to
 * the time service.
 */
#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_time.h"
#include "device/enrol/gw_reset.h"
#include "device_core/dc_errno.h"

#include <cJSON.h>

namespace
{

// A POSIX second as the cloud writes it: a whole number from 0 to 2^32 - 1.
// Anything else cannot be converted to the table's unsigned field.
bool to_posix_second(const cJSON* item, UINT_T* out)
{
    return json_int_as<UINT_T>(item, 0, UINT32_MAX, out) != FALSE;
}

} // namespace

OPERATE_RET gw_load_sum_time_zone_tbl(const CHAR_T* tbl)
{
    if (tbl == nullptr) {
        return OPRT_INVALID_PARM;
    }
    cJSON* root = cJSON_Parse(tbl);
    if (root == nullptr || !cJSON_IsArray(root)) {
        PR_ERR("cJSON_Parse err:%s", log_esc(tbl).s);
        cJSON_Delete(root);
        return OPRT_DB_JSON_PARSE;
    }
    const int count = cJSON_GetArraySize(root);
    if (count > SUM_ZONE_TAB_LMT) {
        PR_ERR("count:%d", count);
        cJSON_Delete(root);
        return OPRT_INVALID_PARM;
    }
    // An empty array is refused like an oversized one, and the time service's table is left as it
    // was.
    if (count == 0) {
        cJSON_Delete(root);
        return OPRT_INVALID_PARM;
    }
    SUM_ZONE_S zones[SUM_ZONE_TAB_LMT] = {};
    for (int i = 0; i < count; ++i) {
        const cJSON* entry = cJSON_GetArrayItem(root, i);
        if (!cJSON_IsArray(entry) || cJSON_GetArraySize(entry) != 2) {
            // A malformed entry keeps its index as a zero range and is still counted. For example,
            // [[1,2],"x"] passes two zones, the second {0,0}.
            continue;
        }
        UINT_T start = 0;
        UINT_T end = 0;
        // Both bounds must convert, otherwise the pair stays zero. The order of start and end is
        // not checked.
        if (to_posix_second(cJSON_GetArrayItem(entry, 0), &start) &&
            to_posix_second(cJSON_GetArrayItem(entry, 1), &end)) {
            zones[i].posix_min = start;
            zones[i].posix_max = end;
        }
    }
    cJSON_Delete(root);
    uni_set_sum_zone_tbl(zones, static_cast<UINT_T>(count));
    return OPRT_OK;
}
