// SD-card recordings for phone sessions: the month and day queries, playback
// and download requests handed to the SD-card service, and the played frames
// handed back to the transfer module.
#pragma once

#include "base/types.h"
#include "media/hooks/transfer_types.h"

// Each returns the event callback's result: 0, or -1 for a refused request
// (and the day query's failed allocation).
INT_T TransferPbQueryMonth(C2C_TRANS_QUERY_PB_MONTH_REQ* req);
INT_T TransferPbQueryDay(C2C_TRANS_QUERY_PB_DAY_RESP* resp);
INT_T TransferPbStart(const C2C_TRANS_CTRL_PB_START* req);
// Events 11-15: pause, resume, mute, unmute, stop.
INT_T TransferPbControl(TRANSFER_EVENT_E event, const C2C_TRANS_CTRL_PB_CHANNEL* req);
INT_T TransferDlStart(const C2C_TRANS_CTRL_DL_START* req);
// Events 20-23: stop, pause, resume, cancel.
INT_T TransferDlControl(TRANSFER_EVENT_E event, const C2C_TRANS_CTRL_PB_CHANNEL* req);
