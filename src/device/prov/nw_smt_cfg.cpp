// Smart configuration between enrolment and the sniffer.
#include "device/prov/nw_smt_cfg.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/queue/cmmod.h"
#include "device/enrol/gw_enrol.h"
#include "device/prov/ak_bc.h"
#include "device/prov/wf_nw_cfg.h"
#include "device_core/gw_cntl.h"

#include <cstring>

namespace
{
struct SmtResult {
    INT_T type;
    INT_T random;
    WL_CFG_COM_IF_S wl_if;
};

// On the capture thread, under the sniffer's mutex: only posts.
VOID_T smt_finish(INT_T type, WL_CFG_COM_IF_S* wl_if)
{
    SmtResult r{};
    r.type = type;
    r.random = type == NW_CFG_TYPE_AIRKISS ? get_airkiss_random() : -1;
    r.wl_if = *wl_if;
    const OPERATE_RET ret = cmmod_post_msg_malloc(get_gw_cntl()->mid_gw_nw_smt_cfg_stop, &r, sizeof(r));
    if (ret != OPRT_OK) {
        PR_ERR("smart config result post failed:%d", ret);
    }
}

VOID_T smt_cfg_msg(MESSAGE*)
{
    const OPERATE_RET ret = wf_nw_cfg_start(smt_finish);
    if (ret != OPRT_OK) {
        PR_ERR("wf_nw_cfg_start error:%d", ret);
    }
}

VOID_T smt_cfg_stop_msg(MESSAGE* msg)
{
    WF_NW_CFG_VIEW_S v{};
    wf_nw_cfg_view(&v);
    wf_nw_cfg_stop();
    if (msg == nullptr || msg->pMsgData == nullptr) {
        return; // a plain stop
    }
    SmtResult r{};
    const BOOL_T whole = msg->msgDataLen == sizeof(r);
    if (whole) {
        std::memcpy(&r, msg->pMsgData, sizeof(r));
    }
    Free(msg->pMsgData);
    if (!whole || !v.running) {
        return; // a second receiver's result after the first one ended it
    }
    if (r.type == NW_CFG_TYPE_AIRKISS) {
        // AirKiss carries a random byte in place of the token.
        const CHAR_T random[2] = {static_cast<CHAR_T>(r.random), '\0'};
        gw_nw_cfg_finish(GNC_FIN_AIRKISS, r.wl_if.ssid, r.wl_if.passwd, random);
    } else {
        gw_nw_cfg_finish(GNC_FIN_SMART, r.wl_if.ssid, r.wl_if.passwd, r.wl_if.token);
    }
}
} // namespace

VOID_T gw_smt_cfg_fill_hooks(GW_CNTL_HOOKS_S* hooks)
{
    hooks->gw_nw_smt_cfg_cb = smt_cfg_msg;
    hooks->gw_nw_smt_cfg_stop_cb = smt_cfg_stop_msg;
}
