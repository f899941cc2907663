// Enrolment's smart-configuration messages: "start" runs the sniffer with the
// finish below, "stop" ends it. A receiver's result is posted with the stop
// message, so that the sniffer is stopped (its capture thread joined) and the
// result handed to enrolment on "cmmod", never on the capture thread.
#pragma once

#include "device_core/gw_cntl_hooks.h"

// Fills the two message handlers of the hook table.
VOID_T gw_smt_cfg_fill_hooks(GW_CNTL_HOOKS_S* hooks);
