/*
 * Tests the time layer, whose seconds count runs to 2106. It covers the rule that ignores small
 * backward sets, the synced flag, zone text parsed into seconds, and conversion between seconds
 * and broken-down time checked against glibc. It also covers validation of broken-down input, HTTP
 * dates in three forms, local and summer time from a range table, millisecond clocks across the
 * tick wrap, and concurrent use. The zone and summer table are process-wide, so the fixture resets
 * both before and after each test. force_clock places the clock at an exact value despite the set
 * rule.
 */
#include "base/log/log.h"
#include "base/time/uni_time.h"
#include "common/subprocess.h"
#include "common/tick_clock.h"
#include "platform/mono_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr TIME_T kSunday1994 = 784111777; // 1994-11-06 08:49:37 UTC

// Takes a calendar year and a 1-based month and stores them as tm offsets: years since 1900 and a
// 0-based month. The weekday and day of year stay zero.
POSIX_TM_S make_tm(int year, int mon1, int mday, int hour, int min, int sec)
{
    POSIX_TM_S tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon1 - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

// The C library's calendar, the reference below, holds only what its time_t
// does: 32 bits with a sign on armhf, so dates after January 2038 there are
// compared on the 64-bit build only (ours runs to 2106 on both).
bool glibc_holds(TIME_T t)
{
    // Both sides are widened to unsigned 64 bits. On a 32-bit time_t only values up to 0x7FFFFFFF
    // pass, while on a 64-bit time_t every TIME_T does.
    return static_cast<uint64_t>(t) <= static_cast<uint64_t>(std::numeric_limits<time_t>::max());
}

// timegm reads the fields as UTC and ignores the zone, so it is a reference for uni_mktime and for
// the value uni_time_set should store.
TIME_T glibc_timegm(const POSIX_TM_S& p)
{
    struct tm t {
    };
    t.tm_year = p.tm_year;
    t.tm_mon = p.tm_mon;
    t.tm_mday = p.tm_mday;
    t.tm_hour = p.tm_hour;
    t.tm_min = p.tm_min;
    t.tm_sec = p.tm_sec;
    return static_cast<TIME_T>(timegm(&t));
}

// Puts the clock at exactly `t`, whatever it read before.
void force_clock(TIME_T t)
{
    // A set is ignored only when it lands at most five seconds before the current clock, so
    // jumping to t + 100000 first puts t far enough back to be applied. Near the top of the range
    // the first jump wraps to a small value, and t is then a forward set. Source 2 is the source
    // the sync test treats as not from the cloud.
    uni_time_set_posix(t + 100000, 2);
    uni_time_set_posix(t, 2);
    ASSERT_EQ(uni_time_get_posix(), t);
}

class UniTimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp skips the test body when it fails.
        ASSERT_EQ(uni_time_init(), 0);
        ASSERT_EQ(uni_set_time_zone("00:00"), 0);
        // A null table with count 0 leaves no summer ranges.
        uni_set_sum_zone_tbl(nullptr, 0);
    }
    void TearDown() override
    {
        uni_set_time_zone("00:00");
        uni_set_sum_zone_tbl(nullptr, 0);
    }
};

TEST_F(UniTimeTest, SetIsIgnoredOnlyWhileTheClockLiesWithinFiveSecondsAfterIt)
{
    struct Case {
        TIME_T set;
        TIME_T expect;
    };
    const Case cases[] = {
        {997, 1000}, {995, 1000}, {1000, 1000}, {994, 994}, {1001, 1001}, {5000, 5000}, {0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        force_clock(1000);
        EXPECT_EQ(uni_time_set_posix(c.set, 2), 0);
        EXPECT_EQ(uni_time_get_posix(), c.expect);
    }
    // t + 5 must not wrap at the end of the range.
    force_clock(0xFFFFFFF0u);
    // 0xFFFFFFFD is 13 s ahead of the clock. Computed with a wrap, 0xFFFFFFFD + 5 would be 2.
    uni_time_set_posix(0xFFFFFFFDu, 2);
    EXPECT_EQ(uni_time_get_posix(), 0xFFFFFFFDu);
}

// The synced flag never resets, so this runs in a fresh process.
TEST_F(UniTimeTest, IgnoredCloudSetStillMarksTheClockSynced)
{
    // EXPECT_EXIT runs the block in a child process, so the flag set there cannot leak into other
    // tests. The exit status carries all three checks, and the empty pattern accepts any output.
    GTEST_FLAG_SET(death_test_style, ravu_test::death_test_style());
    EXPECT_EXIT(
        {
            force_clock(1000);
            const bool before = uni_time_check_time_sync() == -1;
            uni_time_set_posix(998, 2); // ignored, not from the cloud
            const bool calendar_set = uni_time_check_time_sync() == -1;
            uni_time_set_posix(997, 1); // ignored, from the cloud
            const bool after = uni_time_check_time_sync() == 0 && uni_time_get_posix() == 1000;
            std::exit(before && calendar_set && after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UniTimeTest, ZoneTable)
{
    struct Case {
        const char* text;
        OPERATE_RET ret;
        INT_T seconds; // after the call; failures keep the previous 3600
    };
    // Each case starts from 01:00, so a failure shows up as an unchanged 3600. The sign applies to
    // both hours and minutes: -03:30 is -(3·3600 + 30·60) = -12600. A missing sign means positive,
    // while a missing colon part, an hour of 25 or an oversized hour are all refused with -2.
    const Case cases[] = {
        {"+05:30", 0, 19800},
        {"-03:00", 0, -10800},
        {"08:00", 0, 28800},
        {"-03:30", 0, -12600},
        {"+00:00", 0, 0},
        {"+8", -2, 3600},
        {"", -2, 3600},
        {"+", -2, 3600},
        {"abc", -2, 3600},
        {"+25:00", -2, 3600},
        {"+99999999999:00", -2, 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(uni_set_time_zone("01:00"), 0);
        EXPECT_EQ(uni_set_time_zone(c.text), c.ret);
        INT_T z = 0;
        ASSERT_EQ(uni_get_time_zone_seconds(&z), 0);
        EXPECT_EQ(z, c.seconds);
    }
    EXPECT_EQ(uni_set_time_zone(nullptr), -2);
}

TEST_F(UniTimeTest, CalendarAgreesWithGlibcOverRandomTimes)
{
    std::mt19937 rng(20240229);
    std::uniform_int_distribution<uint32_t> any;
    // Every 32-bit value must round-trip through uni_gmtime_r and uni_mktime, which shows
    // uni_mktime reads its input as UTC. The comparison with glibc, weekday included, runs only
    // where glibc can hold the value.
    for (int i = 0; i < 100000; ++i) {
        const TIME_T t = any(rng);
        POSIX_TM_S ours{};
        ASSERT_EQ(uni_gmtime_r(&t, &ours), &ours);
        ASSERT_EQ(uni_mktime(&ours), t);
        if (!glibc_holds(t)) {
            continue;
        }
        const time_t tt = t;
        struct tm ref {
        };
        ASSERT_NE(gmtime_r(&tt, &ref), nullptr);
        ASSERT_EQ(ours.tm_year, ref.tm_year) << t;
        ASSERT_EQ(ours.tm_mon, ref.tm_mon) << t;
        ASSERT_EQ(ours.tm_mday, ref.tm_mday) << t;
        ASSERT_EQ(ours.tm_hour, ref.tm_hour) << t;
        ASSERT_EQ(ours.tm_min, ref.tm_min) << t;
        ASSERT_EQ(ours.tm_sec, ref.tm_sec) << t;
        ASSERT_EQ(ours.tm_wday, ref.tm_wday) << t;
    }
}

TEST_F(UniTimeTest, CalendarLeapEdges)
{
    // The cases cover the first leap day after 1970, 2000 as a leap year, 2100 as a non-leap year
    // (28 February is followed by 1 March), and the last second the range holds.
    const POSIX_TM_S edges[] = {
        make_tm(1970, 1, 1, 0, 0, 0),   make_tm(1972, 2, 29, 12, 0, 0),   make_tm(1972, 12, 31, 23, 59, 59),
        make_tm(2000, 2, 29, 0, 0, 0),  make_tm(2000, 3, 1, 0, 0, 0),     make_tm(2024, 2, 29, 23, 59, 59),
        make_tm(2024, 3, 1, 0, 0, 0),   make_tm(2100, 2, 28, 23, 59, 59), make_tm(2100, 3, 1, 0, 0, 0),
        make_tm(2106, 2, 7, 6, 28, 15),
    };
    for (const auto& e : edges) {
        const TIME_T t = uni_mktime(&e);
        SCOPED_TRACE(t);
        if (glibc_holds(t)) {
            EXPECT_EQ(t, glibc_timegm(e));
        }
        POSIX_TM_S back{};
        uni_gmtime_r(&t, &back);
        EXPECT_EQ(back.tm_year, e.tm_year);
        EXPECT_EQ(back.tm_mon, e.tm_mon);
        EXPECT_EQ(back.tm_mday, e.tm_mday);
    }
    // Null input and a month outside 0..11 all give 0, which is also the value of the epoch
    // itself.
    EXPECT_EQ(uni_mktime(nullptr), 0u);
    POSIX_TM_S bad = make_tm(2000, 1, 1, 0, 0, 0);
    bad.tm_mon = 12;
    EXPECT_EQ(uni_mktime(&bad), 0u);
    bad.tm_mon = -1;
    EXPECT_EQ(uni_mktime(&bad), 0u);
}

TEST_F(UniTimeTest, TimeSetValidatesBrokenDownTime)
{
    struct Case {
        POSIX_TM_S tm;
        OPERATE_RET ret;
    };
    // A date is accepted only if the day exists in that month and year, hours are below 24,
    // minutes and seconds below 60, and the time lies from 1970 up to the last second of the
    // range. Any rejection gives -1 and leaves the clock unchanged.
    const Case cases[] = {
        {make_tm(2000, 2, 29, 0, 0, 0), 0},   {make_tm(2024, 2, 29, 23, 59, 59), 0},
        {make_tm(2100, 2, 29, 0, 0, 0), -1},  {make_tm(2023, 2, 29, 0, 0, 0), -1},
        {make_tm(2023, 4, 31, 0, 0, 0), -1},  {make_tm(2023, 4, 30, 0, 0, 0), 0},
        {make_tm(2023, 1, 1, 0, 0, 60), -1},  {make_tm(2023, 1, 1, 0, 60, 0), -1},
        {make_tm(2023, 1, 1, 24, 0, 0), -1},  {make_tm(2023, 13, 1, 0, 0, 0), -1},
        {make_tm(2023, 1, 0, 0, 0, 0), -1},   {make_tm(1969, 12, 31, 0, 0, 0), -1},
        {make_tm(1970, 1, 1, 0, 0, 0), 0},    {make_tm(2106, 2, 7, 6, 28, 15), 0},
        {make_tm(2106, 2, 7, 6, 28, 16), -1}, {make_tm(2111, 1, 1, 0, 0, 0), -1},
        {make_tm(2023, 1, -1, 0, 0, 0), -1},  {make_tm(2023, 1, 1, -1, 0, 0), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tm.tm_year + 1900) + "-" + std::to_string(c.tm.tm_mon + 1) + "-" +
                     std::to_string(c.tm.tm_mday) + " " + std::to_string(c.tm.tm_hour) + ":" +
                     std::to_string(c.tm.tm_min) + ":" + std::to_string(c.tm.tm_sec));
        force_clock(5000);
        EXPECT_EQ(uni_time_set(&c.tm), c.ret);
        // On success the clock must equal the glibc reading of the same fields. On failure it must
        // still be at the 5000 that force_clock set.
        EXPECT_EQ(uni_time_get_posix(), c.ret == 0 ? glibc_timegm(c.tm) : 5000u);
    }
    // A null pointer is -2, which keeps it apart from the -1 for an invalid date.
    EXPECT_EQ(uni_time_set(nullptr), -2);
}

TEST_F(UniTimeTest, HttpDatesInAllThreeForms)
{
    // The first three checks are the comma form, the dash form with a full weekday and two-digit
    // year, and the asctime form. The asctime day may be padded with a space or a zero.
    EXPECT_EQ(uni_http_date_to_time("Sun, 06 Nov 1994 08:49:37 GMT"), kSunday1994);
    EXPECT_EQ(uni_http_date_to_time("Sunday, 06-Nov-94 08:49:37 GMT"), kSunday1994);
    EXPECT_EQ(uni_http_date_to_time("Sun Nov  6 08:49:37 1994"), kSunday1994);
    EXPECT_EQ(uni_http_date_to_time("Sun Nov 06 08:49:37 1994"), kSunday1994);
    // Two-digit years below 20 are 2000 to 2019.
    EXPECT_EQ(uni_http_date_to_time("Wednesday, 06-Nov-19 08:49:37 GMT"), 1573030177u);

    // Each entry breaks one rule: trailing space, a zone other than GMT, a non-digit, an unknown
    // or lower-case month, a wrong separator, a two-digit year in asctime form, a missing GMT, or
    // no space after the comma.
    const char* bad[] = {
        "",
        "Sun",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 0x Nov 1994 08:49:37 GMT",
        "Sun, 06 Nox 1994 08:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49;37 GMT",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  x 08:49:37 1994",
        "Sunday, 06-Nov-94 08:49:37",
        "Sunday,06-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-9a 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT ",
    };
    for (const char* b : bad) {
        EXPECT_EQ(uni_http_date_to_time(b), 0u) << '"' << b << '"';
    }
    EXPECT_EQ(uni_http_date_to_time(nullptr), 0u);
    // A match on the first three letters gives a 0-based month, and trailing letters are ignored.
    // A lower-case, short or null name gives 12.
    EXPECT_EQ(month_from_string_short("Dec"), 11);
    EXPECT_EQ(month_from_string_short("Janfoo"), 0);
    EXPECT_EQ(month_from_string_short("jan"), 12);
    EXPECT_EQ(month_from_string_short("Ja"), 12);
    EXPECT_EQ(month_from_string_short(nullptr), 12);
}

// glibc's strftime writes the three forms independently of our parser.
TEST_F(UniTimeTest, HttpDatesAgreeWithGlibcFormatting)
{
    std::mt19937 rng(1994);
    std::uniform_int_distribution<uint32_t> any;
    // Times before this one fall in years 1970 to 2019, which the parser maps back from two
    // digits. Later years would not survive %y.
    constexpr TIME_T k2020 = 1577836800;
    for (int i = 0; i < 5000; ++i) {
        const TIME_T t = any(rng);
        if (!glibc_holds(t)) {
            continue;
        }
        const time_t tt = t;
        struct tm g {
        };
        gmtime_r(&tt, &g);
        char buf[64];
        std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &g);
        ASSERT_EQ(uni_http_date_to_time(buf), t) << buf;
        // %e pads single-digit days with a space, matching the asctime form.
        std::strftime(buf, sizeof(buf), "%a %b %e %H:%M:%S %Y", &g);
        ASSERT_EQ(uni_http_date_to_time(buf), t) << buf;
        if (t < k2020) {
            std::strftime(buf, sizeof(buf), "%A, %d-%b-%y %H:%M:%S GMT", &g);
            ASSERT_EQ(uni_http_date_to_time(buf), t) << buf;
        }
    }
}

TEST_F(UniTimeTest, LocalTimeAddsZoneAndSummerTimeByTheTimesOwnRange)
{
    // The ranges include both ends. A time inside one gets the zone plus one more hour: 1000 and
    // 2000 become +7200, while 999 and 2001 get only the +3600 zone. Which offset applies depends
    // on the converted time, not on the current clock.
    const SUM_ZONE_S ranges[] = {{1000, 2000}, {50000, 60000}};
    uni_set_sum_zone_tbl(ranges, 2);
    ASSERT_EQ(uni_set_time_zone("+01:00"), 0);
    force_clock(100000); // now lies in no range

    struct Case {
        TIME_T t;
        TIME_T local;
    };
    const Case cases[] = {
        {999, 999 + 3600},   {1000, 1000 + 7200},   {2000, 2000 + 7200},
        {2001, 2001 + 3600}, {55000, 55000 + 7200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        POSIX_TM_S tm{};
        ASSERT_EQ(uni_local_time_get_custom(c.t, &tm), 0);
        EXPECT_EQ(uni_mktime(&tm), c.local);
    }
    POSIX_TM_S now{};
    ASSERT_EQ(uni_local_time_get(&now), 0);
    EXPECT_EQ(uni_mktime(&now), 100000u + 3600);
    EXPECT_EQ(uni_local_time_get_custom(0, nullptr), -2);

    // Summer time alone, by now.
    EXPECT_EQ(uni_sum_time_get_posix(), 100000u);
    // 55000 lies in the second range. uni_sum_time_get_posix adds only the summer hour and no
    // zone, and uni_time_get stays plain UTC.
    force_clock(55000);
    EXPECT_EQ(uni_sum_time_get_posix(), 55000u + 3600);
    POSIX_TM_S sum{};
    ASSERT_EQ(uni_sum_time_get(&sum), 0);
    EXPECT_EQ(uni_mktime(&sum), 55000u + 3600);
    POSIX_TM_S utc{};
    ASSERT_EQ(uni_time_get(&utc), 0);
    EXPECT_EQ(uni_mktime(&utc), 55000u);
    EXPECT_EQ(uni_time_get(nullptr), -2);
}

TEST_F(UniTimeTest, SummerTableKeepsSixRangesWithInclusiveEnds)
{
    std::vector<SUM_ZONE_S> ranges;
    // Eight ranges are offered: range i covers i·100+10 through i·100+20. Only the first six are
    // kept, so 520 is inside, 521 is outside, and 615 in the seventh range is dropped. A count of
    // 0 empties the table.
    for (TIME_T i = 0; i < 8; ++i) {
        ranges.push_back({i * 100 + 10, i * 100 + 20});
    }
    uni_set_sum_zone_tbl(ranges.data(), static_cast<UINT_T>(ranges.size()));
    EXPECT_TRUE(uni_is_in_sum_zone(10));
    EXPECT_TRUE(uni_is_in_sum_zone(520));
    EXPECT_FALSE(uni_is_in_sum_zone(521));
    EXPECT_FALSE(uni_is_in_sum_zone(9));
    EXPECT_FALSE(uni_is_in_sum_zone(615)); // the seventh range
    uni_set_sum_zone_tbl(ranges.data(), 0);
    EXPECT_FALSE(uni_is_in_sum_zone(10));
}

// Collects every line the log manager writes, so the wrap test can check that exactly one notice
// was logged.
std::vector<std::string> g_log_lines;
void capture(const char* s, FILE*)
{
    g_log_lines.emplace_back(s);
}

TEST_F(UniTimeTest, ClocksStayContinuousAcrossTheTickWrap)
{
    ReleaseLogManage();
    // The manager is rebuilt at debug level with capture as its output, so the wrap notice lands
    // in g_log_lines.
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture), 0);
    g_log_lines.clear();

    // The tick stands still but where the test moves it: 300 ms before the
    // wrap, then 400 ms on, 100 ms past it.
    const ravu_test::StillTick still;
    // The tick is frozen 300 ms before the 32-bit wrap. Adding 400 to the offset moves it to
    // 0xFFFFFFFF − 300 + 400, which wraps to 99.
    plat_tick_set_now(0xFFFFFFFFu - 300);
    force_clock(5000000);
    const SYS_TICK_T p0 = uni_time_get_posix_ms();
    TIME_S s0 = 0;
    TIME_MS m0 = 0;
    ASSERT_EQ(uni_get_system_time(&s0, &m0), 0);
    plat_tick_set_offset(plat_tick_get_offset() + 400);
    ASSERT_EQ(99u, plat_tick_ms());

    const SYS_TICK_T p1 = uni_time_get_posix_ms();
    TIME_S s1 = 0;
    TIME_MS m1 = 0;
    ASSERT_EQ(uni_get_system_time(&s1, &m1), 0);
    // The log manager is released before the checks, so later tests do not write into g_log_lines.
    ReleaseLogManage();

    EXPECT_EQ(400u, p1 - p0);
    EXPECT_EQ(5000000u, uni_time_get_posix());
    EXPECT_LT(m0, 1000u);
    EXPECT_LT(m1, 1000u);
    const uint64_t total0 = uint64_t{s0} * 1000 + m0;
    const uint64_t total1 = uint64_t{s1} * 1000 + m1;
    // Both millisecond clocks, and the seconds-plus-milliseconds sum, must advance by exactly 400
    // across the wrap, while the seconds reading stays at 5000000.
    EXPECT_EQ(400u, total1 - total0);
    ASSERT_EQ(g_log_lines.size(), 1u);
    EXPECT_NE(g_log_lines[0].find("RAVU Notice][uni_time.cpp:"), std::string::npos) << g_log_lines[0];
    EXPECT_NE(g_log_lines[0].find("] recycle!! last_tick:0xffff"), std::string::npos) << g_log_lines[0];
}

// Readers of every clock run against writers of time, zone and summer table.
TEST(UniTimeConcurrency, ReadersAndWritersShareTheClock)
{
    // Four readers check that their own seconds-times-1000-plus-milliseconds reading never
    // decreases. Meanwhile the main thread makes 2000 rounds of set time with alternating source,
    // alternating zone and a table count cycling through 0, 1 and 2.
    uni_time_init();
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> backwards{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!done.load()) {
                TIME_S s = 0;
                TIME_MS ms = 0;
                uni_get_system_time(&s, &ms);
                const uint64_t total = uint64_t{s} * 1000 + ms;
                if (total < last) {
                    ++backwards;
                }
                last = total;
                POSIX_TM_S tm{};
                uni_local_time_get(&tm);
                uni_is_in_sum_zone(uni_time_get_posix());
            }
        });
    }
    const SUM_ZONE_S ranges[] = {{0, 100}, {200, 300}};
    for (int i = 0; i < 2000; ++i) {
        uni_time_set_posix(static_cast<TIME_T>(i * 10), i % 2 + 1);
        uni_set_time_zone(i % 2 ? "+02:00" : "-01:30");
        uni_set_sum_zone_tbl(ranges, static_cast<UINT_T>(i % 3));
    }
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(backwards.load(), 0);
    // This test runs outside the fixture, so it restores the zone and table itself.
    uni_set_time_zone("00:00");
    uni_set_sum_zone_tbl(nullptr, 0);
}

} // namespace
