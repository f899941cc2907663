/*
 * Sets the board's clock to local time from the cloud and sends that time to the intercom
 * controller as a frame. The time source is a pair of function pointers, set under a mutex and
 * copied out before each use. This lets one thread replace or clear the source while another
 * sends. SendServerTime runs only with the cloud link up and both functions present, then computes
 * local seconds, sets the clock, splits the seconds into calendar fields and hands them to
 * ServerTimeValues and SendTalkFrame.
 */
#include "app/serial/server_time.h"

#include "app/controller/cloud_status.h"
#include "app/serial/serial_link.h"
#include "base/log/log.h"
#include "base/time/uni_calendar.h"
#include "platform/sys_clock.h"

#include <mutex>

namespace
{

// One hour, in seconds, added while summer time is in force.
constexpr INT_T kSummerTimeShift = 3600;

struct ServerTime {
    std::mutex lock;
    SERVER_TIME_SOURCE_S source{};
};
ServerTime s_time;

// Returns a copy so the source's functions are called without holding the lock.
SERVER_TIME_SOURCE_S current_source()
{
    std::lock_guard<std::mutex> guard(s_time.lock);
    return s_time.source;
}

} // namespace

OPERATE_RET SetBoardClock(INT64_T local)
{
    const int rc = plat_set_clock_seconds(local);
    // -2 from the platform means a time past the clock's range; any other nonzero is a plain
    // failure.
    if (rc == -2) {
        PR_ERR("clock not set: %lld lies past this board's time range (2038-01-19)",
               static_cast<long long>(local));
    } else if (rc != 0) {
        PR_ERR("clock not set to %lld", static_cast<long long>(local));
    }
    return rc == 0 ? OPRT_OK : OPRT_COM_ERROR;
}

VOID_T SetServerTimeSource(const SERVER_TIME_SOURCE_S* source)
{
    std::lock_guard<std::mutex> guard(s_time.lock);
    s_time.source = source != nullptr ? *source : SERVER_TIME_SOURCE_S{};
}

OPERATE_RET SendServerTime(VOID_T)
{
    if (GetMqttStatus() == 0) {
        return OPRT_COM_ERROR;
    }
    const SERVER_TIME_SOURCE_S src = current_source();
    if (src.get_service_time == nullptr || src.check_in_dls == nullptr) {
        PR_ERR("no time source for the time frame");
        return OPRT_COM_ERROR;
    }
    TIME_T utc = 0;
    INT_T zone = 0;
    if (src.get_service_time(&utc, &zone) != OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    BOOL_T in_dls = FALSE;
    if (src.check_in_dls(utc, &in_dls) != OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    // The board's clock holds local time. The frame is built from that time
    // itself: read back through a 32-bit time_t it would say 1901 after 2038.
    const int64_t local = static_cast<int64_t>(utc) + zone + (in_dls ? kSummerTimeShift : 0);
    // The frame still goes out when the clock could not be set; SetBoardClock has logged why.
    SetBoardClock(local);
    plat_tzset();

    // For example, utc 1700000000, zone 3600 and summer time give 1700007200, which is in range.
    if (local < 0 || local > static_cast<int64_t>(UINT32_MAX)) {
        PR_ERR("time frame not sent: local time %lld out of range", static_cast<long long>(local));
        return OPRT_COM_ERROR;
    }
    const TIME_T local_s = static_cast<TIME_T>(local);
    POSIX_TM_S cal{};
    // The local seconds go through gmtime, so no zone is applied a second time.
    uni_gmtime_r(&local_s, &cal);
    struct tm tm {
    };
    tm.tm_year = cal.tm_year;
    tm.tm_mon = cal.tm_mon;
    tm.tm_mday = cal.tm_mday;
    tm.tm_hour = cal.tm_hour;
    tm.tm_min = cal.tm_min;
    tm.tm_sec = cal.tm_sec;
    BYTE_T values[SERIAL_FRAME_VALUES];
    ServerTimeValues(tm, values);
    return SendTalkFrame(values);
}
