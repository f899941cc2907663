/*
 * Converts a schedule between the cloud's page items, the in-memory ALARM_TIMER_S and entries of
 * the stored record. Both readers validate every member into a local copy and write *out only on
 * success, so a refused item leaves the caller's slot unchanged. alarm_timer_to_stored is the
 * inverse of alarm_timer_from_stored: it splits day into y, m and d whatever the loop kind. A
 * weekly mask lands in y with m and d zero, and it is packed back the same way.
 */
#include "device/jobs/alarm_timer.h"

#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/json_text.h"
#include "base/outside_text/log_esc.h"

#include <string_view>

namespace
{

// Reads exactly n decimal digits starting at index at. A string that ends early or holds any
// non-digit fails, and *out is left untouched. For example, "07:30" read at 3 for 2 gives 30.
bool digits(std::string_view s, size_t at, size_t n, UINT_T* out)
{
    UINT_T v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + static_cast<UINT_T>(s[i] - '0');
    }
    *out = v;
    return true;
}

// A JSON number that is a whole value within [lo, hi].
bool whole_number(const cJSON* n, UINT_T lo, UINT_T hi, UINT_T* out)
{
    return json_int_as<UINT_T>(n, lo, hi, out) != FALSE;
}

const cJSON* member(const cJSON* o, const char* name)
{
    return cJSON_GetObjectItemCaseSensitive(o, name);
}

// Checks only the ranges 1-12 and 1-31; the length of each month is not consulted.
bool valid_date(UINT_T month, UINT_T mday)
{
    return month >= 1 && month <= 12 && mday >= 1 && mday <= 31;
}

// The one line of an item refused for what (its member), named by its id.
OPERATE_RET refuse(const cJSON* item, const char* what)
{
    const cJSON* id = member(item, "id");
    PR_ERR("timer item %s invalid, refused: id %s", what,
           log_esc(cJSON_IsString(id) ? id->valuestring : "(none)").s);
    return OPRT_INVALID_PARM;
}

} // namespace

UINT_T alarm_weekday_bit(INT_T wday)
{
    // Sunday (0) gives 0x40 and Saturday (6) gives 0x01, so the bits fill kAlarmMaxMask. Any other
    // wday gives 0, which matches no mask.
    return wday >= 0 && wday <= 6 ? kAlarmSunday >> wday : 0;
}

UINT_T alarm_single_day(UINT_T year, UINT_T month, UINT_T mday)
{
    // Each part is masked to its field. For example, month 3 and day 15 add 0x00030000 and
    // 0x0F000000 to the year.
    return (year & 0xFFFFu) | (month & 0xFFu) << 16 | (mday & 0xFFu) << 24;
}

OPERATE_RET alarm_timer_from_cloud(const cJSON* item, ALARM_TIMER_S* out)
{
    if (!cJSON_IsObject(item) || out == nullptr) {
        PR_ERR("timer item is not an object, refused");
        return OPRT_INVALID_PARM;
    }
    ALARM_TIMER_S t;
    const cJSON* time = member(item, "time");
    UINT_T hour = 0;
    UINT_T min = 0;
    // "HH:MM": hour in characters 1-2, minute in 4-5.
    if (!cJSON_IsString(time) || !digits(time->valuestring, 0, 2, &hour) ||
        !digits(time->valuestring, 3, 2, &min) || hour > 23 || min > 59) {
        return refuse(item, "time");
    }
    UINT_T loops = 0;
    // A nonzero value is a weekday mask and makes a weekly timer. Zero means a single run, and
    // then "date" is required.
    if (!whole_number(member(item, "loops"), 0, kAlarmMaxMask, &loops)) {
        return refuse(item, "loops");
    }
    if (loops != 0) {
        t.loop = ALARM_WEEKLY;
        t.day = loops;
    } else {
        const cJSON* date = member(item, "date");
        UINT_T year = 0;
        UINT_T month = 0;
        UINT_T mday = 0;
        // The date must be exactly eight digits: four for the year, two for the month, two for the
        // day.
        if (!cJSON_IsString(date) || std::string_view(date->valuestring).size() != 8 ||
            !digits(date->valuestring, 0, 4, &year) || !digits(date->valuestring, 4, 2, &month) ||
            !digits(date->valuestring, 6, 2, &mday) || !valid_date(month, mday)) {
            return refuse(item, "date");
        }
        t.loop = ALARM_SINGLE;
        t.day = alarm_single_day(year, month, mday);
    }
    const cJSON* dps = member(item, "dps");
    // A data point named "241\u0000" would be stored and run as "241", as
    // MQTT and the LAN refuse to take it.
    if (!cJSON_IsObject(dps) || json_tree_has_nul_mark(dps)) {
        return refuse(item, "dps");
    }
    // The object is stored as its printed text. Assigning it to the std::string copies it, so the
    // cJSON buffer can be freed at once.
    char* printed = cJSON_PrintUnformatted(dps);
    if (printed == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    t.dps_info = printed;
    cJSON_free(printed);
    const cJSON* id = member(item, "id");
    // The id is optional; without it timer_id stays empty and to_stored omits "id".
    if (cJSON_IsString(id)) {
        t.timer_id = id->valuestring;
    }
    t.hour = static_cast<BYTE_T>(hour);
    t.min = static_cast<BYTE_T>(min);
    t.valid = ALARM_ARMED;
    *out = std::move(t);
    return OPRT_OK;
}

OPERATE_RET alarm_timer_from_stored(const cJSON* entry, ALARM_TIMER_S* out)
{
    UINT_T hour = 0;
    UINT_T min = 0;
    UINT_T loop = 0;
    UINT_T y = 0;
    UINT_T m = 0;
    UINT_T d = 0;
    const cJSON* dps = member(entry, "dps");
    // Unlike a cloud item, a stored entry carries "dps" as text, already printed. loop must be
    // ALARM_SINGLE or ALARM_WEEKLY.
    if (!cJSON_IsObject(entry) || out == nullptr || !whole_number(member(entry, "hour"), 0, 23, &hour) ||
        !whole_number(member(entry, "min"), 0, 59, &min) ||
        !whole_number(member(entry, "loop"), ALARM_SINGLE, ALARM_WEEKLY, &loop) ||
        !whole_number(member(entry, "y"), 0, 0xFFFF, &y) || !whole_number(member(entry, "m"), 0, 0xFF, &m) ||
        !whole_number(member(entry, "d"), 0, 0xFF, &d) || !cJSON_IsString(dps)) {
        PR_ERR("stored timer entry invalid");
        return OPRT_INVALID_PARM;
    }
    ALARM_TIMER_S t;
    // The stored form keeps no state, so every entry read back is armed and has not yet run.
    t.valid = ALARM_ARMED;
    t.hour = static_cast<BYTE_T>(hour);
    t.min = static_cast<BYTE_T>(min);
    t.loop = static_cast<BYTE_T>(loop);
    t.day = alarm_single_day(y, m, d);
    t.dps_info = dps->valuestring;
    const cJSON* id = member(entry, "id");
    if (cJSON_IsString(id)) {
        t.timer_id = id->valuestring;
    }
    *out = std::move(t);
    return OPRT_OK;
}

cJSON* alarm_timer_to_stored(const ALARM_TIMER_S& t)
{
    cJSON* o = cJSON_CreateObject();
    if (o == nullptr) {
        return nullptr;
    }
    const bool ok = cJSON_AddNumberToObject(o, "hour", t.hour) != nullptr &&
                    cJSON_AddNumberToObject(o, "min", t.min) != nullptr &&
                    cJSON_AddNumberToObject(o, "loop", t.loop) != nullptr &&
                    cJSON_AddNumberToObject(o, "y", t.day & 0xFFFFu) != nullptr &&
                    cJSON_AddNumberToObject(o, "m", (t.day >> 16) & 0xFFu) != nullptr &&
                    cJSON_AddNumberToObject(o, "d", (t.day >> 24) & 0xFFu) != nullptr &&
                    cJSON_AddStringToObject(o, "dps", t.dps_info.c_str()) != nullptr &&
                    (t.timer_id.empty() || cJSON_AddStringToObject(o, "id", t.timer_id.c_str()) != nullptr);
    // If any member cannot be added, the partial object is deleted and nullptr returned. On
    // success the caller owns the object.
    if (!ok) {
        cJSON_Delete(o);
        return nullptr;
    }
    return o;
}
