// Init and start: one copy of the start parameters brings the device core up.
#include "media/facade/ipc_sdk_ctl.h"
#include "media/facade/notify_log_seq.h"

#include "base/log/log.h"
#include "base/sys/sync_prims.h"
#include "cloud/api/ipc_log_upload.h"
#include "device/iot/ravu_iot_init.h"
#include "device/prov/lan_pro.h"
#include "media/stream_storage/stream_storage.h"
#include "platform/settings.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The copy must hold terminated texts whatever the caller left in its arrays.
template <size_t N> void terminate(CHAR_T (&text)[N])
{
    // Writing a zero into the last slot cuts any text of N-1 or more characters to N-1. For
    // example, a 70-character storage_path in the 65-byte array keeps its first 64 characters.
    text[N - 1] = '\0';
}

// The SD recorder's card state goes out as a value data point.
OPERATE_RET sd_status_report(UINT_T dpid, INT_T value)
{
    // The value is passed by address with a count of 1, and the device id is left null. Only the
    // low byte of dpid reaches the report.
    return ravu_ipc_dp_report(nullptr, static_cast<BYTE_T>(dpid), PROP_VALUE, &value, 1);
}

} // namespace

// The whole record is copied into the shared control block, so later calls use that copy and not
// the caller's struct; the callbacks are copied as pointers. inited is set only after the core
// parameters, the mutex, the notify sequence and the SD hook are all in place.
OPERATE_RET ravu_ipc_init_sdk(const RAVU_IPC_ENV_VAR_S* p_var)
{
    if (p_var == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    IPC_SDK_CTL_S& ctl = *ipc_sdk_ctl();
    RAVU_IPC_ENV_VAR_S& env = ctl.env;
    env = *p_var;
    terminate(env.storage_path);
    terminate(env.product_key);
    terminate(env.uuid);
    terminate(env.auth_key);
    terminate(env.p2p_id);
    terminate(env.dev_sw_version);
    terminate(env.dev_serial_num);

    QZ_INIT_PARAMS_S params{};
    std::snprintf(params.sys_env, sizeof params.sys_env, "%s", "arm-himix100-linux");
    // The log-sequence path holds at most 63 characters of the storage path.
    const size_t path_len = strnlen(env.storage_path, sizeof params.log_seq_path - 1);
    std::memcpy(params.log_seq_path, env.storage_path, path_len);
    OPERATE_RET op_ret = ravu_iot_init_params(env.storage_path, &params);
    if (op_ret != OPRT_OK) {
        PR_ERR("ravu_iot_init err %d", op_ret);
        return op_ret;
    }
    // A log-upload failure is only logged; init goes on and can still succeed.
    op_ret = ravu_ipc_log_upload_init();
    if (op_ret != OPRT_OK) {
        PR_ERR("ravu_ipc_log_upload_init err %d", op_ret);
    }
    // The mutex survives repeated init calls and is created only on the first one.
    if (ctl.notify_mutex == nullptr) {
        op_ret = CreateMutexAndInit(&ctl.notify_mutex);
        if (op_ret != OPRT_OK) {
            PR_ERR("notify mutex err %d", op_ret);
            return op_ret;
        }
    }
    op_ret = notify_log_seq_init(&ctl.notify_seq);
    if (op_ret != OPRT_OK) {
        return op_ret;
    }
    ravu_ipc_ss_set_dp_report(sd_status_report);
    ctl.inited = TRUE;
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_start_sdk(WIFI_INIT_MODE_E wifi_mode, const CHAR_T* pToken)
{
    IPC_SDK_CTL_S& ctl = *ipc_sdk_ctl();
    // Without the parameters the core would start with an empty identity.
    if (!ctl.inited) {
        PR_ERR("sdk not inited");
        return OPRT_COM_ERROR;
    }
    // WIFI_INIT_NULL and any other value fail here, before any state of the core is touched.
    if (wifi_mode != WIFI_INIT_AUTO && wifi_mode != WIFI_INIT_AP && wifi_mode != WIFI_INIT_DEBUG) {
        PR_ERR("ravu sdk wifi mode is err %d", static_cast<int>(wifi_mode));
        return OPRT_INVALID_PARM;
    }
    RAVU_IPC_ENV_VAR_S& env = ctl.env;
    const WF_GW_PROD_INFO_S prod{env.uuid, env.auth_key, nullptr, nullptr};
    OPERATE_RET op_ret = ravu_iot_set_wf_gw_prod_info(&prod);
    if (op_ret != OPRT_OK) {
        PR_ERR("ravu_iot_set_wf_gw_prod_info err %d", op_ret);
        return op_ret;
    }
    // cbs is zero-filled, so any callback the application left null reaches the core as null.
    QZ_IOT_CBS_S cbs{};
    cbs.gw_status_cb = env.status_changed_cb;
    cbs.gw_ug_cb = env.gw_ug_cb;
    cbs.gw_reset_cb = env.gw_rst_cb;
    cbs.dev_obj_dp_cb = env.dev_obj_dp_cb;
    cbs.dev_raw_dp_cb = env.dev_raw_dp_cb;
    cbs.dev_dp_query_cb = env.dev_dp_query_cb;
    // Only AUTO starts with smart configuration; both AP and DEBUG start with the access point.
    const GW_WF_START_MODE start_mode =
        wifi_mode == WIFI_INIT_AUTO ? WF_START_SMART_FIRST : WF_START_AP_FIRST;
    op_ret = ravu_iot_wf_soc_dev_init(GWCM_OLD, start_mode, &cbs, env.product_key, env.dev_sw_version);
    if (op_ret != OPRT_OK) {
        PR_ERR("ravu_iot_wf_soc_dev_init err %d", op_ret);
        return op_ret;
    }
    if (env.status_changed_cb != nullptr) {
        // The same status callback is also registered for network-status changes, so it receives
        // both kinds of status.
        ravu_iot_reg_get_wf_nw_stat_cb_params(env.status_changed_cb, 5);
    }
    op_ret = lan_pro_cntl_init(FALSE);
    if (op_ret != OPRT_OK) {
        PR_ERR("lan_pro_cntl_init error:%d", op_ret);
        return op_ret;
    }
    // A failed join is only logged, and start still returns OK. A null token is sent as an empty
    // string.
    if (wifi_mode == WIFI_INIT_DEBUG) {
        // The debug network is a setting, not a credential in the code.
        const std::string ssid = plat_setting_text("wifi.debug_ssid", "wexo", 1, 32, false);
        const std::string passwd = plat_setting_text("wifi.debug_passwd", "wexo", 0, 64, true);
        op_ret = ravu_iot_gw_wf_user_cfg(ssid.c_str(), passwd.c_str(), pToken != nullptr ? pToken : "");
        if (op_ret != OPRT_OK) {
            PR_ERR("ravu_iot_gw_wf_user_cfg err %d", op_ret);
        }
    }
    return OPRT_OK;
}
