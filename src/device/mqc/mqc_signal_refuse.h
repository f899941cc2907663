// Signalling (protocol 302) refused by the main channel before the RTC
// engine could see it: an offer is answered "disconnect", so its caller
// learns at once instead of waiting for an answer that never comes.
#pragma once

#include "base/types.h"

#include <cJSON.h>

#define MQC_SIGNAL_PROTOCOL 302

// root: the received document. Publishes a "disconnect" with close_reason
// reason when its "data" is an offer addressed by a header; anything else
// is left as it is. The reply's header names this device as "from" and the
// offer's sender as "to", its other members copied from the offer.
VOID_T mqc_signal_refuse(const cJSON* root, INT_T reason);
