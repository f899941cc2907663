// links: device device_core base platform
// Schedule texts as the device takes them from outside: a page of the
// cloud's "timers", the count answer, and the stored "timer_arr" record. Any
// item either parses whole (and survives the stored round trip unchanged) or
// is refused; nothing reads beyond a text.
#include "device/jobs/alarm_timer.h"

#include <cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

void check_round_trip(const ALARM_TIMER_S& t)
{
    cJSON* stored = alarm_timer_to_stored(t);
    ALARM_TIMER_S back;
    if (stored == nullptr || alarm_timer_from_stored(stored, &back) != OPRT_OK || back.hour != t.hour ||
        back.min != t.min || back.loop != t.loop || back.day != t.day || back.dps_info != t.dps_info ||
        back.timer_id != t.timer_id || t.hour > 23 || t.min > 59) {
        abort();
    }
    cJSON_Delete(stored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* root = cJSON_Parse(text.c_str());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "timers"))
    {
        ALARM_TIMER_S t;
        if (alarm_timer_from_cloud(item, &t) == OPRT_OK) {
            check_round_trip(t);
        }
    }
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "arr"))
    {
        ALARM_TIMER_S t;
        if (alarm_timer_from_stored(item, &t) == OPRT_OK) {
            check_round_trip(t);
        }
    }
    ALARM_TIMER_S t;
    alarm_timer_from_cloud(root, &t);
    cJSON_Delete(root);
    return 0;
}
