// Interim time service on the tick; replaced by the full service.
#include "base/uni_time.h"

#include "platform/mono_clock.h"

#include <ctime>

TIME_T uni_time_get_posix(VOID_T) { return plat_tick_ms() / 1000; }
SYS_TICK_T uni_time_get_posix_ms(VOID_T) { return plat_tick_ms(); }
POSIX_TM_S* uni_gmtime_r(const TIME_T* tp, POSIX_TM_S* out)
{
    time_t t = *tp;
    struct tm tm {};
    gmtime_r(&t, &tm);
    *out = {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year, tm.tm_wday};
    return out;
}
OPERATE_RET uni_local_time_get_custom(TIME_T in_time, POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return -2;
    }
    TIME_T t = in_time == 0 ? uni_time_get_posix() : in_time;
    uni_gmtime_r(&t, tm);
    return 0;
}
OPERATE_RET uni_local_time_get(POSIX_TM_S* tm) { return uni_local_time_get_custom(0, tm); }
