// The time service's own calendar (unsigned 32-bit POSIX seconds, 1970 to
// 2106) and the three HTTP date forms, all in UTC.
#include "base/time/uni_calendar.h"

#include <array>
#include <cstring>
#include <string_view>

namespace
{

constexpr uint32_t kSecPerDay = 86400;
constexpr uint32_t kSecPerHour = 3600;
constexpr int kEpochYear = 1970;
// Days per month in a common year, January first; days_in_month adds February's leap day.
constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Per-month weekday offsets used by week_day, where January and February count in the previous
// year.
constexpr std::array<int, 12> kWdayMonthOffset = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_leap(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_year(int64_t y)
{
    return is_leap(y) ? 366 : 365;
}

int days_in_month(int64_t y, int mon)
{
    // mon is 0-based, so 1 is February; the bool adds the leap day.
    return kMonthDays[static_cast<size_t>(mon)] + (mon == 1 && is_leap(y));
}

// Leap days in the years 1 .. y.
int64_t leaps_through(int64_t y)
{
    return y / 4 - y / 100 + y / 400;
}

// Weekday with 0 as Sunday. For 6 Nov 1994: y=1994, and 1994+498-19+4=2477; adding offset 2 and
// day 6 gives 2485, and 2485 % 7 = 0, a Sunday.
int week_day(int64_t year, int mon, int mday)
{
    const int64_t y = mon < 2 ? year - 1 : year;
    return static_cast<int>(
        (y + y / 4 - y / 100 + y / 400 + kWdayMonthOffset[static_cast<size_t>(mon)] + mday) % 7);
}

// Reads `n` decimal digits at s; false when any of them is not a digit.
bool read_digits(std::string_view s, size_t pos, size_t n, int* out)
{
    // There is no bounds check here: callers run matches_shape first, which fixes the string's
    // length so every index read is in range.
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// Checks the fixed characters of a form: every character of `shape` other
// than '#' must stand in `s` as it is; '#' positions are read by the caller.
bool matches_shape(std::string_view s, std::string_view shape)
{
    if (s.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        if (shape[i] != '#' && shape[i] != s[i]) {
            return false;
        }
    }
    return true;
}

// Reads HH:MM:SS at pos.
bool read_clock(std::string_view s, size_t pos, POSIX_TM_S* tm)
{
    return read_digits(s, pos, 2, &tm->tm_hour) && read_digits(s, pos + 3, 2, &tm->tm_min) &&
           read_digits(s, pos + 6, 2, &tm->tm_sec);
}

bool read_month(std::string_view s, size_t pos, POSIX_TM_S* tm)
{
    const char name[4] = {s[pos], s[pos + 1], s[pos + 2], '\0'};
    // month_from_string_short answers 12 for no match, which the < 12 test turns into a parse
    // failure.
    tm->tm_mon = month_from_string_short(name);
    return tm->tm_mon < 12;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parse_rfc1123(std::string_view s, POSIX_TM_S* tm)
{
    // Only the shape of the weekday name is checked, and tm_wday is not filled.
    int year = 0;
    if (!matches_shape(s, "###, ## ### #### ##:##:## GMT") || !read_digits(s, 5, 2, &tm->tm_mday) ||
        !read_month(s, 8, tm) || !read_digits(s, 12, 4, &year) || !read_clock(s, 17, tm)) {
        return false;
    }
    tm->tm_year = year - 1900;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool parse_asctime(std::string_view s, POSIX_TM_S* tm)
{
    int year = 0;
    if (!matches_shape(s, "### ### ## ##:##:## ####") || !read_month(s, 4, tm) || !read_clock(s, 11, tm) ||
        !read_digits(s, 20, 4, &year)) {
        return false;
    }
    // A single-digit day is padded with a space, as in " 6"; the '#' at index 8 of the shape
    // accepts the space.
    if (s[8] == ' ') {
        if (!read_digits(s, 9, 1, &tm->tm_mday)) {
            return false;
        }
    } else if (!read_digits(s, 8, 2, &tm->tm_mday)) {
        return false;
    }
    tm->tm_year = year - 1900;
    return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT": the part after the first space.
bool parse_rfc850(std::string_view s, POSIX_TM_S* tm)
{
    // The full weekday name varies in length, so matching starts after the first space.
    const size_t sp = s.find(' ');
    if (sp == std::string_view::npos) {
        return false;
    }
    const std::string_view d = s.substr(sp + 1);
    int yy = 0;
    if (!matches_shape(d, "##-###-## ##:##:## GMT") || !read_digits(d, 0, 2, &tm->tm_mday) ||
        !read_month(d, 3, tm) || !read_digits(d, 7, 2, &yy) || !read_clock(d, 10, tm)) {
        return false;
    }
    // Two-digit years 00..19 become 2000..2019 (tm_year 100..119); 20..99 become 1920..1999.
    tm->tm_year = yy < 20 ? yy + 100 : yy;
    return true;
}

} // namespace

// Counts days from 1970-01-01, then adds the clock. For 1994-11-06 08:49:37: 24*365 +
// leaps_through(1993)=483 - leaps_through(1969)=477 gives 8766. January to October add 304 and the
// day adds 5, so 9075 days and 784111777 seconds.
TIME_T uni_mktime(const POSIX_TM_S* tm)
{
    // Months outside 0..11 would index past the month table.
    if (tm == nullptr || tm->tm_mon < 0 || tm->tm_mon > 11) {
        return 0;
    }
    const int64_t year = int64_t{tm->tm_year} + 1900;
    int64_t days = 0;
    // Years before 1970 add no days rather than a negative count.
    if (year > kEpochYear) {
        days = (year - kEpochYear) * 365 + leaps_through(year - 1) - leaps_through(kEpochYear - 1);
    }
    for (int m = 0; m < tm->tm_mon; ++m) {
        days += days_in_month(year, m);
    }
    days += int64_t{tm->tm_mday} - 1;
    // Only the month is range-checked, so an out-of-range day, hour or minute simply adds its
    // seconds.
    const int64_t secs = days * kSecPerDay + int64_t{tm->tm_hour} * kSecPerHour + int64_t{tm->tm_min} * 60 +
                         int64_t{tm->tm_sec};
    return static_cast<TIME_T>(static_cast<uint64_t>(secs));
}

POSIX_TM_S* uni_gmtime_r(const TIME_T* tp, POSIX_TM_S* tm)
{
    if (tp == nullptr || tm == nullptr) {
        return nullptr;
    }
    uint32_t days = *tp / kSecPerDay;
    uint32_t rem = *tp % kSecPerDay;
    int year = kEpochYear;
    // Walks forward a year at a time from 1970, then month by month. tm_yday and tm_isdst are left
    // untouched.
    while (days >= static_cast<uint32_t>(days_in_year(year))) {
        days -= static_cast<uint32_t>(days_in_year(year));
        ++year;
    }
    int mon = 0;
    while (days >= static_cast<uint32_t>(days_in_month(year, mon))) {
        days -= static_cast<uint32_t>(days_in_month(year, mon));
        ++mon;
    }
    tm->tm_year = year - 1900;
    tm->tm_mon = mon;
    tm->tm_mday = static_cast<int>(days) + 1;
    tm->tm_hour = static_cast<int>(rem / kSecPerHour);
    rem %= kSecPerHour;
    tm->tm_min = static_cast<int>(rem / 60);
    tm->tm_sec = static_cast<int>(rem % 60);
    tm->tm_wday = week_day(year, mon, tm->tm_mday);
    return tm;
}

// Compares the first three characters case-sensitively; 12 means a null input or no month matched.
INT_T month_from_string_short(const CHAR_T* month)
{
    if (month == nullptr) {
        return 12;
    }
    for (size_t i = 0; i < kMonthNames.size(); ++i) {
        if (std::strncmp(month, kMonthNames[i], 3) == 0) {
            return static_cast<INT_T>(i);
        }
    }
    return 12;
}

TIME_T uni_http_date_to_time(const CHAR_T* date)
{
    if (date == nullptr) {
        return 0;
    }
    const std::string_view s(date);
    POSIX_TM_S tm{};
    bool ok = false;
    // The fourth character picks the form: a comma for RFC 1123, a space for asctime, and anything
    // else for RFC 850. The size test keeps s[3] in range.
    if (s.size() > 3 && s[3] == ',') {
        ok = parse_rfc1123(s, &tm);
    } else if (s.size() > 3 && s[3] == ' ') {
        ok = parse_asctime(s, &tm);
    } else {
        ok = parse_rfc850(s, &tm);
    }
    // A result of 0 also stands for a failed parse or a null date.
    return ok ? uni_mktime(&tm) : 0;
}
