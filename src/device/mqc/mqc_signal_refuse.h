// Signalling (protocol 302) refused by the main channel before the RTC
// engine could see it: an offer is answered "disconnect", so its caller
// learns at once instead of waiting for an answer that never comes.
#pragma once

#include "base/types.h"

#include <cJSON.h>

#define MQC_SIGNAL_PROTOCOL 302
// The longest id a refusal echoes.
#define MQC_SIGNAL_ID_MAX 64

// root: the received document. Publishes a "disconnect" with close_reason
// reason when its "data" is an offer addressed by a header; anything else
// is left as it is. The reply's header names this device as "from" and the
// offer's sender as "to", its ids copied from the offer. Only ids of a plain
// form are echoed (letters, digits, '-', '_', 1 to MQC_SIGNAL_ID_MAX): an
// offer whose "from" or "sessionid" is of another form gets no reply (one
// line), another id of another form is echoed empty.
VOID_T mqc_signal_refuse(const cJSON* root, INT_T reason);
