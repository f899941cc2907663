// The time frame (command 27) to the intercom controller. The board's clock is
// set to local time from the cloud's time first, so the controller and the
// board agree. Sent at start-up, hourly and on the controller's request.
#pragma once

#include "base/types.h"

// Where the cloud's time comes from (the SDK's time service).
typedef struct {
    // POSIX seconds and zone offset in seconds; 0 on success.
    OPERATE_RET (*get_service_time)(TIME_T* time_utc, INT_T* time_zone);
    // Whether time_utc lies in summer time; 0 on success.
    OPERATE_RET (*check_in_dls)(TIME_T time_utc, BOOL_T* is_dls);
} SERVER_TIME_SOURCE_S;

// Sets the source; NULL forgets it (no time frame can then be sent).
VOID_T SetServerTimeSource(const SERVER_TIME_SOURCE_S* source);

// Only once the cloud link has been up: sets the clock to the cloud's local
// time and sends the time frame. OPRT_OK when the frame went out.
OPERATE_RET SendServerTime(VOID_T);

// Sets the board's clock to `local` seconds; logs why when it cannot (a time
// past the board clock's range is refused, never wrapped). OPRT_OK when set.
OPERATE_RET SetBoardClock(INT64_T local);
