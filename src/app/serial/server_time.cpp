#include "app/serial/server_time.h"

#include "app/controller/cloud_status.h"
#include "app/serial/serial_link.h"
#include "base/log/log.h"
#include "platform/sys_clock.h"

#include <mutex>

namespace
{

constexpr INT_T kSummerTimeShift = 3600;

struct ServerTime {
    std::mutex lock;
    SERVER_TIME_SOURCE_S source{};
};
ServerTime s_time;

SERVER_TIME_SOURCE_S current_source()
{
    std::lock_guard<std::mutex> guard(s_time.lock);
    return s_time.source;
}

} // namespace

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
    // The board's clock holds local time.
    const int64_t local = static_cast<int64_t>(utc) + zone + (in_dls ? kSummerTimeShift : 0);
    const struct timeval tv {
        static_cast<time_t>(local), 0
    };
    if (plat_settimeofday(&tv) != 0) {
        PR_ERR("clock not set to %lld", static_cast<long long>(local));
    }
    plat_tzset();

    const time_t now = plat_time();
    struct tm tm {
    };
    if (plat_localtime_r(&now, &tm) == nullptr) {
        return OPRT_COM_ERROR;
    }
    BYTE_T values[SERIAL_FRAME_VALUES];
    ServerTimeValues(tm, values);
    return SendTalkFrame(values);
}
