// What the device core calls in the layers above it: the enrolment, upgrade
// and online-log handlers run on "cmmod", the transport's TLS identity, HTTP
// log sequence and MQTT state. Install the table with gw_cntl_set_hooks before
// gw_cntl_init; an entry left NULL keeps its default, so the core runs alone:
// handlers log "no handler for <name>", the log-sequence callbacks log the
// upload text at level 1, get_mqc_conn_stat answers 0, the others do nothing.
#pragma once

#include "base/queue/msg_queue.h"
#include "device_core/log_seq.h"

typedef struct {
    // The 12 message handlers, in the order of the message ids of GW_CNTL_S.
    MSG_CALLBACK gw_nw_lowpower_cb;
    MSG_CALLBACK gw_nw_smt_cfg_cb;
    MSG_CALLBACK gw_nw_smt_cfg_stop_cb;
    MSG_CALLBACK gw_nw_ap_cfg_cb;
    MSG_CALLBACK gw_nw_ap_cfg_stop_cb;
    MSG_CALLBACK wf_reset_cb;
    MSG_CALLBACK gw_net_conn_set_cb;
    MSG_CALLBACK gw_actived_cb;
    MSG_CALLBACK get_upgrd_if_cb;
    MSG_CALLBACK gw_upload_log_cb;
    MSG_CALLBACK gw_unregister_cb;
    MSG_CALLBACK gw_unactive_cb;

    // The 10 timer-message callbacks (tmm_dev_delete is the core's own).
    TM_MSG_CB tmm_get_url_cfg_cb;
    TM_MSG_CB tmm_gw_register_cb;
    TM_MSG_CB tmm_gw_actv_cb;
    TM_MSG_CB tmm_gw_if_sync_cb;
    TM_MSG_CB tmm_gw_fw_ug_cb;
    TM_MSG_CB tmm_rst_log_cb;
    TM_MSG_CB tmm_gw_ugcfg_cb;
    TM_MSG_CB tmm_short_cb;
    TM_MSG_CB tmm_long_cb;
    TM_MSG_CB tmm_gw_monitor_cb;

    // Error callback of the sequence "def" (provisioning and enrolment).
    LOG_SEQ_ERROR_PROC_CB def_err_log_seq_cb;
    // Error callback of the sequence "router", made when the link to the
    // router drops. The sequence is freed right after the callback returns:
    // copy whatever is kept (such as its upload text) before returning.
    LOG_SEQ_ERROR_PROC_CB router_err_log_seq_cb;

    // Hands the identity texts (owned by the control block) to the TLS layer.
    VOID_T (*ravu_tls_register_constant)(const CHAR_T* p_uuid, const CHAR_T* p_authkey);
    // Creates the HTTP client's log sequence.
    OPERATE_RET (*http_log_seq_init)(VOID_T);
    // 1 while the main MQTT channel is subscribed, else 0.
    INT_T (*get_mqc_conn_stat)(VOID_T);
} GW_CNTL_HOOKS_S;

// Copies the table; NULL restores every default.
VOID_T gw_cntl_set_hooks(const GW_CNTL_HOOKS_S* hooks);
// The table in force, with every entry filled (defaults where none was given).
const GW_CNTL_HOOKS_S* gw_cntl_get_hooks(VOID_T);
