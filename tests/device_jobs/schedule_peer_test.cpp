// Cloud schedules against the API double: the paged fetch, the stored record
// and its reload, the refresh rules, and schedules firing by local time into
// the data-point engine.
#include "jobs_env.h"

#include "base/queue/work_queue.h"
#include "base/time/uni_time.h"
#include "common/wait_until.h"
#include "device/jobs/cloud_jobs.h"
#include "device/jobs/timer_task.h"
#include "device_core/upgrade_state.h"
#include "device_core/ws_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Monday 2026-12-14 07:29:35 at +01:00.
constexpr TIME_T kMonday0729 = 1797229775;
constexpr TIME_T kWeek = 7 * 24 * 3600;

std::string item(const std::string& time, int loops, const std::string& date, int dp, const std::string& id)
{
    return R"({"time":")" + time + R"(","loops":)" + std::to_string(loops) + R"(,"date":")" + date +
           R"(","dps":{")" + std::to_string(dp) + R"(":true},"id":")" + id + R"("})";
}

std::string timers_json(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (const std::string& i : items) {
        out += (out.size() > 1 ? "," : "") + i;
    }
    return out + "]";
}

class SchedulesPeer : public jobstest::JobsWorld
{
protected:
    void SetUp() override
    {
        JobsWorld::SetUp();
        ASSERT_EQ(OPRT_OK, qz_work_queue_init());
        uni_set_time_zone("+01:00");
        uni_set_sum_zone_tbl(nullptr, 0);
    }
    void TearDown() override
    {
        timer_task_uninit();
        JobsWorld::TearDown();
    }
    // One query round (15 s).
    static void tick()
    {
        const UINT_T before = timer_task_rounds();
        advance(15000);
        ASSERT_TRUE(ravu_test::wait_until([&] { return timer_task_rounds() > before; }));
    }
    static void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            tick();
        }
    }
    static size_t calls(const char* api) { return bodies(api).size(); }
    // "timer_arr" as stored.
    static cJSON* stored()
    {
        BYTE_T* raw = nullptr;
        UINT_T len = 0;
        if (wd_common_read("timer_arr", &raw, &len) != OPRT_OK) {
            return nullptr;
        }
        cJSON* j = cJSON_Parse(reinterpret_cast<const char*>(raw));
        wd_common_free_data(raw);
        return j;
    }
};

TEST_F(SchedulesPeer, PagedFetchIsStoredReloadedAndReplaced)
{
    // Weekly ones with masks of every bit, single ones with dates.
    const std::vector<std::string> seven = {
        item("00:10", 0x41, "", 1, "w0"), item("21:51", 0, "20270131", 1, "s1"),
        item("02:12", 0x43, "", 1, "w2"), item("23:53", 0, "20270201", 1, "s3"),
        item("04:14", 0x7F, "", 1, "w4"), item("22:55", 0, "20271231", 1, "s5"),
        item("06:16", 0x01, "", 1, "w6"),
    };
    jobs_state(R"({"lastFetchTime":1700,"timers":)" + timers_json(seven) + "}");
    set_clock(kMonday0729 - 86400);
    ASSERT_EQ(OPRT_OK, timer_task_init(10));
    tick();
    EXPECT_EQ(7u, timer_task_count());
    EXPECT_EQ(1u, calls("ravu.device.timer.count"));
    const auto pages = bodies("ravu.device.timer.get");
    ASSERT_EQ(2u, pages.size());
    EXPECT_NE(std::string::npos, pages[0].find(R"("offset":"0","limit":"6")")) << pages[0];
    EXPECT_NE(std::string::npos, pages[1].find(R"("offset":"6","limit":"6")")) << pages[1];

    // The stored record: every schedule, the mask bytes and dates as the
    // stored format has them.
    apitest::Json rec(stored());
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(1700, cJSON_GetObjectItem(rec.get(), "lastFetchTime")->valueint);
    EXPECT_EQ(7, cJSON_GetObjectItem(rec.get(), "cnt")->valueint);
    const cJSON* arr = cJSON_GetObjectItem(rec.get(), "arr");
    ASSERT_EQ(7, cJSON_GetArraySize(arr));
    const cJSON* w2 = cJSON_GetArrayItem(arr, 2);
    EXPECT_EQ(0x43, cJSON_GetObjectItem(w2, "y")->valueint);
    EXPECT_EQ(0, cJSON_GetObjectItem(w2, "d")->valueint);
    EXPECT_EQ(0, cJSON_GetObjectItem(w2, "m")->valueint);
    EXPECT_EQ(1, cJSON_GetObjectItem(w2, "loop")->valueint);
    EXPECT_STREQ(R"({"1":true})", cJSON_GetObjectItem(w2, "dps")->valuestring);
    const cJSON* s5 = cJSON_GetArrayItem(arr, 5);
    EXPECT_EQ(2027, cJSON_GetObjectItem(s5, "y")->valueint);
    EXPECT_EQ(12, cJSON_GetObjectItem(s5, "m")->valueint);
    EXPECT_EQ(31, cJSON_GetObjectItem(s5, "d")->valueint);
    EXPECT_STREQ("s5", cJSON_GetObjectItem(s5, "id")->valuestring);

    // A restart reloads all seven without asking the cloud; the first query
    // sees the same time stamp and fetches no page.
    timer_task_uninit();
    const size_t requests = cloud().requests();
    ASSERT_EQ(OPRT_OK, timer_task_init(10));
    EXPECT_EQ(7u, timer_task_count());
    EXPECT_EQ(requests, cloud().requests());
    tick();
    EXPECT_EQ(2u, calls("ravu.device.timer.count"));
    EXPECT_EQ(2u, calls("ravu.device.timer.get"));

    // A new set after start_update_timer_task: asked at the second tick, not
    // the first, and the refresh that drops the held set still takes the new one.
    jobs_state(R"({"lastFetchTime":1800,"timers":)" +
               timers_json({item("10:00", 0x7F, "", 1, "n1"), item("11:00", 0x01, "", 1, "n2")}) + "}");
    start_update_timer_task();
    tick();
    EXPECT_EQ(2u, calls("ravu.device.timer.count"));
    tick();
    EXPECT_EQ(3u, calls("ravu.device.timer.count"));
    EXPECT_EQ(2u, timer_task_count());
    rec.reset(stored());
    EXPECT_EQ(1800, cJSON_GetObjectItem(rec.get(), "lastFetchTime")->valueint);
    EXPECT_EQ(2, cJSON_GetObjectItem(rec.get(), "cnt")->valueint);
}

TEST_F(SchedulesPeer, FiresOncePerMinuteByLocalTime)
{
    jobs_state(R"({"lastFetchTime":5,"timers":)" +
               timers_json({item("07:30", 0x20, "", 1, "mon"), item("07:30", 0, "20200106", 1, "past"),
                            item("07:30", 0, "20261214", 1, "today")}) +
               "}");
    set_clock(kMonday0729);
    ASSERT_EQ(OPRT_OK, timer_task_init(10));
    tick(); // 07:29:50: fetched, nothing due
    ASSERT_EQ(3u, timer_task_count());
    EXPECT_TRUE(commands().empty());
    tick(); // 07:30:05
    // The timer logs go out on the work queue; the clock stays until they are in.
    ASSERT_TRUE(ravu_test::wait_until([] { return bodies("ravu.device.timer.log.upload").size() >= 2; }));
    ticks(3); // 07:30:20 .. 07:30:50
    // The weekly one once in its minute, the single one of today once and
    // deleted, the past one never and kept.
    EXPECT_EQ(2u, commands().size());
    for (const std::string& c : commands()) {
        EXPECT_EQ(0u, c.rfind("obj 2 ", 0)) << c;
    }
    EXPECT_EQ(2u, timer_task_count());
    const auto logs = bodies("ravu.device.timer.log.upload");
    ASSERT_EQ(2u, logs.size());
    for (const std::string& l : logs) {
        apitest::Json j(cJSON_Parse(l.c_str()));
        const cJSON* id = cJSON_GetObjectItem(j.get(), "id");
        ASSERT_TRUE(cJSON_IsString(id)) << l;
        EXPECT_TRUE(std::string(id->valuestring) == "mon" || std::string(id->valuestring) == "today") << l;
        // Local time in seconds: 07:30 at +01:00 is 06:30 UTC.
        const double t = cJSON_GetNumberValue(cJSON_GetObjectItem(j.get(), "time"));
        EXPECT_GE(t, kMonday0729 + 3600 + 25) << l;
        EXPECT_LT(t, kMonday0729 + 3600 + 85) << l;
        EXPECT_NE(nullptr, cJSON_GetObjectItem(j.get(), "dps")) << l;
    }
    tick(); // 07:31:05 re-arms the weekly one
    EXPECT_EQ(2u, commands().size());

    // The next Monday during an upgrade: run again, but no timer log.
    upgrade_state_image_arriving();
    set_clock(kMonday0729 + kWeek + 15);
    tick();
    ASSERT_TRUE(ravu_test::wait_until([] { return commands().size() >= 3; }));
    EXPECT_EQ(2u, bodies("ravu.device.timer.log.upload").size());
    EXPECT_EQ(2u, timer_task_count());
}

// A clock stepped back over a minute a weekly schedule has run in (a late
// answer, a manual set) does not run it a second time in that minute; the
// next week it runs again.
TEST_F(SchedulesPeer, ClockSteppedBackOverItsMinuteDoesNotRunItAgain)
{
    jobs_state(R"({"lastFetchTime":5,"timers":)" + timers_json({item("07:30", 0x20, "", 1, "mon")}) + "}");
    set_clock(kMonday0729);
    ASSERT_EQ(OPRT_OK, timer_task_init(10));
    tick(); // 07:29:50: fetched
    ASSERT_EQ(1u, timer_task_count());
    tick(); // 07:30:05
    ASSERT_TRUE(ravu_test::wait_until([] { return commands().size() >= 1; }));
    ticks(4); // 07:31:05 re-arms it
    ASSERT_EQ(1u, commands().size());
    set_clock(kMonday0729 + 40); // back to 07:30:15
    ticks(2);                    // 07:30:30, 07:30:45
    EXPECT_EQ(1u, commands().size());
    set_clock(kMonday0729 + kWeek + 15);
    tick();
    ASSERT_TRUE(ravu_test::wait_until([] { return commands().size() >= 2; }));
}

// The cloud's schedules fetched again within the minute they ran in (an
// order to refresh, a clock step's) come back as new: neither the weekly
// nor the single one of today runs a second time in that minute, and the
// weekly one still runs the next week.
TEST_F(SchedulesPeer, RefreshWithinTheMinuteTheyRanInDoesNotRunThemAgain)
{
    const std::string timers =
        timers_json({item("07:30", 0x20, "", 1, "mon"), item("07:30", 0, "20261214", 1, "today")});
    jobs_state(R"({"lastFetchTime":5,"timers":)" + timers + "}");
    set_clock(kMonday0729);
    ASSERT_EQ(OPRT_OK, timer_task_init(10));
    tick(); // 07:29:50: fetched
    ASSERT_EQ(2u, timer_task_count());
    tick(); // 07:30:05: both run
    ASSERT_TRUE(ravu_test::wait_until([] { return commands().size() >= 2; }));
    jobs_state(R"({"lastFetchTime":6,"timers":)" + timers + "}");
    const size_t asked = calls("ravu.device.timer.count");
    start_update_timer_task();
    ticks(2); // 07:30:20, 07:30:35: fetched again and checked
    ASSERT_GT(calls("ravu.device.timer.count"), asked);
    ticks(1); // 07:30:50
    EXPECT_EQ(2u, commands().size());
    // The single one has had its run: gone again.
    EXPECT_EQ(1u, timer_task_count());
    tick(); // 07:31:05 re-arms the weekly one
    set_clock(kMonday0729 + kWeek + 15);
    tick();
    ASSERT_TRUE(ravu_test::wait_until([] { return commands().size() >= 3; }));
}

// A stored schedule whose data points no longer parse as an object is not
// run; the others still are.
TEST_F(SchedulesPeer, StoredUnparsableDataPointsAreNotRun)
{
    const std::string rec =
        R"({"lastFetchTime":5,"cnt":3,"arr":[)"
        R"({"hour":7,"min":30,"loop":1,"y":32,"m":0,"d":0,"dps":"{\"1\":tru","id":"cut"},)"
        R"({"hour":7,"min":30,"loop":1,"y":32,"m":0,"d":0,"dps":"[true]","id":"arr"},)"
        R"({"hour":7,"min":30,"loop":1,"y":32,"m":0,"d":0,"dps":"{\"1\":true}","id":"good"}]})";
    ASSERT_EQ(OPRT_OK, wd_common_write("timer_arr", reinterpret_cast<const BYTE_T*>(rec.c_str()),
                                       static_cast<UINT_T>(rec.size() + 1)));
    jobs_state(R"({"lastFetchTime":5,"timers":[]})");
    set_clock(kMonday0729);
    ASSERT_EQ(OPRT_OK, timer_task_init(10));
    EXPECT_EQ(3u, timer_task_count());
    ticks(2);
    ASSERT_TRUE(ravu_test::wait_until([] { return bodies("ravu.device.timer.log.upload").size() >= 1; }));
    EXPECT_EQ(1u, commands().size());
    const auto logs = bodies("ravu.device.timer.log.upload");
    ASSERT_EQ(1u, logs.size());
    EXPECT_NE(std::string::npos, logs[0].find(R"("id":"good")")) << logs[0];
    EXPECT_EQ(0u, calls("ravu.device.timer.get"));
}

// A refresh that fails keeps what it had fetched and asks again 40 ticks later
// (an item that is there but cannot be read is no failure of the refresh:
// UnreadableItemIsRefusedAloneAndTheOthersRun).
TEST_F(SchedulesPeer, FailedRefreshKeepsFetchedAndRetriesLater)
{
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i) {
        nine.push_back(item("08:0" + std::to_string(i), 0x10, "", 1, "t" + std::to_string(i)));
    }
    struct Row {
        const char* what;
        std::string fault;
        UINT_T held; // schedules held after the failed refresh
        size_t pages;
        const char* next_last; // lastFetchTime of the next count request
    } rows[] = {
        // The held set (two stored schedules) stays as it is.
        {"count above 30", R"({"count":31})", 2, 0, "5"},
        // The items of the failing page before the bad one are kept too.
        {"failed second page", R"({"fail_page":6})", 6, 2, "0"},
        {"missing item", R"({"missing_item":7})", 8, 2, "0"},
    };
    const std::string held =
        R"({"lastFetchTime":5,"cnt":2,"arr":[{"hour":9,"min":0,"loop":1,"y":1,"m":0,"d":0,"dps":"{}","id":"h1"},)"
        R"({"hour":9,"min":1,"loop":1,"y":1,"m":0,"d":0,"dps":"{}","id":"h2"}]})";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_cloud();
        set_clock(kMonday0729);
        jobs_state(R"({"lastFetchTime":900,"timers":)" + timers_json(nine) + "}");
        jobs_state(r.fault);
        ASSERT_EQ(OPRT_OK, wd_common_write("timer_arr", reinterpret_cast<const BYTE_T*>(held.c_str()),
                                           static_cast<UINT_T>(held.size() + 1)));
        ASSERT_EQ(OPRT_OK, timer_task_init(10));
        ASSERT_EQ(2u, timer_task_count());
        tick();
        EXPECT_EQ(r.held, timer_task_count());
        EXPECT_EQ(r.pages, calls("ravu.device.timer.get"));
        ticks(39);
        EXPECT_EQ(1u, calls("ravu.device.timer.count"));
        tick();
        const auto counts = bodies("ravu.device.timer.count");
        ASSERT_EQ(2u, counts.size());
        // After a dropped set lastFetchTime is 0: the next refresh fetches everything again.
        EXPECT_NE(std::string::npos, counts[1].find(std::string(R"("lastFetchTime":")") + r.next_last + "\""))
            << counts[1];
        timer_task_uninit();
    }
}

// An item that is there but cannot be read is refused alone: the items before
// and after it, on its page and the next, are kept, stored with the cloud's
// time stamp and run; the same set is not fetched again.
TEST_F(SchedulesPeer, UnreadableItemIsRefusedAloneAndTheOthersRun)
{
    struct Row {
        const char* what;
        std::string bad;
    } rows[] = {
        {"time cut", item("7:3", 0x20, "", 1, "bad")},
        {"hour 24", item("24:30", 0x20, "", 1, "bad")},
        {"minute 60", item("07:60", 0x20, "", 1, "bad")},
        {"time a number", R"({"time":730,"loops":32,"date":"","dps":{"1":true},"id":"bad"})"},
        {"loops a fraction", R"({"time":"07:30","loops":1.5,"date":"","dps":{"1":true},"id":"bad"})"},
        {"loops above the week", item("07:30", 0x80, "", 1, "bad")},
        {"date of 7 digits", item("07:30", 0, "2026121", 1, "bad")},
        {"month 13", item("07:30", 0, "20261314", 1, "bad")},
        {"dps an array", R"({"time":"07:30","loops":32,"date":"","dps":[true],"id":"bad"})"},
        {"no dps", R"({"time":"07:30","loops":32,"date":"","id":"bad"})"},
        // Read as "1" by a parser that stops at the NUL.
        {"dps named with an escaped NUL",
         R"({"time":"07:30","loops":32,"date":"","dps":{"1\u0000":true},"id":"bad"})"},
        {"dps name cut by an escaped NUL",
         R"({"time":"07:30","loops":32,"date":"","dps":{"1\u00002":true},"id":"bad"})"},
        {"not an object", "7"},
    };
    TIME_T monday = kMonday0729;
    for (const Row& r : rows) {
        // The bad item first, last on the first page and on the second page.
        for (const size_t at : {size_t{0}, size_t{5}, size_t{7}}) {
            SCOPED_TRACE(std::string(r.what) + " at " + std::to_string(at));
            fresh_cloud();
            wd_common_delete("timer_arr");
            monday += kWeek; // a minute of its own: nothing ran in it yet
            std::vector<std::string> nine;
            for (int i = 0; i < 9; ++i) {
                nine.push_back(
                    i == static_cast<int>(at) ? r.bad : item("07:30", 0x20, "", 1, "g" + std::to_string(i)));
            }
            jobs_state(R"({"lastFetchTime":900,"timers":)" + timers_json(nine) + "}");
            set_clock(monday);
            ASSERT_EQ(OPRT_OK, timer_task_init(10));
            tick(); // 07:29:50: fetched
            EXPECT_EQ(8u, timer_task_count());
            EXPECT_EQ(2u, calls("ravu.device.timer.get"));
            apitest::Json rec(stored());
            ASSERT_NE(nullptr, rec);
            EXPECT_EQ(900, cJSON_GetObjectItem(rec.get(), "lastFetchTime")->valueint);
            EXPECT_EQ(8, cJSON_GetObjectItem(rec.get(), "cnt")->valueint);
            const size_t ran = commands().size();
            tick(); // 07:30:05: the eight good ones run
            ASSERT_TRUE(
                ravu_test::wait_until([] { return bodies("ravu.device.timer.log.upload").size() >= 8; }));
            EXPECT_EQ(ran + 8, commands().size());
            for (const std::string& l : bodies("ravu.device.timer.log.upload")) {
                EXPECT_EQ(std::string::npos, l.find(R"("id":"bad")")) << l;
            }
            // Asked again, the cloud's time stamp is the held one: no page is fetched.
            start_update_timer_task();
            ticks(2);
            const auto counts = bodies("ravu.device.timer.count");
            ASSERT_EQ(2u, counts.size());
            EXPECT_NE(std::string::npos, counts[1].find(R"("lastFetchTime":"900")")) << counts[1];
            EXPECT_EQ(2u, calls("ravu.device.timer.get"));
            timer_task_uninit();
        }
    }
}

} // namespace
