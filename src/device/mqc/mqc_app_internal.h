// Shared by the main channel's files: the control block and the steps each
// file gives the others.
#pragma once

#include "base/sys/sync_prims.h"
#include "device/guard/cmd_guard.h"
#include "device/mqc/mqc_app.h"
#include "device/mqc/mqc_client_slot.h"
#include "device_core/gw_records.h"

#include <atomic>
#include <mutex>

typedef struct {
    // Its mutex also orders the handler table's writers.
    MqcClientSlot client;
    // Start (on enrolment's thread) and stop (a power-off) one at a time:
    // each sets up or clears the whole block.
    std::mutex life;
    CHAR_T send_topic[43];
    // Without TLS: commands checked by the replay guard. Publishers on any
    // thread read it to note what they send.
    std::atomic<BOOL_T> enable_time_check;
    // Commands taken and documents published (on the plain link only); its
    // floor is kept in the store under CMD_GUARD_RECORD_MQTT.
    CMD_GUARD_S replay;
    // Registration may come while the client's thread dispatches: an entry
    // is written whole before the count that shows it.
    MQC_DATA_HANDLER_S mqc_hand_arr[MQC_HANDLER_MAX];
    std::atomic<UINT_T> mqc_handler_cnt;
    // Written by the client's thread, read by anyone (mqc_app_get_refusals).
    struct {
        std::atomic<UINT_T> undecoded, device_only, own_seq, guard, upgrade_hold;
    } refused;
    std::atomic<UINT_T> unsigned_links; // plain links in the unsigned form (warned)
} MQC_APP_MGR_S;

MQC_APP_MGR_S* mqc_mgr(VOID_T);

// The main channel's client for the length of one call (see MqcClientHold).
class MqcClient : public MqcClientHold
{
public:
    MqcClient() : MqcClientHold(mqc_mgr()->client) {}
};
// Registers this channel's own protocols (5 to 51).
VOID_T mqc_app_register_own_handlers(VOID_T);
// The client's link callbacks.
VOID_T mqc_app_on_connected(VOID_T);
VOID_T mqc_app_on_disconnected(VOID_T);
VOID_T mqc_app_on_deny(BYTE_T deny_times);
INT_T mqc_app_permit(VOID_T);
VOID_T mqc_app_update_auth(VOID_T);
