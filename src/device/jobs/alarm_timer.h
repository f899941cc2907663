// One cloud schedule and its two outside forms: an item of the cloud's
// schedule pages and an entry of the stored record "timer_arr". Both are
// checked whole before anything is taken from them.
#pragma once

#include "base/types.h"

#include <cJSON.h>

#include <string>

enum : BYTE_T {
    ALARM_FREE = 0,
    ALARM_ARMED = 1,
    ALARM_FIRED = 2, // fired in the present minute
};

enum : BYTE_T {
    ALARM_SINGLE = 0,
    ALARM_WEEKLY = 1,
};

// Week-day mask bits, Sunday first.
constexpr UINT_T kAlarmSunday = 0x40;
constexpr UINT_T kAlarmMaxMask = 0x7F;

struct ALARM_TIMER_S {
    BYTE_T valid = ALARM_FREE;
    BYTE_T hour = 0;
    BYTE_T min = 0;
    BYTE_T loop = ALARM_SINGLE;
    std::string timer_id;
    // Single: year (low 16 bits), month (third byte), day (fourth byte).
    // Weekly: the week-day mask.
    UINT_T day = 0;
    std::string dps_info; // the data-point object, printed unformatted
    // The local minute (seconds / 60) it last ran in, kept in memory only: a
    // clock stepped back over that minute does not run it again.
    TIME_T ran_minute = 0;
};

// The week-day bit of wday (0 Sunday .. 6 Saturday).
UINT_T alarm_weekday_bit(INT_T wday);
UINT_T alarm_single_day(UINT_T year, UINT_T month, UINT_T mday);

// An item of a "ravu.device.timer.get" page. -2 (OPRT_INVALID_PARM, one
// line naming the item's id) when "time", "loops", "date" (single ones) or
// "dps" is missing or out of form (a name or text in it holding an escaped
// NUL, marked by the answer's parse); -3 without memory.
OPERATE_RET alarm_timer_from_cloud(const cJSON* item, ALARM_TIMER_S* out);

// An entry of the stored "arr", and back.
OPERATE_RET alarm_timer_from_stored(const cJSON* entry, ALARM_TIMER_S* out);
cJSON* alarm_timer_to_stored(const ALARM_TIMER_S& t);
