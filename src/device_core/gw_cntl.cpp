// The control block and its start-up: load the stored records, check them
// against this firmware, fall back to the factory state when they no longer
// fit, then register the enrolment messages on "cmmod" and post the first step.
#include "device_core/gw_cntl.h"
#include "device_core/codec_version.h"
#include "device_core/upgrade_state.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/net/wifi_intf.h"
#include "base/outside_text/log_esc.h"
#include "base/queue/cmmod.h"
#include "base/sys/sync_prims.h"
#include "base/sys/sys_calls.h"
#include "base/timer/sys_timer.h"
#include "base/util/str_util.h"
#include "device_core/gw_cntl_hooks.h"
#include "device_core/gw_cntl_internal.h"
#include "device_core/ws_db.h"

#include <array>
#include <cstring>
#include <iterator>
#include <strings.h>

namespace
{

// The one control block. Every public function here works on it, and get_gw_cntl hands out its
// address.
GW_CNTL_S s_gw_cntl;

// The message ids and their handlers, in the block's order.
struct MsgSlot {
    // Member pointer to the block's message id; GW_MSG_ID_INVALID there means the message is not
    // registered.
    MSG_ID GW_CNTL_S::*id;
    MSG_CALLBACK GW_CNTL_HOOKS_S::*cb;
};
// success_proc registers the messages in this order, and release_messages and silence_handlers
// walk the same table. Adding a message therefore takes one entry here plus the block field and
// the hook.
constexpr MsgSlot kMsgs[] = {
    {&GW_CNTL_S::mid_gw_nw_lowpower, &GW_CNTL_HOOKS_S::gw_nw_lowpower_cb},
    {&GW_CNTL_S::mid_gw_nw_smt_cfg, &GW_CNTL_HOOKS_S::gw_nw_smt_cfg_cb},
    {&GW_CNTL_S::mid_gw_nw_smt_cfg_stop, &GW_CNTL_HOOKS_S::gw_nw_smt_cfg_stop_cb},
    {&GW_CNTL_S::mid_gw_nw_ap_cfg, &GW_CNTL_HOOKS_S::gw_nw_ap_cfg_cb},
    {&GW_CNTL_S::mid_gw_nw_ap_cfg_stop, &GW_CNTL_HOOKS_S::gw_nw_ap_cfg_stop_cb},
    {&GW_CNTL_S::mid_wf_reset, &GW_CNTL_HOOKS_S::wf_reset_cb},
    {&GW_CNTL_S::mid_gw_net_conn_set, &GW_CNTL_HOOKS_S::gw_net_conn_set_cb},
    {&GW_CNTL_S::mid_gw_actived, &GW_CNTL_HOOKS_S::gw_actived_cb},
    {&GW_CNTL_S::mid_get_upgrd_if, &GW_CNTL_HOOKS_S::get_upgrd_if_cb},
    {&GW_CNTL_S::mid_gw_upload_log, &GW_CNTL_HOOKS_S::gw_upload_log_cb},
    {&GW_CNTL_S::mid_gw_unregister, &GW_CNTL_HOOKS_S::gw_unregister_cb},
    {&GW_CNTL_S::mid_gw_unactive, &GW_CNTL_HOOKS_S::gw_unactive_cb},
};

// The 11 timer messages made at init; tmm_dev_delete is the device list's own.
struct TmmSlot {
    TM_MSG_S* GW_CNTL_S::*tmm;
    TM_MSG_CB GW_CNTL_HOOKS_S::*cb;
};
// The callback member is null for tmm_dev_delete only; success_proc then uses gw_dev_delete_tm_cb
// in place of a hook.
constexpr TmmSlot kTmms[] = {
    {&GW_CNTL_S::tmm_short, &GW_CNTL_HOOKS_S::tmm_short_cb},
    {&GW_CNTL_S::tmm_long, &GW_CNTL_HOOKS_S::tmm_long_cb},
    {&GW_CNTL_S::tmm_gw_monitor, &GW_CNTL_HOOKS_S::tmm_gw_monitor_cb},
    {&GW_CNTL_S::tmm_get_url_cfg, &GW_CNTL_HOOKS_S::tmm_get_url_cfg_cb},
    {&GW_CNTL_S::tmm_gw_register, &GW_CNTL_HOOKS_S::tmm_gw_register_cb},
    {&GW_CNTL_S::tmm_gw_actv, &GW_CNTL_HOOKS_S::tmm_gw_actv_cb},
    {&GW_CNTL_S::tmm_gw_if_sync, &GW_CNTL_HOOKS_S::tmm_gw_if_sync_cb},
    {&GW_CNTL_S::tmm_gw_fw_ug, &GW_CNTL_HOOKS_S::tmm_gw_fw_ug_cb},
    {&GW_CNTL_S::tmm_rst_log, &GW_CNTL_HOOKS_S::tmm_rst_log_cb},
    {&GW_CNTL_S::tmm_gw_ugcfg, &GW_CNTL_HOOKS_S::tmm_gw_ugcfg_cb},
    {&GW_CNTL_S::tmm_dev_delete, nullptr},
};

// Always leaves dst terminated: after zeroing, at most N - 1 bytes are copied, so a 40-character
// source in a 33-byte field keeps 32 of them. A null source gives an empty field.
template <size_t N> VOID_T copy_text(CHAR_T (&dst)[N], const CHAR_T* src)
{
    memset(dst, 0, N);
    if (src != nullptr) {
        memcpy(dst, src, strnlen(src, N - 1));
    }
}

// Case-insensitive compare used for product keys and versions, so "ABC" and "abc" match.
bool same_nocase(const CHAR_T* a, const CHAR_T* b)
{
    return strcasecmp(a, b) == 0;
}

// What gw_cntl_init was handed.
struct InitInput {
    const GW_CFG_S* cfg;
    const CHAR_T* product_key;
    const CHAR_T* sw_ver;
    // gw_cntl_init replaces a null dev_sw_ver with "", so the strcmp and copy_text calls that use
    // it never see null.
    const CHAR_T* dev_sw_ver; // "" when not given
    DEV_TYPE_T tp;
    const GW_ATTACH_ATTR_T* attr;
    UINT_T attr_num;
};

// No handler of the block runs or starts from the return on: one step reads
// the ids and timers of the others (activation posts the activated step), so
// none may be cleared while any of them is still running.
VOID_T silence_handlers(const GW_CNTL_S& gw)
{
    // Room for every message and every timer, so n cannot exceed the array.
    std::array<MSG_ID, std::size(kMsgs) + std::size(kTmms)> ids{};
    UINT_T n = 0;
    for (const MsgSlot& m : kMsgs) {
        if (gw.*m.id != GW_MSG_ID_INVALID) {
            ids[n++] = gw.*m.id;
        }
    }
    for (const TmmSlot& t : kTmms) {
        if (gw.*t.tmm != nullptr) {
            ids[n++] = (gw.*t.tmm)->msgID;
        }
    }
    // Nothing is called when no message or timer exists, as in a block that failed before
    // success_proc.
    if (n != 0) {
        cmmod_silence_msgcbs(ids.data(), n);
    }
}

VOID_T release_messages(GW_CNTL_S& gw)
{
    // Silencing has to come before unregistering, for the reason given at silence_handlers.
    silence_handlers(gw);
    for (const MsgSlot& m : kMsgs) {
        if (gw.*m.id != GW_MSG_ID_INVALID) {
            cmmod_unreg_msgcb(gw.*m.id);
            gw.*m.id = GW_MSG_ID_INVALID;
        }
    }
    for (const TmmSlot& t : kTmms) {
        if (gw.*t.tmm != nullptr) {
            // Pointers and ids are reset after release, so a later call, for example from
            // gw_cntl_uninit after a failed start, finds nothing to release.
            cmmod_release_tm_msg(gw.*t.tmm);
            gw.*t.tmm = nullptr;
        }
    }
}

VOID_T release_block(GW_CNTL_S& gw)
{
    // Each pointer is tested before release, so a block that failed partway through init_block,
    // with one mutex made and no map, can be released too.
    gw_dev_list_free();
    if (gw.dev_maps != nullptr) {
        hashmap_free(gw.dev_maps);
    }
    if (gw.gw_mutex != nullptr) {
        ReleaseMutex(gw.gw_mutex);
    }
    if (gw.dev_mutex != nullptr) {
        ReleaseMutex(gw.dev_mutex);
    }
    // Nulled so that a second release of the same block frees nothing twice.
    gw.dev_maps = nullptr;
    gw.gw_mutex = nullptr;
    gw.dev_mutex = nullptr;
}

OPERATE_RET post(MSG_ID id)
{
    return cmmod_post_msg(id, nullptr, 0);
}

// Registers the handlers and timer messages, makes the "def" sequence and
// posts the first step by work state.
OPERATE_RET success_proc(GW_CNTL_S& gw)
{
    PR_NOTICE("enter success_proc");
    const GW_CNTL_HOOKS_S* hooks = gw_cntl_get_hooks();
    OPERATE_RET rc = OPRT_OK;
    for (const MsgSlot& m : kMsgs) {
        MSG_ID id = GW_MSG_ID_INVALID;
        // A free id is taken and the hook registered on it. The id is stored only after both steps
        // succeed, so release_messages unregisters only ids that were registered.
        rc = cmmod_get_free_msgid(&id);
        if (rc == OPRT_OK) {
            rc = cmmod_reg_msgcb(id, hooks->*m.cb);
        }
        if (rc != OPRT_OK) {
            PR_ERR("cmmod_reg_msgcb err:%d", rc);
            release_messages(gw);
            return rc;
        }
        gw.*m.id = id;
    }
    for (const TmmSlot& t : kTmms) {
        // Each timer message is stored through its member pointer as soon as it is made; on
        // failure, the ones made so far are released along with the message ids.
        const TM_MSG_CB cb = t.cb != nullptr ? hooks->*t.cb : gw_dev_delete_tm_cb;
        rc = cmmod_cr_tm_msg_hand(cb, nullptr, &(gw.*t.tmm));
        if (rc != OPRT_OK) {
            PR_ERR("cmmod_cr_tm_msg_hand err:%d", rc);
            release_messages(gw);
            return rc;
        }
    }
    // The "def" sequence is made once; a block that already has one keeps it.
    if (gw.log_seq == nullptr) {
        rc = create_log_seq("def", hooks->def_err_log_seq_cb, &gw.log_seq);
        if (rc != OPRT_OK) {
            PR_ERR("create_log_seq err %d", rc);
            release_messages(gw);
            return rc;
        }
    }
    hooks->http_log_seq_init();

    GW_WORK_STAT_MAG_S& wsm = gw.gw_wsm;
    bool provisioning = true;
    MSG_ID first = GW_MSG_ID_INVALID;
    // The first step depends on the connection type: low power, smart config and AP config each
    // post their own step. When nc_tp is none of these, md 1 or 2 chooses smart or AP config and
    // records it in nc_tp, and anything else posts the network-connection step.
    if (wsm.nc_tp == GNC_LOWPOWER) {
        first = gw.mid_gw_nw_lowpower;
        provisioning = false;
    } else if (wsm.nc_tp == GNC_SMART_CFG) {
        first = gw.mid_gw_nw_smt_cfg;
    } else if (wsm.nc_tp == GNC_AP_CFG) {
        first = gw.mid_gw_nw_ap_cfg;
    } else if (wsm.md == 1) {
        wsm.nc_tp = GNC_SMART_CFG;
        first = gw.mid_gw_nw_smt_cfg;
    } else if (wsm.md == 2) {
        wsm.nc_tp = GNC_AP_CFG;
        first = gw.mid_gw_nw_ap_cfg;
    } else {
        first = gw.mid_gw_net_conn_set;
        provisioning = false;
    }
    // Only the two configuration branches count as provisioning; an activated device that enters
    // them is moved back to registered.
    if (provisioning && wsm.stat == GW_ACTIVED) {
        wsm.stat = GW_REGISTERED; // activate again after provisioning
    }
    // Read before the first step is posted: its handler changes the work state on "cmmod".
    const bool window = !(wsm.md == 0 && (wsm.nc_tp == GNC_LOWPOWER || wsm.nc_tp >= GNC_FIN_SMART));
    rc = post(first);
    // The short and long one-shot timers are started only under the low-power or special-mode
    // methods, and only when the window test above held. A failed post or timer start releases
    // every message.
    if (rc == OPRT_OK && window && (gw.mthd == GWCM_LOW_POWER || gw.mthd == GWCM_SPCL_MODE)) {
        // The long timer, with 180000, is started only if the short one, with 10000, started.
        rc = cmmod_start_tm_msg(gw.tmm_short, 10000, TIMER_ONCE);
        if (rc == OPRT_OK) {
            rc = cmmod_start_tm_msg(gw.tmm_long, 180000, TIMER_ONCE);
        }
    }
    if (rc != OPRT_OK) {
        PR_ERR("post first step err:%d", rc);
        release_messages(gw);
    }
    return rc;
}

// The LAN's codec version, chosen from its setting at each start; true when
// it changed. The main channel's is chosen at that channel's start, where its
// broker's URLs are final.
bool choose_lan_codec_version(GW_DESC_IF_S& di)
{
    const CHAR_T* lan_ver = codec_version_choose(CODEC_LINK_LAN).ver;
    // The stored and chosen versions are compared without case, so a stored "V2" against a chosen
    // "v2" counts as unchanged and is not rewritten.
    if (same_nocase(di.lan_prtl_ver, lan_ver)) {
        return false;
    }
    copy_text(di.lan_prtl_ver, lan_ver);
    return true;
}

// Factory state: new description, fresh work state, no devices.
OPERATE_RET reset_factory(GW_CNTL_S& gw, const InitInput& in)
{
    PR_NOTICE("enter reset factory");
    GW_DESC_IF_S& di = gw.gw_if;
    // The whole description, sync included, is zeroed first, so no value stored for a previous
    // product survives.
    memset(&di, 0, sizeof(di));
    copy_text(di.product_key, in.product_key);
    // Its changed result is not needed here, because the whole description is written below
    // anyway.
    choose_lan_codec_version(di);
    copy_text(di.bs_ver, BS_VERSION);
    copy_text(di.cad_ver, CAD_VERSION);
    copy_text(di.cd_ver, CD_VERSION);
    copy_text(di.sw_ver, in.sw_ver);
    di.abi = in.cfg->abi;
    // Device software version and type are stored only for abi below GW_ENTITY; description_fits
    // compares tp under the same condition.
    if (in.cfg->abi < GW_ENTITY) {
        copy_text(di.dev_sw_ver, in.dev_sw_ver);
        di.tp = in.tp;
    }
    if (in.cfg->abi != GW_VIRTUAL) {
        // attr_num is at most GW_ATTR_LMT here: init_block checks it for every abi except
        // GW_VIRTUAL, and only those abis run this loop.
        for (UINT_T i = 0; i < in.attr_num; ++i) {
            di.attr[i].tp = in.attr[i].tp;
            copy_text(di.attr[i].ver, in.attr[i].ver);
        }
        di.attr_num = static_cast<BYTE_T>(in.attr_num);
    }
    // A failed description write is only logged, and the factory path goes on.
    if (wd_gw_desc_if_write(&di) != OPRT_OK) {
        PR_ERR("wd_gw_desc_if_write error");
    }

    GW_WORK_STAT_MAG_S& wsm = gw.gw_wsm;
    memset(&wsm, 0, sizeof(wsm));
    // Old methods start in AP config when the Wi-Fi start mode puts AP first or toggles, and in
    // smart config otherwise; every other method keeps nc_tp 0 from the zeroing.
    if (gw.mthd == GWCM_OLD || gw.mthd == GWCM_OLD_PROD) {
        const bool ap_first =
            gw.wifi_start_mode == WF_START_AP_FIRST || gw.wifi_start_mode == WF_START_AP_TOGGLE;
        wsm.nc_tp = ap_first ? GNC_AP_CFG : GNC_SMART_CFG;
    }
    // Unlike a failed description write, a failed work-state write makes init fail.
    OPERATE_RET rc = wd_gw_wsm_write(&wsm);
    if (rc != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write err:%d", rc);
        return rc;
    }
    GW_ACTV_IF_S probe{};
    // An empty activation record is written only when none is stored; a stored one, or one that
    // fails to read for any other reason, is left as it is.
    if (wd_gw_actv_if_read(&probe) == OPRT_KVS_KEY_NOT_FOUND) {
        GW_ACTV_IF_S empty{};
        rc = wd_gw_actv_if_write(&empty);
        if (rc != OPRT_OK) {
            PR_ERR("wd_gw_actv_if_write err:%d", rc);
            return rc;
        }
    }
    // All stored sub-device records are deleted; gw_cntl_init frees the block's device list before
    // it takes this path.
    wd_dev_if_delete_all();
    if (gw.cbs.gw_status_cb != nullptr) {
        gw.cbs.gw_status_cb(2);
    }
    // From here startup goes on as on the normal path.
    return success_proc(gw);
}

// The work state reads back and its provisioning method is one this firmware
// runs.
bool work_state_fits(GW_CNTL_S& gw)
{
    GW_WORK_STAT_MAG_S& wsm = gw.gw_wsm;
    // The record is read straight into the block, so the later checks and success_proc work with
    // it.
    const OPERATE_RET rc = wd_gw_wsm_read(&wsm);
    if (rc != OPRT_OK) {
        PR_ERR("wd_gw_wsm_read err:%d", rc);
        return false;
    }
    PR_DEBUG("stat:%d nc_tp:%d md:%d", wsm.stat, wsm.nc_tp, wsm.md);
    // These checks apply only to the old, low-power and old-production methods; under any other
    // method, whatever was read is accepted.
    if (gw.mthd == GWCM_OLD || gw.mthd == GWCM_LOW_POWER || gw.mthd == GWCM_OLD_PROD) {
        // A type above AP config with neither an SSID nor a token stored goes to the factory path.
        if (wsm.nc_tp > GNC_AP_CFG && wsm.ssid[0] == '\0' && wsm.token[0] == '\0') {
            PR_ERR("token invalid,go to reset fac");
            return false;
        }
        // Low power is accepted only under the low-power method, and any nonzero md is refused, so
        // the factory path restarts with md 0.
        if ((gw.mthd != GWCM_LOW_POWER && wsm.nc_tp == GNC_LOWPOWER) || wsm.md != 0) {
            // The state a factory device starts in (type 0): the factory path
            // is its normal way on, no fault.
            PR_NOTICE("wifi config method doesn't fit: factory path");
            return false;
        }
    }
    return true;
}

// The stored description is of this product: same abi, product key, type and
// attribute types.
bool description_fits(GW_CNTL_S& gw, const InitInput& in)
{
    GW_DESC_IF_S& di = gw.gw_if;
    // Read into the block; when it does not match, reset_factory overwrites it.
    const OPERATE_RET rc = wd_gw_desc_if_read(&di);
    if (rc != OPRT_OK) {
        PR_ERR("wd_gw_wsm_read err:%d", rc);
        return false;
    }
    PR_DEBUG("gw_cntl.gw_if.abi:%d input:%d", di.abi, in.cfg->abi);
    PR_DEBUG("product_key:%s tp:%d", log_esc(di.product_key).s, di.tp);
    // The factory path stores tp only for abi below 2, so only there can it be compared.
    const bool tp_differs = in.cfg->abi < GW_ENTITY && di.tp != in.tp;
    // Product keys compare without case, while abi must match exactly.
    if (di.abi != in.cfg->abi || !same_nocase(di.product_key, in.product_key) || tp_differs) {
        PR_ERR("abi/pid/tp invalid");
        return false;
    }
    // A virtual gateway stores no attributes, so its check ends here.
    if (in.cfg->abi == GW_VIRTUAL) {
        return true;
    }
    // The count and each type must match in order; versions may differ, because refresh_versions
    // updates them.
    if (di.attr_num != in.attr_num) {
        PR_ERR("attr_num change,gw_if.attr_num:%d attr_num:%d", di.attr_num, static_cast<INT_T>(in.attr_num));
        return false;
    }
    for (UINT_T i = 0; i < in.attr_num; ++i) {
        if (di.attr[i].tp != in.attr[i].tp) {
            PR_ERR("attribute type check fail. idx:%d tp:%d input:%d", static_cast<INT_T>(i), di.attr[i].tp,
                   in.attr[i].tp);
            return false;
        }
    }
    return true;
}

// The activation record reads back (an unreadable one is written empty) and,
// once activated, holds its keys and addresses.
bool activation_fits(GW_CNTL_S& gw, OPERATE_RET* fatal)
{
    GW_ACTV_IF_S& ai = gw.gw_actv;
    const OPERATE_RET rc = wd_gw_actv_if_read(&ai);
    if (rc != OPRT_OK) {
        // On any read failure the block's record is replaced by an empty one, which is then
        // stored.
        memset(&ai, 0, sizeof(ai));
        const OPERATE_RET wr = wd_gw_actv_if_write(&ai);
        // Only a failed write is fatal: *fatal makes gw_cntl_init fail instead of resetting.
        if (wr != OPRT_OK) {
            PR_ERR("wd_gw_actv_if_write err:%d", wr);
            *fatal = wr;
            return false;
        }
        // A missing record sends init to the factory path. Any other read error goes on with the
        // empty record, which the test below rejects only for an activated device.
        if (rc == OPRT_KVS_KEY_NOT_FOUND) {
            PR_ERR("device do't find err:%d", rc);
            return false;
        }
    }
    if (gw.gw_wsm.stat == GW_ACTIVED &&
        (ai.key[0] == '\0' || ai.local_key[0] == '\0' || ai.http_url[0] == '\0' ||
         ai.mq_proto_url[0] == '\0' || ai.time_zone[0] == '\0')) {
        PR_ERR("key/url invalid");
        return false;
    }
    return true;
}

// Brings the stored versions up to this firmware's; once activated the new
// ones are marked to go to the cloud.
void refresh_versions(GW_CNTL_S& gw, const InitInput& in)
{
    GW_DESC_IF_S& di = gw.gw_if;
    // Read before anything changes; it decides whether changed versions are marked for the cloud.
    const bool actived = gw.gw_wsm.stat == GW_ACTIVED;
    bool changed = choose_lan_codec_version(di);
    if (strcmp(di.bs_ver, BS_VERSION) != 0 || !same_nocase(di.sw_ver, in.sw_ver)) {
        copy_text(di.bs_ver, BS_VERSION);
        copy_text(di.sw_ver, in.sw_ver);
        changed = true;
    }
    // For every abi except GW_ENTITY, the device software, cad and cd versions are compared and
    // rewritten together.
    if (in.cfg->abi != GW_ENTITY &&
        (strcmp(di.dev_sw_ver, in.dev_sw_ver) != 0 || strcmp(di.cad_ver, CAD_VERSION) != 0 ||
         strcmp(di.cd_ver, CD_VERSION) != 0)) {
        copy_text(di.dev_sw_ver, in.dev_sw_ver);
        copy_text(di.cad_ver, CAD_VERSION);
        copy_text(di.cd_ver, CD_VERSION);
        changed = true;
    }
    // Attribute versions are compared only for GW_ENTITY, and they are skipped when the device is
    // activated and another version has already changed.
    if (in.cfg->abi == GW_ENTITY && !(actived && changed)) {
        for (UINT_T i = 0; i < in.attr_num; ++i) {
            if (strcmp(di.attr[i].ver, in.attr[i].ver) != 0) {
                copy_text(di.attr[i].ver, in.attr[i].ver);
                changed = true;
            }
        }
    }
    if (!changed) {
        return;
    }
    // sync is set only here; a description that changes before activation is written without it.
    if (actived) {
        di.sync = TRUE; // the versions go to the cloud after activation
    }
    // As in reset_factory, a failed write is only logged.
    if (wd_gw_desc_if_write(&di) != OPRT_OK) {
        PR_ERR("wd_gw_desc_if_write error");
    }
}

// A gateway binds each stored sub-device again.
bool load_devices()
{
    PR_NOTICE("Begin Load Devices");
    UINT_T index = 0;
    INT_T cnt = 0;
    for (;;) {
        DEV_DESC_IF_S ddi{};
        OPERATE_RET rc = wd_dev_if_read(&index, &ddi);
        PR_DEBUG("Index:%d ret:%d devId:%s", static_cast<INT_T>(index), rc, log_esc(ddi.id).s);
        // The loop ends when the read reports a missing key. Any other read error, or a failed
        // bind, stops it with false, and the devices already bound stay in the list until
        // gw_cntl_init frees it.
        if (rc == OPRT_KVS_KEY_NOT_FOUND) {
            break;
        }
        if (rc != OPRT_OK) {
            PR_ERR("wd_dev_if_read err:%d", rc);
            return false;
        }
        rc = gw_lc_bind_device_pk(&ddi, TRUE);
        if (rc != OPRT_OK) {
            PR_ERR("gw_lc_bind_device_pk err:%d", rc);
            return false;
        }
        ++cnt;
    }
    PR_NOTICE("Load Devices Finish. Cnt:%d", cnt);
    return true;
}

// The devices bound again: the device itself once activated, or a gateway's
// stored sub-devices once registered.
bool devices_bound(const GW_CNTL_S& gw, const InitInput& in)
{
    if (in.cfg->abi == GW_ENTITY) {
        // A gateway that was never registered has nothing to load.
        return gw.gw_wsm.stat == GW_UNREGISTERED || load_devices();
    }
    // A single device below the activated state is not bound yet; this test depends on the order
    // of the state values.
    if (gw.gw_wsm.stat < GW_ACTIVED) {
        return true;
    }
    const OPERATE_RET rc = gw_single_dev_bind();
    if (rc != OPRT_OK) {
        PR_ERR("gw_single_dev_bind err:%d", rc);
        return false;
    }
    return true;
}

// The stored state still fits this firmware: work state, description and
// activation are checked, the versions brought up to date and the devices
// bound again. False sends init to the factory path; *fatal is set when init
// must fail instead.
bool stored_state_fits(GW_CNTL_S& gw, const InitInput& in, OPERATE_RET* fatal)
{
    // The checks run in order and stop at the first failure; refresh_versions and the binding run
    // only when all three pass.
    if (!work_state_fits(gw) || !description_fits(gw, in) || !activation_fits(gw, fatal)) {
        return false;
    }
    refresh_versions(gw, in);
    return devices_bound(gw, in);
}

const CHAR_T* country_code(const CHAR_T* stored)
{
    static constexpr const CHAR_T* kKnown[] = {"CN", "US", "JP", "EU"};
    for (const CHAR_T* c : kKnown) {
        // The stored code is matched exactly, case included. Anything not in the list gives "CN",
        // and the function always returns one of its constants rather than the stored buffer.
        if (strcmp(stored, c) == 0) {
            return c;
        }
    }
    return "CN";
}

OPERATE_RET check_input(const GW_CFG_S* cfg, const CHAR_T* product_key, const CHAR_T* sw_ver,
                        const CHAR_T* dev_sw_ver, DEV_TYPE_T tp)
{
    // These checks run before is_init is tested, so a bad argument fails even when the block is
    // already initialised.
    if (cfg == nullptr || product_key == nullptr || sw_ver == nullptr) {
        PR_ERR("Invalid Param. gw init fails");
        return OPRT_INVALID_PARM;
    }
    // Types 2 and above are refused when abi is below GW_ENTITY.
    if (tp >= 2 && cfg->abi < GW_ENTITY) {
        PR_ERR("Invalid Param. gw init fails");
        return OPRT_INVALID_PARM;
    }
    if (!is_valid_version(sw_ver)) {
        PR_ERR("sw_ver:%s", log_esc(sw_ver).s);
        return OPRT_INVALID_PARM;
    }
    // A null or empty dev_sw_ver is allowed; one that is given must be a valid version.
    if (dev_sw_ver != nullptr && dev_sw_ver[0] != '\0' && !is_valid_version(dev_sw_ver)) {
        PR_ERR("dev_sw_ver:%s", log_esc(dev_sw_ver).s);
        return OPRT_INVALID_PARM;
    }
    return OPRT_OK;
}

OPERATE_RET init_block(GW_CNTL_S& gw, const InitInput& in)
{
    const GW_CFG_S* cfg = in.cfg;
    // The callbacks are registered before init, so they are saved across the zeroing; everything
    // else in the block starts from zero.
    const QZ_IOT_CBS_S cbs = gw.cbs; // registered before init
    const QZ_IOT_GW_CBS_S gw_cbs = gw.gw_cbs;
    memset(&gw, 0, sizeof(gw));
    gw.cbs = cbs;
    gw.gw_cbs = gw_cbs;
    // Ids are set to GW_MSG_ID_INVALID, the value the release and silence loops test for; the
    // zeroing leaves the timer pointers null.
    for (const MsgSlot& m : kMsgs) {
        gw.*m.id = GW_MSG_ID_INVALID;
    }
    gw.ap_start = cfg->ap_start;
    gw.mthd = cfg->mthd;
    gw.wifi_start_mode = cfg->wifi_start_mode;
    if (cfg->abi != GW_VIRTUAL) {
        // Attributes are bounded by GW_ATTR_LMT before reset_factory and description_fits index
        // di.attr with them, and a count given without an array is refused.
        if (in.attr_num > GW_ATTR_LMT || (in.attr_num > 0 && in.attr == nullptr)) {
            PR_ERR("attr_num[%d] out of limit,limit is %d", static_cast<INT_T>(in.attr_num), GW_ATTR_LMT);
            return OPRT_INVALID_PARM;
        }
        for (UINT_T i = 0; i < in.attr_num; ++i) {
            if (!is_valid_version(in.attr[i].ver)) {
                PR_ERR("invalid version format[%d]:%s", static_cast<INT_T>(i), log_esc(in.attr[i].ver).s);
                return OPRT_INVALID_PARM;
            }
        }
    }
    gw.is_oem = FALSE;
    // If the second mutex fails, the first one stays; release_block, called from gw_cntl_init,
    // frees it.
    OPERATE_RET rc = CreateMutexAndInit(&gw.gw_mutex);
    if (rc == OPRT_OK) {
        rc = CreateMutexAndInit(&gw.dev_mutex);
    }
    if (rc != OPRT_OK) {
        PR_ERR("CreateMutexAndInit fail %d", rc);
        return rc;
    }
    gw.dev_maps = hashmap_new(5, Malloc, Free);
    if (gw.dev_maps == nullptr) {
        PR_ERR("malloc hashmap error");
        return OPRT_MALLOC_FAILED;
    }
    return OPRT_OK;
}

OPERATE_RET read_identity(GW_CNTL_S& gw)
{
    const OPERATE_RET rc = wd_gw_base_if_read(&gw.gw_base);
    if (rc != OPRT_OK) {
        PR_ERR("wd_gw_base_if_read fail %d", rc);
        // A missing base record is reported as a read failure; any other read error counts as an
        // invalid identity.
        return rc == OPRT_KVS_KEY_NOT_FOUND ? static_cast<OPERATE_RET>(OPRT_DB_READ_FAIL)
                                            : static_cast<OPERATE_RET>(OPRT_GW_IDENTITY_INVALID);
    }
    if (gw.gw_base.uuid[0] == '\0' || gw.gw_base.auth_key[0] == '\0') {
        PR_ERR("uuid authkey invalid");
        return OPRT_GW_IDENTITY_INVALID;
    }
    return OPRT_OK;
}

} // namespace

OPERATE_RET gw_cntl_init(const GW_CFG_S* cfg, const CHAR_T* product_key, const CHAR_T* sw_ver,
                         const CHAR_T* dev_sw_ver, DEV_TYPE_T tp, const GW_ATTACH_ATTR_T* attr,
                         UINT_T attr_num)
{
    OPERATE_RET rc = check_input(cfg, product_key, sw_ver, dev_sw_ver, tp);
    if (rc != OPRT_OK) {
        return rc;
    }
    GW_CNTL_S& gw = s_gw_cntl;
    // Once init has succeeded, a further call does nothing and returns OK. After a failure is_init
    // stays false, so init can be tried again.
    if (gw.is_init) {
        return OPRT_OK;
    }
    // InitInput keeps the caller's pointers, not copies; they are used only until this call
    // returns.
    const InitInput in{cfg, product_key, sw_ver, dev_sw_ver != nullptr ? dev_sw_ver : "", tp, attr, attr_num};
    rc = init_block(gw, in);
    if (rc == OPRT_OK) {
        rc = read_identity(gw);
    }
    if (rc == OPRT_OK) {
        // The identity is registered before either path runs, once uuid and auth key are known to
        // be non-empty.
        gw_cntl_get_hooks()->ravu_tls_register_constant(gw.gw_base.uuid, gw.gw_base.auth_key);
        gw.serial_no = GetSerialNo();
        PR_DEBUG("serial_no:%s", log_esc(gw.serial_no != nullptr ? gw.serial_no : "").s);
        wf_set_country_code(country_code(gw.gw_base.country_code));
        // A production-test device skips every stored-state check and starts at once;
        // set_gw_ext_stat can lock gw_mutex here because init_block has made it.
        if (gw.gw_base.prod_test) {
            set_gw_ext_stat(EXT_PROD_TEST);
            rc = success_proc(gw);
        } else {
            set_gw_ext_stat(EXT_NORMAL_S);
            OPERATE_RET fatal = OPRT_OK;
            if (stored_state_fits(gw, in, &fatal)) {
                rc = success_proc(gw);
            } else {
                gw_dev_list_free(); // a half-loaded list does not survive the factory path
                // A fatal code from activation_fits makes init fail; otherwise the factory state
                // is written and started.
                rc = fatal != OPRT_OK ? fatal : reset_factory(gw, in);
            }
        }
    }
    if (rc != OPRT_OK) {
        PR_ERR("ERR_EXIT is Jumped!!!!");
        // On failure, success_proc has already released its messages or never made them; the log
        // sequence and the block's list, map and mutexes are freed here.
        if (gw.log_seq != nullptr) {
            free_log_seq(gw.log_seq);
            gw.log_seq = nullptr;
        }
        release_block(gw);
        return rc;
    }
    // is_init is set only when every step has succeeded.
    gw.is_init = TRUE;
    return OPRT_OK;
}

VOID_T gw_cntl_uninit(VOID_T)
{
    GW_CNTL_S& gw = s_gw_cntl;
    // Handlers are silenced and released before the block they read is freed.
    release_messages(gw);
    if (gw.log_seq != nullptr) {
        free_log_seq(gw.log_seq);
    }
    release_block(gw);
    // The network-status monitor's timer goes with the block: a block
    // brought up again makes its own.
    if (gw.nw_stat_moni_tm != 0) {
        sys_delete_timer(gw.nw_stat_moni_tm);
    }
    const QZ_IOT_CBS_S cbs = gw.cbs;
    // Only cbs survives the zeroing; unlike in init_block, gw_cbs is cleared too, along with
    // is_init.
    memset(&gw, 0, sizeof(gw));
    gw.cbs = cbs;
    for (const MsgSlot& m : kMsgs) {
        gw.*m.id = GW_MSG_ID_INVALID;
    }
    gw_nw_status_reset();
}

VOID_T gw_cntl_stop(VOID_T)
{
    // Only silences the handlers: ids and timers stay registered, and only gw_cntl_uninit releases
    // them.
    silence_handlers(s_gw_cntl);
}

GW_CNTL_S* get_gw_cntl(VOID_T)
{
    return &s_gw_cntl;
}

VOID_T gw_register_cbs(const QZ_IOT_CBS_S* cbs)
{
    if (cbs != nullptr) {
        s_gw_cntl.cbs = *cbs;
    }
}

VOID_T gw_register_gw_cbs(const QZ_IOT_GW_CBS_S* cbs)
{
    if (cbs != nullptr) {
        s_gw_cntl.gw_cbs = *cbs;
    }
}

VOID_T set_gw_ext_stat(GW_EXT_STAT_T ext_stat)
{
    // Upgrade states are refused and logged, and the stored ext_stat stays unchanged.
    if (ext_stat == EXT_GW_UPGRD || ext_stat == EXT_DEV_UPGRD) {
        // The upgrade's state has its own owner (upgrade_state.h).
        PR_ERR("set gw ext_stat:%d refused: an upgrade state", ext_stat);
        return;
    }
    PR_DEBUG("set gw ext_stat:%d", ext_stat);
    MutexLock(s_gw_cntl.gw_mutex);
    s_gw_cntl.ext_stat = ext_stat;
    MutexUnLock(s_gw_cntl.gw_mutex);
}

GW_EXT_STAT_T get_gw_ext_stat(VOID_T)
{
    // Callers that know only this code see an upgrade here too.
    switch (upgrade_state()) {
    case UPGRADE_DOWNLOADING:
        return EXT_GW_UPGRD;
    case UPGRADE_SUB_ORDERED:
        return EXT_DEV_UPGRD;
    default:
        break;
    }
    // With no upgrade under way, the value stored by set_gw_ext_stat is returned, read under
    // gw_mutex.
    MutexLock(s_gw_cntl.gw_mutex);
    const GW_EXT_STAT_T st = s_gw_cntl.ext_stat;
    MutexUnLock(s_gw_cntl.gw_mutex);
    return st;
}

BYTE_T get_gw_wsm_stat(VOID_T)
{
    // Every work-state accessor takes gw_mutex, so its read or write of the record does not
    // interleave with another accessor's.
    MutexLock(s_gw_cntl.gw_mutex);
    const BYTE_T st = s_gw_cntl.gw_wsm.stat;
    MutexUnLock(s_gw_cntl.gw_mutex);
    return st;
}

VOID_T set_gw_wsm_stat(BYTE_T stat)
{
    MutexLock(s_gw_cntl.gw_mutex);
    s_gw_cntl.gw_wsm.stat = stat;
    MutexUnLock(s_gw_cntl.gw_mutex);
}

BYTE_T get_gw_wsm_nc_tp(VOID_T)
{
    MutexLock(s_gw_cntl.gw_mutex);
    const BYTE_T nc_tp = s_gw_cntl.gw_wsm.nc_tp;
    MutexUnLock(s_gw_cntl.gw_mutex);
    return nc_tp;
}

VOID_T set_gw_wsm_nc_tp(BYTE_T nc_tp)
{
    MutexLock(s_gw_cntl.gw_mutex);
    s_gw_cntl.gw_wsm.nc_tp = nc_tp;
    MutexUnLock(s_gw_cntl.gw_mutex);
}

VOID_T get_gw_wsm(GW_WORK_STAT_MAG_S* wsm)
{
    // The whole record is copied, so stat and nc_tp are read together.
    MutexLock(s_gw_cntl.gw_mutex);
    *wsm = s_gw_cntl.gw_wsm;
    MutexUnLock(s_gw_cntl.gw_mutex);
}

VOID_T set_gw_wsm(const GW_WORK_STAT_MAG_S* wsm)
{
    MutexLock(s_gw_cntl.gw_mutex);
    s_gw_cntl.gw_wsm = *wsm;
    MutexUnLock(s_gw_cntl.gw_mutex);
}

BOOL_T is_gw_oem(VOID_T)
{
    // Read without the mutex; init_block sets it to FALSE.
    return s_gw_cntl.is_oem;
}

VOID_T gw_dev_lock(VOID_T)
{
    // dev_mutex is separate from gw_mutex; each gw_dev_lock is paired with a gw_dev_unlock.
    MutexLock(s_gw_cntl.dev_mutex);
}

VOID_T gw_dev_unlock(VOID_T)
{
    MutexUnLock(s_gw_cntl.dev_mutex);
}
