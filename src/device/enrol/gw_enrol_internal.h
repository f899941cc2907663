// What the enrolment files share: the retry counters and the handlers each
// file defines for the hook table.
#pragma once

#include "base/queue/msg_queue.h"
#include "base/timer/timer_queue.h"
#include "base/types.h"

#include <cJSON.h>

#include <atomic>

namespace enrol
{

// The three retry counters of enrolment, each set back when its step succeeds.
struct Counters {
    BYTE_T no_network = 0;
    BYTE_T url_fail = 0;
    BYTE_T actv_fail = 0;
    // Since the process started, never set back (gw_enrol_get_failures).
    std::atomic<UINT_T> no_network_rounds{0};
    std::atomic<UINT_T> url_failures{0};
    std::atomic<UINT_T> actv_failures{0};
    std::atomic<UINT_T> actv_incomplete{0};
    std::atomic<UINT_T> ugcfg_failures{0};
    std::atomic<UINT_T> ugcfg_retries{0};
    std::atomic<UINT_T> ugcfg_next_min{0};
};
Counters& counters();

// Starts a timer message once after ms; logs a failure.
OPERATE_RET start_once(TM_MSG_S* tm, TIME_MS ms);

// Starts the access point of provisioning ("Lumivale-XXXX" by default).
OPERATE_RET wf_ap_config();

// Stores the cloud's activation result: the device id and description, the
// schema and the device bound (for a single device), the keys, and the state
// activated. TRUE when all of it was stored.
bool store_activation(const cJSON* result);
// The dynamic configuration's answer applied: zone, summer table, "ackId".
void apply_dynamic_cfg(const cJSON* result);

} // namespace enrol

VOID_T gw_net_conn_set_msg(MESSAGE* msg);
VOID_T gw_actived_msg(MESSAGE* msg);
VOID_T gw_get_url_cfg_tm(TM_MSG_S* tm);
VOID_T gw_register_tm(TM_MSG_S* tm);
VOID_T gw_actv_tm(TM_MSG_S* tm);
VOID_T gw_if_sync_tm(TM_MSG_S* tm);
VOID_T gw_rst_log_tm(TM_MSG_S* tm);
VOID_T gw_ugcfg_tm(TM_MSG_S* tm);
VOID_T gw_short_tm(TM_MSG_S* tm);
VOID_T gw_long_tm(TM_MSG_S* tm);
VOID_T gw_wf_reset_msg(MESSAGE* msg);
VOID_T gw_unactive_msg(MESSAGE* msg);
VOID_T gw_unregister_msg(MESSAGE* msg);
