// The transfer module's events turned into intercom actions: a viewer selects
// the door, the last one leaving hangs up, talkback opens the talk path.
#pragma once

#include "base/types.h"
#include "media/transfer_types.h"

// Argument records of the live events, as the transfer module hands them.
typedef struct {
    UINT_T channel; // the client's index
    UINT_T type;    // TRANSFER_SOURCE_TYPE_E
} C2C_TRANS_CTRL_VIDEO_START;

typedef enum {
    TRANSFER_VIDEO_CLARITY_STANDARD = 0,
    TRANSFER_VIDEO_CLARITY_HIGH = 1,
} TRANSFER_VIDEO_CLARITY_TYPE_E;

typedef struct {
    TRANSFER_VIDEO_CLARITY_TYPE_E clarity;
    VOID_T* pReserved;
} C2C_TRANS_LIVE_CLARITY_PARAM_S;

// Event 18: the ability the device answers.
#define TRANS_ABILITY_QUERY 18
#define APP_ABILITY 7

// The transfer event callback. Events run one at a time under the
// application's lock; 0.
INT_T __RAVU_APP_p2p_event_cb(TRANSFER_EVENT_E event, VOID_T* args);

VOID_T RAVU_APP_Enable_Speaker_CB(BOOL_T on);

// Back to boot state (tests).
VOID_T TransferEventsReset(VOID_T);
