// The public bring-up of the device SDK: the services in their order, the
// Wi-Fi device variants that start the control block, the product
// information, the network-status monitor and the local unactivation.
#pragma once

#include "base/types.h"
#include "device_core/gw_cntl.h"

typedef struct {
    BYTE_T encrypt_key[16]; // the store key's default when the setting is not given
    CHAR_T sys_env[47 + 1];
    CHAR_T log_seq_path[63 + 1];
} QZ_INIT_PARAMS_S;

typedef struct {
    CHAR_T* uuid;
    CHAR_T* auth_key;
    CHAR_T* ap_ssid;
    CHAR_T* ap_passwd;
} WF_GW_PROD_INFO_S;

// Platform, store, data-point engine, online logs, work queue, TLS; the
// first failing step's code (-2 without a storage path). A second call
// fails at the first step.
OPERATE_RET ravu_iot_init_params(const CHAR_T* fs_storge_path, const QZ_INIT_PARAMS_S* p_param);

OPERATE_RET ravu_iot_wf_soc_dev_init(GW_WF_CFG_MTHD_SEL cfg, GW_WF_START_MODE start_mode,
                                     const QZ_IOT_CBS_S* cbs, const CHAR_T* product_key,
                                     const CHAR_T* wf_sw_ver);
OPERATE_RET ravu_iot_wf_mcu_dev_init(GW_WF_CFG_MTHD_SEL cfg, GW_WF_START_MODE start_mode,
                                     const QZ_IOT_CBS_S* cbs, const CHAR_T* product_key,
                                     const CHAR_T* wf_sw_ver, const CHAR_T* mcu_sw_ver);
OPERATE_RET ravu_iot_wf_gw_init(GW_WF_CFG_MTHD_SEL cfg, GW_WF_START_MODE start_mode, const QZ_IOT_CBS_S* cbs,
                                const QZ_IOT_GW_CBS_S* gw_cbs, const CHAR_T* product_key,
                                const CHAR_T* wf_sw_ver, const GW_ATTACH_ATTR_T* attr, UINT_T attr_num);
OPERATE_RET ravu_iot_wf_gw_dev_init(GW_WF_CFG_MTHD_SEL cfg, GW_WF_START_MODE start_mode,
                                    const QZ_IOT_CBS_S* cbs, const QZ_IOT_GW_CBS_S* gw_cbs,
                                    const CHAR_T* product_key, const CHAR_T* wf_sw_ver,
                                    const GW_ATTACH_ATTR_T* attr, UINT_T attr_num);

// -2 without uuid or auth key. The same identity again changes nothing;
// another one is stored and the work state and device records are cleared.
OPERATE_RET ravu_iot_set_wf_gw_prod_info(const WF_GW_PROD_INFO_S* info);
OPERATE_RET ravu_iot_gw_wf_user_cfg(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token);
OPERATE_RET ravu_iot_wf_gw_unactive(VOID_T);
// 2: access point first, 3: smart first, then a local unactivation; other -1.
OPERATE_RET iot_wf_gw_unactive_custom_mode(INT_T mode);

// Calls cb with the network-status code every min_interval_s seconds when it
// changed (the first tick always); -2 without a callback.
OPERATE_RET ravu_iot_reg_get_wf_nw_stat_cb_params(GET_WF_NW_STAT_CB cb, INT_T min_interval_s);
// The monitor's tick (its timer's function), for tests that drive it.
VOID_T ravu_iot_nw_stat_monitor_tick(VOID_T);

BYTE_T ravu_iot_get_active_stat(VOID_T);
