#include "device_core/gw_cntl_hooks.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"

namespace
{

VOID_T log_missing(const CHAR_T* name)
{
    PR_DEBUG("no handler for %s", name);
}

// #name turns the argument into the logged text, so default_gw_actived_cb logs "no handler for
// gw_actived_cb"; the unnamed parameter ignores the message.
#define MSG_DEFAULT(name)                                                                                    \
    VOID_T default_##name(MESSAGE*)                                                                          \
    {                                                                                                        \
        log_missing(#name);                                                                                  \
    }
#define TMM_DEFAULT(name)                                                                                    \
    VOID_T default_##name(TM_MSG_S*)                                                                         \
    {                                                                                                        \
        log_missing(#name);                                                                                  \
    }

MSG_DEFAULT(gw_nw_lowpower_cb)
MSG_DEFAULT(gw_nw_smt_cfg_cb)
MSG_DEFAULT(gw_nw_smt_cfg_stop_cb)
MSG_DEFAULT(gw_nw_ap_cfg_cb)
MSG_DEFAULT(gw_nw_ap_cfg_stop_cb)
MSG_DEFAULT(wf_reset_cb)
MSG_DEFAULT(gw_net_conn_set_cb)
MSG_DEFAULT(gw_actived_cb)
MSG_DEFAULT(get_upgrd_if_cb)
MSG_DEFAULT(gw_upload_log_cb)
MSG_DEFAULT(gw_unregister_cb)
MSG_DEFAULT(gw_unactive_cb)
#undef MSG_DEFAULT
TMM_DEFAULT(tmm_get_url_cfg_cb)
TMM_DEFAULT(tmm_gw_register_cb)
TMM_DEFAULT(tmm_gw_actv_cb)
TMM_DEFAULT(tmm_gw_if_sync_cb)
TMM_DEFAULT(tmm_gw_fw_ug_cb)
TMM_DEFAULT(tmm_rst_log_cb)
TMM_DEFAULT(tmm_gw_ugcfg_cb)
TMM_DEFAULT(tmm_short_cb)
TMM_DEFAULT(tmm_long_cb)
TMM_DEFAULT(tmm_gw_monitor_cb)
#undef TMM_DEFAULT

// Without the online log service the upload text at least reaches the log.
VOID_T default_err_log_seq_cb(LOG_SEQ_S* ls, TIME_T, BYTE_T)
{
    CHAR_T* text = nullptr;
    // The text is logged and freed only when make_log_seq_string succeeds; it is passed through
    // log_esc before printing, and the buffer it allocated is released with Free.
    if (make_log_seq_string(ls, &text) == OPRT_OK) {
        PR_WARN("%s", log_esc(text).s);
        Free(text);
    }
}

// Drops both identity texts, so without a transport hook the TLS layer never receives them.
VOID_T default_tls_register_constant(const CHAR_T*, const CHAR_T*) {}

OPERATE_RET default_http_log_seq_init(VOID_T)
{
    return OPRT_OK;
}

// Because get_wf_gw_nw_status tests for 1, this default keeps it from ever reporting a
// cloud-connected code.
INT_T default_get_mqc_conn_stat(VOID_T)
{
    return 0;
}

// The initialiser is positional, so its order must follow GW_CNTL_HOOKS_S: 12 message handlers, 10
// timer callbacks, the "def" and "router" log-sequence callbacks (both default_err_log_seq_cb),
// then the TLS, HTTP and MQTT entries. Two entries of the same type swapped here would still
// compile.
constexpr GW_CNTL_HOOKS_S kDefaults = {
    default_gw_nw_lowpower_cb,     default_gw_nw_smt_cfg_cb,     default_gw_nw_smt_cfg_stop_cb,
    default_gw_nw_ap_cfg_cb,       default_gw_nw_ap_cfg_stop_cb, default_wf_reset_cb,
    default_gw_net_conn_set_cb,    default_gw_actived_cb,        default_get_upgrd_if_cb,
    default_gw_upload_log_cb,      default_gw_unregister_cb,     default_gw_unactive_cb,
    default_tmm_get_url_cfg_cb,    default_tmm_gw_register_cb,   default_tmm_gw_actv_cb,
    default_tmm_gw_if_sync_cb,     default_tmm_gw_fw_ug_cb,      default_tmm_rst_log_cb,
    default_tmm_gw_ugcfg_cb,       default_tmm_short_cb,         default_tmm_long_cb,
    default_tmm_gw_monitor_cb,     default_err_log_seq_cb,       default_err_log_seq_cb,
    default_tls_register_constant, default_http_log_seq_init,    default_get_mqc_conn_stat,
};

// The live table starts as a copy of the defaults, so gw_cntl_get_hooks gives a full table even
// before any set call.
GW_CNTL_HOOKS_S s_hooks = kDefaults;

// Picks the caller's entry when non-NULL, else the default, so no live entry is ever NULL.
template <typename T> VOID_T take(T& dst, T src, T dflt)
{
    dst = src != nullptr ? src : dflt;
}

} // namespace

VOID_T gw_cntl_set_hooks(const GW_CNTL_HOOKS_S* hooks)
{
    // A NULL table restores every default in one copy.
    if (hooks == nullptr) {
        s_hooks = kDefaults;
        return;
    }
    const GW_CNTL_HOOKS_S& d = kDefaults;
    GW_CNTL_HOOKS_S& h = s_hooks;
    // Every entry is rewritten, so a NULL here restores the default even where an earlier call had
    // installed a handler. For example, a table with only tmm_short_cb set leaves the other 26
    // entries at their defaults.
    take(h.gw_nw_lowpower_cb, hooks->gw_nw_lowpower_cb, d.gw_nw_lowpower_cb);
    take(h.gw_nw_smt_cfg_cb, hooks->gw_nw_smt_cfg_cb, d.gw_nw_smt_cfg_cb);
    take(h.gw_nw_smt_cfg_stop_cb, hooks->gw_nw_smt_cfg_stop_cb, d.gw_nw_smt_cfg_stop_cb);
    take(h.gw_nw_ap_cfg_cb, hooks->gw_nw_ap_cfg_cb, d.gw_nw_ap_cfg_cb);
    take(h.gw_nw_ap_cfg_stop_cb, hooks->gw_nw_ap_cfg_stop_cb, d.gw_nw_ap_cfg_stop_cb);
    take(h.wf_reset_cb, hooks->wf_reset_cb, d.wf_reset_cb);
    take(h.gw_net_conn_set_cb, hooks->gw_net_conn_set_cb, d.gw_net_conn_set_cb);
    take(h.gw_actived_cb, hooks->gw_actived_cb, d.gw_actived_cb);
    take(h.get_upgrd_if_cb, hooks->get_upgrd_if_cb, d.get_upgrd_if_cb);
    take(h.gw_upload_log_cb, hooks->gw_upload_log_cb, d.gw_upload_log_cb);
    take(h.gw_unregister_cb, hooks->gw_unregister_cb, d.gw_unregister_cb);
    take(h.gw_unactive_cb, hooks->gw_unactive_cb, d.gw_unactive_cb);
    take(h.tmm_get_url_cfg_cb, hooks->tmm_get_url_cfg_cb, d.tmm_get_url_cfg_cb);
    take(h.tmm_gw_register_cb, hooks->tmm_gw_register_cb, d.tmm_gw_register_cb);
    take(h.tmm_gw_actv_cb, hooks->tmm_gw_actv_cb, d.tmm_gw_actv_cb);
    take(h.tmm_gw_if_sync_cb, hooks->tmm_gw_if_sync_cb, d.tmm_gw_if_sync_cb);
    take(h.tmm_gw_fw_ug_cb, hooks->tmm_gw_fw_ug_cb, d.tmm_gw_fw_ug_cb);
    take(h.tmm_rst_log_cb, hooks->tmm_rst_log_cb, d.tmm_rst_log_cb);
    take(h.tmm_gw_ugcfg_cb, hooks->tmm_gw_ugcfg_cb, d.tmm_gw_ugcfg_cb);
    take(h.tmm_short_cb, hooks->tmm_short_cb, d.tmm_short_cb);
    take(h.tmm_long_cb, hooks->tmm_long_cb, d.tmm_long_cb);
    take(h.tmm_gw_monitor_cb, hooks->tmm_gw_monitor_cb, d.tmm_gw_monitor_cb);
    take(h.def_err_log_seq_cb, hooks->def_err_log_seq_cb, d.def_err_log_seq_cb);
    take(h.router_err_log_seq_cb, hooks->router_err_log_seq_cb, d.router_err_log_seq_cb);
    take(h.ravu_tls_register_constant, hooks->ravu_tls_register_constant, d.ravu_tls_register_constant);
    take(h.http_log_seq_init, hooks->http_log_seq_init, d.http_log_seq_init);
    take(h.get_mqc_conn_stat, hooks->get_mqc_conn_stat, d.get_mqc_conn_stat);
}

const GW_CNTL_HOOKS_S* gw_cntl_get_hooks(VOID_T)
{
    // The pointer stays valid, and a later gw_cntl_set_hooks changes what it shows.
    return &s_hooks;
}
