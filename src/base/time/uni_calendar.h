// The calendar of the time service: broken-down time, conversions between it
// and POSIX time (UTC, proleptic Gregorian), and HTTP dates.
#pragma once

#include "base/types.h"

typedef struct {
    INT_T tm_sec;
    INT_T tm_min;
    INT_T tm_hour;
    INT_T tm_mday;
    INT_T tm_mon;
    INT_T tm_year;
    INT_T tm_wday;
} POSIX_TM_S;

TIME_T uni_mktime(const POSIX_TM_S* tm);
POSIX_TM_S* uni_gmtime_r(const TIME_T* tp, POSIX_TM_S* tm);
TIME_T uni_http_date_to_time(const CHAR_T* date);
INT_T month_from_string_short(const CHAR_T* month);
