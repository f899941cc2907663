// Reports of the intercom's own data points: the doorbell state of each door
// and whether a door is unlocked. Every report goes through the controller
// hook record's data-point report; the lock state last reported for each door
// is kept in the application's state block.
#pragma once

#include "base/types.h"

#define DP_DOORBELL_1 239
#define DP_DOORBELL_2 240
#define DP_DOOR1_UNLOCK 241
#define DP_DOOR2_UNLOCK 242

// Door 0 reports data point 239, door 1 data point 240, as the enum "0" (state 0,
// ringing) or "1" (state 1, normal). Another door or state reports nothing.
VOID_T ResponedDoorbell(INT_T door, INT_T state);
// Door 0 reports data point 241, door 1 data point 242, as bool value, every
// time (the answer to an unlock command, the state at start-up); the value is
// kept as the door's reported state.
VOID_T ResponedDoorUnlock(INT_T door, BOOL_T value);
// The same report, made only when the value differs from the door's reported
// state (a station's unlock report, the end of its unlock time). TRUE when it
// was reported.
BOOL_T ReportDoorLockChange(INT_T door, BOOL_T value);
// Whether the door's reported state is unlocked (FALSE for another door).
BOOL_T DoorShownOpen(INT_T door);
// Reports the door's reported state again and changes nothing: the answer to
// a command that opened nothing.
VOID_T ReportDoorKept(INT_T door);
// An unlock command's answer: the door is reported unlocked and the unlock
// time starts (never cut short) with the length of the station's last
// reported opening, so a door the station never confirms shows locked again
// when that time ends. The station's own report restarts it with its length.
VOID_T DoorOpenedByCommand(INT_T door);
