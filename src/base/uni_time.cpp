// Interim time service on the tick; replaced by the full service.
#include "base/uni_time.h"

#include "platform/mono_clock.h"

#include <ctime>

// Seconds counted from the platform tick rather than a calendar epoch: 61500 ms gives 61, with the
// remainder dropped.
TIME_T uni_time_get_posix(VOID_T)
{
    return plat_tick_ms() / 1000;
}
SYS_TICK_T uni_time_get_posix_ms(VOID_T)
{
    return plat_tick_ms();
}
POSIX_TM_S* uni_gmtime_r(const TIME_T* tp, POSIX_TM_S* out)
{
    time_t t = *tp;
    struct tm tm {
    };
    // gmtime_r gives UTC fields, so months count from 0 and years from 1900 as in struct tm; they
    // are copied unchanged.
    gmtime_r(&t, &tm);
    *out = {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year, tm.tm_wday};
    return out;
}
OPERATE_RET uni_local_time_get_custom(TIME_T in_time, POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return -2;
    }
    // An in_time of 0 stands for now; no zone offset is applied, so local time here equals UTC.
    TIME_T t = in_time == 0 ? uni_time_get_posix() : in_time;
    uni_gmtime_r(&t, tm);
    return 0;
}
OPERATE_RET uni_local_time_get(POSIX_TM_S* tm)
{
    return uni_local_time_get_custom(0, tm);
}

namespace
{
INT_T g_zone = 0;
BOOL_T g_synced = FALSE;
} // namespace

OPERATE_RET uni_time_init(VOID_T)
{
    return 0;
}
OPERATE_RET uni_time_get(POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return -2;
    }
    TIME_T t = uni_time_get_posix();
    uni_gmtime_r(&t, tm);
    return 0;
}
OPERATE_RET uni_time_set_posix(TIME_T, INT_T src)
{
    // Only source 1 marks the clock as synced; the given seconds are dropped, so reads stay on the
    // tick.
    if (src == 1) {
        g_synced = TRUE;
    }
    return 0;
}
OPERATE_RET uni_time_set(const POSIX_TM_S*)
{
    return 0;
}
OPERATE_RET uni_time_check_time_sync(VOID_T)
{
    return g_synced ? 0 : -1;
}
OPERATE_RET uni_get_system_time(TIME_S* s, TIME_MS* ms)
{
    // One tick read is split into whole seconds and the millisecond rest: 61500 gives 61 and 500;
    // either pointer may be null.
    const uint32_t t = plat_tick_ms();
    if (s != nullptr) {
        *s = t / 1000;
    }
    if (ms != nullptr) {
        *ms = t % 1000;
    }
    return 0;
}
OPERATE_RET uni_set_time_zone(const CHAR_T*)
{
    return 0;
}
OPERATE_RET uni_get_time_zone_seconds(INT_T* z)
{
    *z = g_zone;
    return 0;
}
VOID_T uni_set_sum_zone_tbl(const SUM_ZONE_S*, UINT_T) {}
BOOL_T uni_is_in_sum_zone(TIME_T)
{
    return FALSE;
}
OPERATE_RET uni_sum_time_get(POSIX_TM_S* tm)
{
    return uni_time_get(tm);
}
TIME_T uni_sum_time_get_posix(VOID_T)
{
    return uni_time_get_posix();
}
// Only the six date and time fields are read; timegm takes them as UTC and normalises out-of-range
// values, and 0 also serves as the null result.
TIME_T uni_mktime(const POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return 0;
    }
    struct tm t {
    };
    t.tm_sec = tm->tm_sec;
    t.tm_min = tm->tm_min;
    t.tm_hour = tm->tm_hour;
    t.tm_mday = tm->tm_mday;
    t.tm_mon = tm->tm_mon;
    t.tm_year = tm->tm_year;
    return static_cast<TIME_T>(timegm(&t));
}
TIME_T uni_http_date_to_time(const CHAR_T*)
{
    return 0;
}
INT_T month_from_string_short(const CHAR_T*)
{
    return 12;
}
