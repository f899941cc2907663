// The SDK's clock: POSIX time is the last set time plus the monotonic
// milliseconds since, never the kernel's real-time clock. The state is
// statically initialised so that log lines written before uni_time_init read a
// sane time. Nothing here logs while holding the mutex: the log prefix reads
// this clock under the log mutex.
#include "base/time/uni_time.h"

// Error lines only, never under the lock below; the log reads this clock for
// its time stamps, the one pair of base files that use each other.
#include "base/log/log.h"
#include "platform/mono_clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

constexpr uint64_t kTickSpan = uint64_t{1} << 32;
constexpr TIME_T kSumTimeOffset = 3600;
// A set is ignored while the clock lies within this many seconds after it.
constexpr uint64_t kSetTolerance = 5;
constexpr int64_t kMaxZoneOffset = 24 * 3600;
constexpr INT_T kSourceCloud = 1;
constexpr INT_T kSourceCalendar = 2;

struct TimeState {
    std::mutex mutex;
    bool inited = false;
    // The last set time in milliseconds: carrying whole milliseconds across a
    // tick wrap keeps POSIX milliseconds from stepping back at the wrap.
    uint64_t cur_posix_ms = 0;
    uint32_t last_tick = 0;
    uint32_t mono_last_tick = 0;
    uint32_t mono_wraps = 0;
    SUM_ZONE_TBL_S sum{};
    std::atomic<INT_T> zone_seconds{0};
    std::atomic<bool> synced{false};
};

// Constant-initialised (a std::mutex, plain words and atomics), so valid before
// any constructor runs.
TimeState s_time;

// Caller holds the mutex.
uint64_t posix_ms_locked()
{
    const uint32_t tick = plat_tick_ms();
    if (tick < s_time.last_tick) {
        s_time.cur_posix_ms += kTickSpan - s_time.last_tick;
        s_time.last_tick = 0;
    }
    return s_time.cur_posix_ms + (tick - s_time.last_tick);
}

// Caller holds the mutex.
bool in_sum_zone_locked(TIME_T t)
{
    const auto& tbl = s_time.sum;
    return std::any_of(tbl.zone, tbl.zone + tbl.cnt,
                       [t](const SUM_ZONE_S& z) { return t >= z.posix_min && t <= z.posix_max; });
}

bool leap_year(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

} // namespace

OPERATE_RET uni_time_init(VOID_T)
{
    std::lock_guard<std::mutex> lock(s_time.mutex);
    if (s_time.inited) {
        return OPRT_OK;
    }
    s_time.cur_posix_ms = 0;
    s_time.last_tick = plat_tick_ms();
    s_time.sum.cnt = 0;
    s_time.inited = true;
    return OPRT_OK;
}

SYS_TICK_T uni_time_get_posix_ms(VOID_T)
{
    std::lock_guard<std::mutex> lock(s_time.mutex);
    return posix_ms_locked();
}

TIME_T uni_time_get_posix(VOID_T)
{
    return static_cast<TIME_T>(uni_time_get_posix_ms() / 1000);
}

OPERATE_RET uni_time_get(POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const TIME_T t = uni_time_get_posix();
    return uni_gmtime_r(&t, tm) != nullptr ? OPRT_OK : OPRT_COM_ERROR;
}

OPERATE_RET uni_time_set_posix(TIME_T time, INT_T update_source)
{
    if (update_source == kSourceCloud) {
        s_time.synced.store(true, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lock(s_time.mutex);
    const uint64_t now = posix_ms_locked() / 1000;
    if (now >= time && now <= uint64_t{time} + kSetTolerance) {
        return OPRT_OK;
    }
    s_time.cur_posix_ms = uint64_t{time} * 1000;
    s_time.last_tick = plat_tick_ms();
    return OPRT_OK;
}

OPERATE_RET uni_time_set(const POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (tm->tm_sec < 0 || tm->tm_sec > 59 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_hour < 0 ||
        tm->tm_hour > 23 || tm->tm_year < 70 || tm->tm_year > 211 || tm->tm_mon < 0 || tm->tm_mon > 11 ||
        tm->tm_mday < 1) {
        return OPRT_COM_ERROR;
    }
    const int64_t year = int64_t{tm->tm_year} + 1900;
    const int days = kMonthDays[tm->tm_mon] + (tm->tm_mon == 1 && leap_year(year) ? 1 : 0);
    if (tm->tm_mday > days) {
        return OPRT_COM_ERROR;
    }
    // TIME_T ends at 2106-02-07 06:28:15; a later date would wrap to 1970.
    const TIME_T t = uni_mktime(tm);
    POSIX_TM_S back{};
    uni_gmtime_r(&t, &back);
    if (back.tm_year != tm->tm_year) {
        return OPRT_COM_ERROR;
    }
    return uni_time_set_posix(t, kSourceCalendar);
}

OPERATE_RET uni_time_check_time_sync(VOID_T)
{
    return s_time.synced.load(std::memory_order_relaxed) ? OPRT_OK : OPRT_COM_ERROR;
}

OPERATE_RET uni_get_system_time(TIME_S* pSecTime, TIME_MS* pMsTime)
{
    uint32_t last = 0;
    uint32_t tick = 0;
    bool wrapped = false;
    uint64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(s_time.mutex);
        tick = plat_tick_ms();
        last = s_time.mono_last_tick;
        if (tick < last) {
            ++s_time.mono_wraps;
            wrapped = true;
        }
        s_time.mono_last_tick = tick;
        total = uint64_t{s_time.mono_wraps} * kTickSpan + tick;
    }
    if (wrapped) {
        PR_NOTICE("recycle!! last_tick:0x%x curr_tick:0x%x", last, tick);
    }
    if (pSecTime != nullptr) {
        *pSecTime = static_cast<TIME_S>(total / 1000);
    }
    if (pMsTime != nullptr) {
        *pMsTime = static_cast<TIME_MS>(total % 1000);
    }
    return OPRT_OK;
}

OPERATE_RET uni_set_time_zone(const CHAR_T* time_zone)
{
    if (time_zone == nullptr) {
        return OPRT_INVALID_PARM;
    }
    int sign = 1;
    const char* digits = time_zone;
    if (std::strchr(time_zone, '+') != nullptr) {
        digits = time_zone + 1;
    } else if (std::strchr(time_zone, '-') != nullptr) {
        digits = time_zone + 1;
        sign = -1;
    }
    // Field widths keep sscanf clear of integer overflow on long digit runs.
    int hours = 0;
    int minutes = 0;
    const int num = std::sscanf(digits, "%6d:%6d", &hours, &minutes);
    if (num != 2) {
        PR_ERR("sscanf err,num:%d", num);
        return OPRT_INVALID_PARM;
    }
    const int64_t offset = sign * (int64_t{hours} * 60 + minutes) * 60;
    if (offset > kMaxZoneOffset || offset < -kMaxZoneOffset) {
        PR_ERR("time zone out of range:%s", time_zone);
        return OPRT_INVALID_PARM;
    }
    s_time.zone_seconds.store(static_cast<INT_T>(offset), std::memory_order_relaxed);
    return OPRT_OK;
}

OPERATE_RET uni_get_time_zone_seconds(INT_T* time_zone)
{
    if (time_zone == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *time_zone = s_time.zone_seconds.load(std::memory_order_relaxed);
    return OPRT_OK;
}

VOID_T uni_set_sum_zone_tbl(const SUM_ZONE_S* zone, UINT_T cnt)
{
    std::lock_guard<std::mutex> lock(s_time.mutex);
    if (zone == nullptr || cnt == 0) {
        s_time.sum.cnt = 0;
        return;
    }
    const UINT_T n = std::min<UINT_T>(cnt, SUM_ZONE_TAB_LMT);
    std::copy(zone, zone + n, s_time.sum.zone);
    s_time.sum.cnt = static_cast<INT_T>(n);
}

BOOL_T uni_is_in_sum_zone(TIME_T time)
{
    std::lock_guard<std::mutex> lock(s_time.mutex);
    return in_sum_zone_locked(time) ? TRUE : FALSE;
}

OPERATE_RET uni_local_time_get_custom(TIME_T in_time, POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const TIME_T t = in_time == 0 ? uni_time_get_posix() : in_time;
    // Summer time follows t's own range, so past times (playback searches)
    // get the offset they were recorded with.
    TIME_T local = t + static_cast<TIME_T>(s_time.zone_seconds.load(std::memory_order_relaxed));
    if (uni_is_in_sum_zone(t)) {
        local += kSumTimeOffset;
    }
    uni_gmtime_r(&local, tm);
    return OPRT_OK;
}

OPERATE_RET uni_local_time_get(POSIX_TM_S* tm)
{
    return uni_local_time_get_custom(0, tm);
}

TIME_T uni_sum_time_get_posix(VOID_T)
{
    const TIME_T now = uni_time_get_posix();
    return uni_is_in_sum_zone(now) ? now + kSumTimeOffset : now;
}

OPERATE_RET uni_sum_time_get(POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const TIME_T t = uni_sum_time_get_posix();
    uni_gmtime_r(&t, tm);
    return OPRT_OK;
}
