// The data-point module "dpmod": one thread for the data-point commands (cloud,
// LAN, schedules) and the LAN report fan-out, used through the module calls
// (module.h). Nothing posted here may wait on the network: a cloud call on
// "cmmod" that waits out its time-outs (the cloud's HTTPS unreachable) never
// holds back a door's order or the phone's report.
#pragma once

#include "base/queue/module.h"

// Starts the module once; later calls return OPRT_OK.
OPERATE_RET dpmod_init(VOID_T);
// The module, null before dpmod_init.
MODULE_HANDLE dpmod(VOID_T);
