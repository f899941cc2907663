/*
 * Reads and sets the wall clock. The device build calls the system's gettimeofday, settimeofday
 * and localtime_r. The host build keeps a microsecond offset from the host's clock, so setting the
 * time never touches the host. Host reads add that offset, and plat_clock_reset puts it back to
 * zero.
 */
#include "platform/sys_clock.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace
{

#ifdef RAVU_HOST_BUILD
// Microseconds added to the host's clock since the last set.
std::atomic<int64_t> g_offset_us{0};

int64_t host_now_us()
{
    struct timeval tv {
    };
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}
#endif

} // namespace

int plat_settimeofday(const struct timeval* tv)
{
    if (tv == nullptr || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        return -1;
    }
#ifdef RAVU_HOST_BUILD
    const int64_t wanted = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec;
    // Stores the wanted time minus now. Setting 1000 s while the host reads 400 s stores
    // 600,000,000 us, so later reads give host time plus 600 s.
    g_offset_us.store(wanted - host_now_us(), std::memory_order_relaxed);
    return 0;
#else
    return settimeofday(tv, nullptr) == 0 ? 0 : -1;
#endif
}

int plat_set_clock_seconds(int64_t seconds)
{
    // Negative seconds pass this check and are refused as -1 by plat_settimeofday.
    if (seconds > static_cast<int64_t>(std::numeric_limits<time_t>::max())) {
        return -2;
    }
    const struct timeval tv {
        static_cast<time_t>(seconds), 0
    };
    return plat_settimeofday(&tv);
}

int plat_gettimeofday(struct timeval* tv)
{
    if (tv == nullptr) {
        return -1;
    }
#ifdef RAVU_HOST_BUILD
    const int64_t now = host_now_us() + g_offset_us.load(std::memory_order_relaxed);
    tv->tv_sec = static_cast<time_t>(now / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(now % 1000000);
    return 0;
#else
    return gettimeofday(tv, nullptr) == 0 ? 0 : -1;
#endif
}

time_t plat_time()
{
    struct timeval tv {
    };
    plat_gettimeofday(&tv);
    return tv.tv_sec;
}

void plat_tzset()
{
#ifndef RAVU_HOST_BUILD
    tzset();
#endif
}

struct tm* plat_localtime_r(const time_t* t, struct tm* out)
{
    if (t == nullptr || out == nullptr) {
        return nullptr;
    }
#ifdef RAVU_HOST_BUILD
    // The host build breaks the time down as UTC, so results do not depend on the host's zone.
    return gmtime_r(t, out);
#else
    return localtime_r(t, out);
#endif
}

void plat_clock_reset()
{
#ifdef RAVU_HOST_BUILD
    g_offset_us.store(0, std::memory_order_relaxed);
#endif
}
