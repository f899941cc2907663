// Time fronts over the SDK's clock. Broken-down times carry the full year and
// months 1 to 12, which the application relies on.
#include "media/facade/ravu_ipc_sdk.h"

#include "base/log/log.h"
#include "base/time/uni_time.h"
#include "cloud/api/gw_cloud_calls.h"

namespace
{

// The output is zeroed first, so tm_yday and tm_isdst are always 0. The month is shifted to 1 to
// 12, and 1900 is added to the year, so the year is counted from zero; for example, tm_mon 11
// becomes 12.
VOID_T to_app_tm(const POSIX_TM_S& in, struct tm* out)
{
    *out = {};
    out->tm_sec = in.tm_sec;
    out->tm_min = in.tm_min;
    out->tm_hour = in.tm_hour;
    out->tm_mday = in.tm_mday;
    out->tm_mon = in.tm_mon + 1;
    out->tm_year = in.tm_year + 1900;
    out->tm_wday = in.tm_wday;
}

} // namespace

// Both outputs are filled even when the clock is not synced; the return code is the sync check, so
// a caller can get a time together with an error.
OPERATE_RET ravu_ipc_get_service_time(TIME_T* time_utc, INT_T* time_zone)
{
    if (time_utc == nullptr || time_zone == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    *time_utc = uni_time_get_posix();
    uni_get_time_zone_seconds(time_zone);
    PR_DEBUG("ipc get service time %d %d", static_cast<int>(*time_utc), *time_zone);
    return uni_time_check_time_sync();
}

// Only a sync failure leads to the cloud request; a bad argument or a synced clock returns
// straight away.
OPERATE_RET ravu_ipc_get_service_time_force(TIME_T* time_utc, INT_T* time_zone)
{
    OPERATE_RET op_ret = ravu_ipc_get_service_time(time_utc, time_zone);
    if (op_ret == OPRT_INVALID_PARM || op_ret == OPRT_OK) {
        return op_ret;
    }
    PR_NOTICE("no service time now, force sync");
    // Any answer of the cloud sets the clock.
    cJSON* result = nullptr;
    op_ret = http_gw_get_timer_cnt(0, &result);
    // The answer's content is not used, only its status; cJSON_Delete accepts the null that
    // remains when no answer was parsed.
    cJSON_Delete(result);
    if (op_ret != OPRT_OK) {
        return op_ret;
    }
    // The second read repeats the sync check, so it can still fail even after the cloud call
    // succeeded.
    op_ret = ravu_ipc_get_service_time(time_utc, time_zone);
    PR_NOTICE("got service time %d %d", static_cast<int>(*time_utc), *time_zone);
    return op_ret;
}

OPERATE_RET ravu_ipc_set_service_time(TIME_T new_time_utc)
{
    return uni_time_set_posix(new_time_utc, 3);
}

OPERATE_RET ravu_ipc_get_utc_time(TIME_T* time_utc)
{
    if (time_utc == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    *time_utc = uni_time_get_posix();
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_get_utc_tm(struct tm* utc_tm)
{
    if (utc_tm == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    POSIX_TM_S tm{};
    const OPERATE_RET op_ret = uni_time_get(&tm);
    if (op_ret != OPRT_OK) {
        return op_ret;
    }
    to_app_tm(tm, utc_tm);
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_get_local_time(TIME_T in_time, struct tm* local_tm)
{
    if (local_tm == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    POSIX_TM_S tm{};
    // An in_time of 0 is passed through to the core, which takes it as the current time.
    const OPERATE_RET op_ret = uni_local_time_get_custom(in_time, &tm);
    if (op_ret != OPRT_OK) {
        return op_ret;
    }
    to_app_tm(tm, local_tm);
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_get_tm_with_timezone_dls(struct tm* local_tm)
{
    // Local time of now: the zone, plus the summer hour when now lies in a range.
    return ravu_ipc_get_local_time(0, local_tm);
}

OPERATE_RET ravu_ipc_check_in_dls(TIME_T time_utc, BOOL_T* pIsDls)
{
    if (pIsDls == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    *pIsDls = uni_is_in_sum_zone(time_utc);
    return OPRT_OK;
}
