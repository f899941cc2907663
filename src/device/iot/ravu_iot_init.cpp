/*
 * Brings up the device SDK. ravu_iot_init_params starts the services in a fixed order and stops at
 * the first failure. The Wi-Fi init variants then install the hook table, register the
 * application's callbacks, and start the control block with a Variant describing the device kind.
 * Product information is compared with the stored copy before anything is written. A process-wide
 * NwMonitor keeps the last network code, so the cyclic timer's tick reports only changes to the
 * registered callback.
 */
#include "device/iot/ravu_iot_init.h"

#include "base/log/log.h"
#include "base/queue/work_queue.h"
#include "base/sys/platform_init.h"
#include "base/timer/sys_timer.h"
#include "cloud/httpc/http_log_seq.h"
#include "cloud/tls/ravu_tls.h"
#include "device/dp/smart_frame.h"
#include "device/enrol/gw_enrol.h"
#include "device/enrol/gw_reset.h"
#include "device/jobs/cloud_jobs.h"
#include "device/jobs/gw_upgrade.h"
#include "device/jobs/log_file_upload.h"
#include "device/mqc/mqc_app.h"
#include "device/prov/nw_smt_cfg.h"
#include "device_core/ws_db.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The network-status monitor's last reported code (255 before the first
// report). Its timer lives in the control block (nw_stat_moni_tm, 0 when
// none), which deletes it when torn down.
struct NwMonitor {
    // Starting at 255 means the first tick reports whatever code it reads, unless that code is
    // itself 255.
    std::atomic<int> last{255};
};

NwMonitor& nw_monitor()
{
    // This function-local static is built on first use and shared by the tick and by registration.
    static NwMonitor m;
    return m;
}

// The hook table of the device core with every entry this library owns.
VOID_T install_hooks()
{
    // The table starts zeroed, so any entry that no fill call sets stays null.
    GW_CNTL_HOOKS_S hooks = {};
    gw_enrol_fill_hooks(&hooks);
    mqc_app_fill_hooks(&hooks);
    gw_smt_cfg_fill_hooks(&hooks);
    gw_upgrade_fill_hooks(&hooks);
    log_file_upload_fill_hooks(&hooks);
    hooks.ravu_tls_register_constant = ravu_tls_register_constant;
    hooks.http_log_seq_init = http_log_seq_init;
    // The online log service put its sequence callbacks in when it started.
    const GW_CNTL_HOOKS_S* current = gw_cntl_get_hooks();
    hooks.def_err_log_seq_cb = current->def_err_log_seq_cb;
    hooks.router_err_log_seq_cb = current->router_err_log_seq_cb;
    gw_cntl_set_hooks(&hooks);
}

// Holds what differs between the four init calls: the gateway ABI, the device type, the device
// software version to report, and the attached-device attributes.
struct Variant {
    GW_ABI abi;
    DEV_TYPE_T tp;
    const CHAR_T* dev_sw_ver;
    const GW_ATTACH_ATTR_T* attr;
    UINT_T attr_num;
};

OPERATE_RET wf_dev_init(GW_WF_CFG_MTHD_SEL cfg, GW_WF_START_MODE start_mode, const QZ_IOT_CBS_S* cbs,
                        const QZ_IOT_GW_CBS_S* gw_cbs, const CHAR_T* product_key, const CHAR_T* wf_sw_ver,
                        const Variant& v)
{
    install_hooks();
    const GW_CFG_S gw_cfg{v.abi, cfg, FALSE, start_mode};
    // The callbacks are in place before the first step runs on "cmmod".
    gw_register_cbs(cbs);
    if (gw_cbs != nullptr) {
        gw_register_gw_cbs(gw_cbs);
    }
    return gw_cntl_init(&gw_cfg, product_key, wf_sw_ver, v.dev_sw_ver, v.tp, v.attr, v.attr_num);
}

} // namespace

OPERATE_RET ravu_iot_init_params(const CHAR_T* fs_storge_path, const QZ_INIT_PARAMS_S* p_param)
{
    // The platform comes first. Because of this order, a null path is refused only after the
    // platform is already initialised.
    OPERATE_RET op_ret = adapter_platform_init();
    if (op_ret != OPRT_OK) {
        PR_ERR("adapter_platform_init err %d", op_ret);
        return op_ret;
    }
    if (fs_storge_path == nullptr) {
        PR_ERR("NULL fs_storge_path");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("init fs. Path: %s ", fs_storge_path);
    // The store key is the setting kv_db.encrypt_key; the application's key
    // is only its default.
    BYTE_T key[16] = {};
    // Only the 16 bytes of encrypt_key are taken from p_param.
    if (p_param != nullptr) {
        std::memcpy(key, p_param->encrypt_key, sizeof(key));
    }
    op_ret = ws_db_init(fs_storge_path, key, sizeof(key));
    if (op_ret != OPRT_OK) {
        PR_ERR("db init fails %d", op_ret);
        return op_ret;
    }
    op_ret = smart_frame_init();
    if (op_ret != OPRT_OK) {
        PR_ERR("smart frame init fails %d", op_ret);
        return op_ret;
    }
    if (p_param != nullptr) {
        op_ret = log_serv_init(p_param->sys_env, p_param->log_seq_path);
    } else {
        // Without p_param, the online logs get no environment and keep their sequence under the
        // storage path.
        op_ret = log_serv_init(nullptr, fs_storge_path);
    }
    if (op_ret != OPRT_OK) {
        PR_ERR("log_serv_init err %d", op_ret);
        return op_ret;
    }
    op_ret = qz_work_queue_init();
    if (op_ret != OPRT_OK) {
        PR_ERR("qz_work_queue init fails %d", op_ret);
        return op_ret;
    }
    op_ret = ravu_tls_init();
    if (op_ret != OPRT_OK) {
        PR_ERR("ravu tls init fails %d", op_ret);
        return op_ret;
    }
    return OPRT_OK;
}

OPERATE_RET ravu_iot_wf_soc_dev_init(GW_WF_CFG_MTHD_SEL cfg, GW_WF_START_MODE start_mode,
                                     const QZ_IOT_CBS_S* cbs, const CHAR_T* product_key,
                                     const CHAR_T* wf_sw_ver)
{
    if (cbs == nullptr || product_key == nullptr || wf_sw_ver == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // SoC device: virtual gateway, type 0, reporting the Wi-Fi firmware version as its own.
    return wf_dev_init(cfg, start_mode, cbs, nullptr, product_key, wf_sw_ver,
                       {GW_VIRTUAL, 0, wf_sw_ver, nullptr, 0});
}

OPERATE_RET ravu_iot_wf_mcu_dev_init(GW_WF_CFG_MTHD_SEL cfg, GW_WF_START_MODE start_mode,
                                     const QZ_IOT_CBS_S* cbs, const CHAR_T* product_key,
                                     const CHAR_T* wf_sw_ver, const CHAR_T* mcu_sw_ver)
{
    if (cbs == nullptr || product_key == nullptr || wf_sw_ver == nullptr || mcu_sw_ver == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // MCU device: virtual gateway, type 1, reporting the MCU version.
    return wf_dev_init(cfg, start_mode, cbs, nullptr, product_key, wf_sw_ver,
                       {GW_VIRTUAL, 1, mcu_sw_ver, nullptr, 0});
}

OPERATE_RET ravu_iot_wf_gw_init(GW_WF_CFG_MTHD_SEL cfg, GW_WF_START_MODE start_mode, const QZ_IOT_CBS_S* cbs,
                                const QZ_IOT_GW_CBS_S* gw_cbs, const CHAR_T* product_key,
                                const CHAR_T* wf_sw_ver, const GW_ATTACH_ATTR_T* attr, UINT_T attr_num)
{
    if (cbs == nullptr || gw_cbs == nullptr || product_key == nullptr || wf_sw_ver == nullptr ||
        attr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Entity gateway: it has attributes for attached devices but reports no device version.
    return wf_dev_init(cfg, start_mode, cbs, gw_cbs, product_key, wf_sw_ver,
                       {GW_ENTITY, 0, nullptr, attr, attr_num});
}

OPERATE_RET ravu_iot_wf_gw_dev_init(GW_WF_CFG_MTHD_SEL cfg, GW_WF_START_MODE start_mode,
                                    const QZ_IOT_CBS_S* cbs, const QZ_IOT_GW_CBS_S* gw_cbs,
                                    const CHAR_T* product_key, const CHAR_T* wf_sw_ver,
                                    const GW_ATTACH_ATTR_T* attr, UINT_T attr_num)
{
    if (cbs == nullptr || gw_cbs == nullptr || product_key == nullptr || wf_sw_ver == nullptr ||
        attr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Entity gateway with an attached device: it reports the Wi-Fi version and also carries the
    // attributes.
    return wf_dev_init(cfg, start_mode, cbs, gw_cbs, product_key, wf_sw_ver,
                       {GW_ENTITY_ATTH_DEV, 0, wf_sw_ver, attr, attr_num});
}

OPERATE_RET ravu_iot_set_wf_gw_prod_info(const WF_GW_PROD_INFO_S* info)
{
    // uuid and auth key must be present and non-empty; the access-point SSID and password are
    // optional.
    if (info == nullptr || info->uuid == nullptr || info->uuid[0] == '\0' || info->auth_key == nullptr ||
        info->auth_key[0] == '\0') {
        return OPRT_INVALID_PARM;
    }
    GW_BASE_IF_S bi{};
    // snprintf truncates to the field size and always terminates. Because bi is zero-filled, its
    // unused bytes compare equal in the memcmp below.
    std::snprintf(bi.uuid, sizeof(bi.uuid), "%s", info->uuid);
    std::snprintf(bi.auth_key, sizeof(bi.auth_key), "%s", info->auth_key);
    if (info->ap_ssid != nullptr) {
        std::snprintf(bi.ap_ssid, sizeof(bi.ap_ssid), "%s", info->ap_ssid);
    }
    if (info->ap_passwd != nullptr) {
        std::snprintf(bi.ap_passwd, sizeof(bi.ap_passwd), "%s", info->ap_passwd);
    }
    GW_BASE_IF_S stored{};
    // The whole struct is compared byte for byte. A failed read counts as a difference, so the
    // identity is written.
    if (wd_gw_base_if_read(&stored) == OPRT_OK && std::memcmp(&stored, &bi, sizeof(bi)) == 0) {
        return OPRT_OK;
    }
    OPERATE_RET op_ret = wd_gw_base_if_write(&bi);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_base_if_write error:%d", op_ret);
        return op_ret;
    }
    // Only after a new identity is stored are the work state cleared and all device records
    // deleted; any failure returns before the later steps run.
    const GW_WORK_STAT_MAG_S cleared{};
    op_ret = wd_gw_wsm_write(&cleared);
    if (op_ret != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", op_ret);
        return op_ret;
    }
    return wd_dev_if_delete_all();
}

OPERATE_RET ravu_iot_gw_wf_user_cfg(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token)
{
    return gw_wifi_user_cfg(ssid, passwd, token);
}

OPERATE_RET ravu_iot_wf_gw_unactive(VOID_T)
{
    const GW_RESET_S rst{GW_LOCAL_RESET};
    const OPERATE_RET op_ret = gw_unactive(&rst);
    if (op_ret != OPRT_OK) {
        PR_ERR("gw_unactive error");
    }
    return op_ret;
}

OPERATE_RET iot_wf_gw_unactive_custom_mode(INT_T mode)
{
    PR_NOTICE("gw unactive with specific mode:%d", mode);
    GW_CNTL_S* gw = get_gw_cntl();
    // The chosen start mode is written into the control block before the unactivation, so the
    // restart after it uses that mode.
    if (mode == 2) {
        gw->wifi_start_mode = WF_START_AP_FIRST;
    } else if (mode == 3) {
        gw->wifi_start_mode = WF_START_SMART_FIRST;
    } else {
        PR_ERR("wifi mode invalid:%d only support ap first/smart first", mode);
        return OPRT_COM_ERROR;
    }
    return ravu_iot_wf_gw_unactive();
}

VOID_T ravu_iot_nw_stat_monitor_tick(VOID_T)
{
    GW_CNTL_S* gw = get_gw_cntl();
    GW_WIFI_NW_STAT_E code = STAT_LOW_POWER;
    const OPERATE_RET op_ret = get_wf_gw_nw_status(&code);
    if (op_ret != OPRT_OK) {
        PR_ERR("get_wf_gw_nw_status error:%d", op_ret);
        return;
    }
    // exchange stores the new code and returns the old one in a single step. For example, 255→3 is
    // reported, while a following 3→3 stays silent.
    if (nw_monitor().last.exchange(code) == code) {
        return;
    }
    PR_NOTICE("wifi netstat changed to:%d  -->>", code);
    // The callback is read from the control block on every tick, so re-registering takes effect at
    // the next tick.
    if (gw->get_wf_nw_stat_cb != nullptr) {
        gw->get_wf_nw_stat_cb(code);
    }
    PR_NOTICE("wifi netstat changed to:%d  <<--", code);
}

OPERATE_RET ravu_iot_reg_get_wf_nw_stat_cb_params(GET_WF_NW_STAT_CB cb, INT_T min_interval_s)
{
    if (cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("register wifi network monitor. interval:%d", min_interval_s);
    GW_CNTL_S* gw = get_gw_cntl();
    NwMonitor& m = nw_monitor();
    // The timer is created only once. Later registrations reuse it, replacing the callback and
    // restarting the timer with the new interval.
    if (gw->nw_stat_moni_tm == 0) {
        const OPERATE_RET op_ret = sys_add_timer([](TIMER_ID, void*) { ravu_iot_nw_stat_monitor_tick(); },
                                                 nullptr, &gw->nw_stat_moni_tm);
        if (op_ret != OPRT_OK) {
            return op_ret;
        }
    }
    gw->get_wf_nw_stat_cb = cb;
    // Resetting to 255 makes the first tick after this registration report the current code even
    // if it has not changed.
    m.last = 255;
    // The cast comes before the multiplication so the product is computed in TIME_MS; for example,
    // 30 seconds becomes 30000.
    return sys_start_timer(gw->nw_stat_moni_tm, static_cast<TIME_MS>(min_interval_s) * 1000, TIMER_CYCLE);
}

BYTE_T ravu_iot_get_active_stat(VOID_T)
{
    return get_gw_wsm_stat();
}
