// A schedule item of the cloud's pages and of the stored record: what is
// taken, what is refused whole, and the stored round trip of the day field.
#include "device/jobs/alarm_timer.h"

#include "cloud_api_test_util.h"

#include <gtest/gtest.h>

namespace
{

using apitest::Json;

// Each row pairs a cloud item with its expected return. Accepted rows also give the expected hour,
// minute, loop flag and packed day; refused rows keep the zero defaults, which are never read.
TEST(AlarmTimer, CloudItemsAreCheckedBeforeUse)
{
    struct Row {
        const char* item;
        OPERATE_RET rc;
        int hour = 0, min = 0, loop = 0;
        // For a weekly item the day is the loops mask itself (32 gives 0x20, 127 gives 0x7F). For
        // a dated item the year sits in the low 16 bits, the month from bit 16 and the day of
        // month from bit 24, so "20270131" packs as 2027 | 1 << 16 | 31 << 24.
        UINT_T day = 0;
    } rows[] = {
        {R"({"time":"07:30","loops":32,"dps":{"1":true},"id":"a"})", OPRT_OK, 7, 30, 1, 0x20},
        {R"({"time":"23:59","loops":0,"date":"20261214","dps":{}})", OPRT_OK, 23, 59, 0,
         2026u | 12u << 16 | 14u << 24},
        {R"({"time":"00:00","loops":127,"dps":{}})", OPRT_OK, 0, 0, 1, 0x7F},
        // The date's first month and its last day are taken; month 0 is not.
        {R"({"time":"00:00","loops":0,"date":"20270131","dps":{}})", OPRT_OK, 0, 0, 0,
         2027u | 1u << 16 | 31u << 24},
        {R"({"time":"07:30","loops":0,"date":"20270014","dps":{}})", OPRT_INVALID_PARM},
        // Refused whole: nothing half-read is ever armed.
        {R"({"time":"7:30","loops":32,"dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:3","loops":32,"dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"24:00","loops":32,"dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:60","loops":32,"dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"0x:30","loops":32,"dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":128,"dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":-1,"dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":1.5,"dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":"32","dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":0,"date":"2026121","dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":0,"date":"20261314","dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":0,"date":"20261200","dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":0,"date":"20261232","dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":0,"date":"2026-214","dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":0,"dps":{}})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":32,"dps":"{\"1\":true}"})", OPRT_INVALID_PARM},
        {R"({"time":"07:30","loops":32})", OPRT_INVALID_PARM},
        {R"({"loops":32,"dps":{}})", OPRT_INVALID_PARM},
        {R"([])", OPRT_INVALID_PARM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.item);
        Json j(cJSON_Parse(r.item));
        ALARM_TIMER_S t;
        // 99 is no valid hour, so a refused item that still wrote into the output would show here.
        t.hour = 99;
        // ASSERT rather than EXPECT: on a wrong return the fields below mean nothing, so the test
        // stops.
        ASSERT_EQ(r.rc, alarm_timer_from_cloud(j.get(), &t));
        if (r.rc != OPRT_OK) {
            EXPECT_EQ(99, t.hour); // the output is left alone
            continue;
        }
        // Every accepted item comes back armed; loops 0 with a date gives loop 0, and a weekly
        // mask gives loop 1.
        EXPECT_EQ(ALARM_ARMED, t.valid);
        EXPECT_EQ(r.hour, t.hour);
        EXPECT_EQ(r.min, t.min);
        EXPECT_EQ(r.loop, t.loop);
        EXPECT_EQ(r.day, t.day);
    }
}

// A cloud item is turned into the stored record and read back, and every field must match the
// first read.
TEST(AlarmTimer, StoredFormRoundTripsExactly)
{
    // 85 is 0x55, a weekly mask of alternate days; the second item is dated on the last day of a
    // year and has no "id", so an empty timer id must round-trip too.
    for (const char* item : {R"({"time":"06:05","loops":85,"dps":{"2":5},"id":"wk"})",
                             R"({"time":"18:45","loops":0,"date":"20991231","dps":{"1":false}})"}) {
        SCOPED_TRACE(item);
        Json j(cJSON_Parse(item));
        ALARM_TIMER_S t;
        ASSERT_EQ(OPRT_OK, alarm_timer_from_cloud(j.get(), &t));
        Json stored(alarm_timer_to_stored(t));
        ALARM_TIMER_S back;
        ASSERT_EQ(OPRT_OK, alarm_timer_from_stored(stored.get(), &back));
        EXPECT_EQ(t.hour, back.hour);
        EXPECT_EQ(t.min, back.min);
        EXPECT_EQ(t.loop, back.loop);
        EXPECT_EQ(t.day, back.day);
        // The data-point text and the timer id survive the stored form as well as the schedule
        // fields.
        EXPECT_EQ(t.dps_info, back.dps_info);
        EXPECT_EQ(t.timer_id, back.timer_id);
    }
    // A weekly mask keeps y = its low 16 bits, m and d its upper bytes.
    ALARM_TIMER_S w;
    w.loop = ALARM_WEEKLY;
    // 0x41 is a weekly mask with days 0 and 6 set; it has no bits above 15.
    w.day = 0x41;
    w.dps_info = "{}";
    Json s(alarm_timer_to_stored(w));
    // y takes the low 16 bits (0x41); m and d are the bytes from bits 16 and 24, both zero here.
    EXPECT_EQ(0x41, cJSON_GetObjectItem(s.get(), "y")->valueint);
    EXPECT_EQ(0, cJSON_GetObjectItem(s.get(), "m")->valueint);
    EXPECT_EQ(0, cJSON_GetObjectItem(s.get(), "d")->valueint);
    // Stored entries out of range are refused, not armed.
    for (const char* bad : {R"({"hour":24,"min":0,"loop":1,"y":1,"m":0,"d":0,"dps":"{}"})",
                            R"({"hour":1,"min":0,"loop":2,"y":1,"m":0,"d":0,"dps":"{}"})",
                            R"({"hour":1,"min":0,"loop":0,"y":70000,"m":1,"d":1,"dps":"{}"})",
                            R"({"hour":1,"min":0,"loop":0,"y":2026,"m":1,"d":1})"}) {
        // The rows are refused for hour 24, loop 2, a year of 70000 (above 16 bits) and a missing
        // "dps".
        Json j(cJSON_Parse(bad));
        ALARM_TIMER_S t;
        EXPECT_EQ(OPRT_INVALID_PARM, alarm_timer_from_stored(j.get(), &t)) << bad;
    }
}

} // namespace
