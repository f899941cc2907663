// The transfer module's events turned into intercom actions: a viewer selects
// the door, the last one leaving hangs up, talkback opens the talk path.
#pragma once

#include "base/types.h"
#include "media/hooks/transfer_types.h"

// The ability the device answers to event 18.
#define APP_ABILITY 7

// The transfer event callback. Viewer, talk and clarity events run one at a
// time under the application's lock; SD-card requests outside it. 0, or -1
// for a refused request (a missing record, a date the card service cannot
// take, an unwired service) and for the day query's failed allocation.
INT_T __RAVU_APP_p2p_event_cb(TRANSFER_EVENT_E event, VOID_T* args);

VOID_T RAVU_APP_Enable_Speaker_CB(BOOL_T on);

// Starts the transfer module once, with the application's callbacks and the
// media description: 0 when started now or before, else the module's result
// (a later call tries again).
OPERATE_RET RAVU_APP_Enable_P2PTransfer(UINT_T max_users);

// Back to boot state, the transfer module not started (tests).
VOID_T TransferEventsReset(VOID_T);
VOID_T TransferStartReset(VOID_T);
