// The SDK's clock: POSIX time kept as the last set time plus monotonic time since,
// the time zone, up to six summer-time ranges, its own calendar and HTTP dates.
#pragma once

#include "base/time/uni_calendar.h"
#include "base/types.h"

typedef struct {
    TIME_T posix_min;
    TIME_T posix_max;
} SUM_ZONE_S;

#define SUM_ZONE_TAB_LMT 6
typedef struct {
    INT_T cnt;
    SUM_ZONE_S zone[SUM_ZONE_TAB_LMT];
} SUM_ZONE_TBL_S;

OPERATE_RET uni_time_init(VOID_T);
TIME_T uni_time_get_posix(VOID_T);
SYS_TICK_T uni_time_get_posix_ms(VOID_T);
OPERATE_RET uni_time_get(POSIX_TM_S* tm);
OPERATE_RET uni_time_set_posix(TIME_T time, INT_T update_source);
OPERATE_RET uni_time_set(const POSIX_TM_S* tm);
OPERATE_RET uni_time_check_time_sync(VOID_T);
OPERATE_RET uni_get_system_time(TIME_S* pSecTime, TIME_MS* pMsTime);
OPERATE_RET uni_set_time_zone(const CHAR_T* time_zone);
OPERATE_RET uni_get_time_zone_seconds(INT_T* time_zone);
VOID_T uni_set_sum_zone_tbl(const SUM_ZONE_S* zone, UINT_T cnt);
BOOL_T uni_is_in_sum_zone(TIME_T time);
// Local time of t (0: now): zone offset, plus 3600 s when t lies in a summer range.
OPERATE_RET uni_local_time_get_custom(TIME_T in_time, POSIX_TM_S* tm);
OPERATE_RET uni_local_time_get(POSIX_TM_S* tm);
OPERATE_RET uni_sum_time_get(POSIX_TM_S* tm);
TIME_T uni_sum_time_get_posix(VOID_T);
