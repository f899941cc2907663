// The device control block: identity, work state, description and versions,
// activation data, the device list, the application's callbacks, the timer
// messages and message ids of enrolment. Filled once by gw_cntl_init; read by
// every service through get_gw_cntl (no lock for reading; ext_stat and the
// work state's stat only through their accessors, the device list only under
// dev_mutex).
#pragma once

#include "base/net/wifi_types.h"
#include "base/queue/msg_queue.h"
#include "base/sys/system.h"
#include "base/util/hashmap.h"
#include "device_core/dc_errno.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_records.h"
#include "device_core/log_seq.h"

// Versions this firmware writes into "gw_di".
#define BS_VERSION "30.01"
#define CAD_VERSION "1.0.1"
#define CD_VERSION "1.0.0"

#define GW_MSG_ID_INVALID 0xFFFF

// mthd: provisioning method.
typedef BYTE_T GW_WF_CFG_MTHD_SEL;
enum : GW_WF_CFG_MTHD_SEL {
    GWCM_OLD = 0,       // provisioning mode stays until configured
    GWCM_LOW_POWER = 1, // timed window, then low power
    GWCM_SPCL_MODE = 2, // timed window, then normal work
    GWCM_OLD_PROD = 3,  // as 0
};

// wifi_start_mode: which provisioning comes first after a factory state.
typedef BYTE_T GW_WF_START_MODE;
enum : GW_WF_START_MODE {
    WF_START_AP_FIRST = 0,
    WF_START_SMART_FIRST = 1,
    WF_START_AP_TOGGLE = 2,
    WF_START_SMART_TOGGLE = 3,
};

typedef BYTE_T GW_EXT_STAT_T;
enum : GW_EXT_STAT_T {
    EXT_UNAUTH = 0,
    EXT_PROD_TEST = 1,
    EXT_NORMAL_S = 2,
    EXT_GW_UPGRD = 3,
    EXT_DEV_UPGRD = 4,
    EXT_REG_FAIL = 6,
    EXT_NET_FAIL = 7,
    EXT_CLOUD_REFUSED = 8,
};

// Network-status codes of get_wf_gw_nw_status.
typedef BYTE_T GW_WIFI_NW_STAT_E;
enum : GW_WIFI_NW_STAT_E {
    STAT_LOW_POWER = 0,
    STAT_UNPROVISION = 1,
    STAT_AP_STA_UNCFG = 2,
    STAT_AP_STA_DISC = 3,
    STAT_AP_STA_CONN = 4,
    STAT_STA_DISC = 5,
    STAT_STA_CONN = 6,
    STAT_CLOUD_CONN = 7,
    STAT_AP_CLOUD_CONN = 8,
    STAT_REG_FAIL = 9,
    STAT_OFFLINE = 10,
    STAT_MQTT_ONLINE = 11,
    STAT_MQTT_OFFLINE = 12,
    STAT_UNPROVISION_AP_STA_UNCFG = 13,
};

// get_gw_nw_status.
enum : BYTE_T {
    GNS_UNVALID = 0,
    GNS_LAN_VALID = 1,
    GNS_WAN_VALID = 2,
};

// Records of other services, completed by their owners as `struct NAME {...}`.
typedef struct FW_UG_S FW_UG_S;
typedef struct QZ_RECV_OBJ_DP_S QZ_RECV_OBJ_DP_S;
typedef struct QZ_RECV_RAW_DP_S QZ_RECV_RAW_DP_S;
typedef struct QZ_DP_QUERY_S QZ_DP_QUERY_S;
typedef struct UPGRADE_MGR_S UPGRADE_MGR_S;

// gw_status_cb: 0 a reset begins, 1 activation stored, 2 reset to factory at
// start-up, 3 activated and the cloud services start.
typedef BYTE_T GW_STATUS_E;
// gw_reset_cb: 0 local factory reset, 1 remote unactivation, 2 local
// unactivation, 3 remote factory reset.
typedef BYTE_T GW_RESET_TYPE_E;

typedef VOID_T (*GW_STATUS_CHANGED_CB)(GW_STATUS_E status);
typedef INT_T (*GW_UG_INFORM_CB)(const FW_UG_S* fw);
typedef VOID_T (*GW_RESET_IFM_CB)(GW_RESET_TYPE_E type);
typedef VOID_T (*DEV_OBJ_DP_CMD_CB)(const QZ_RECV_OBJ_DP_S* dp);
typedef VOID_T (*DEV_RAW_DP_CMD_CB)(const QZ_RECV_RAW_DP_S* dp);
typedef VOID_T (*DEV_DP_QUERY_CB)(const QZ_DP_QUERY_S* dp_qry);
typedef INT_T (*DEV_UG_INFORM_CB)(const CHAR_T* dev_id, const FW_UG_S* fw);

// The application's callbacks, in this order; each may be absent.
typedef struct {
    GW_STATUS_CHANGED_CB gw_status_cb;
    GW_UG_INFORM_CB gw_ug_cb;
    GW_RESET_IFM_CB gw_reset_cb;
    DEV_OBJ_DP_CMD_CB dev_obj_dp_cb;
    DEV_RAW_DP_CMD_CB dev_raw_dp_cb;
    DEV_DP_QUERY_CB dev_dp_query_cb;
    DEV_UG_INFORM_CB dev_ug_cb;
} QZ_IOT_CBS_S;

typedef INT_T (*GW_PERMIT_ADD_DEV_CB)(BYTE_T tp, BOOL_T permit, UINT_T timeout);
typedef VOID_T (*GW_DEV_DEL_CB)(const CHAR_T* dev_id);
typedef OPERATE_RET (*GW_DEV_GRP_INFM_CB)(BYTE_T action, const CHAR_T* dev_id, const CHAR_T* grp_id);
typedef OPERATE_RET (*GW_DEV_SCENE_INFM_CB)(BYTE_T action, const CHAR_T* dev_id, const CHAR_T* grp_id,
                                            const CHAR_T* sce_id);
typedef VOID_T (*GW_BIND_DEV_INFORM_CB)(const CHAR_T* dev_id, OPERATE_RET op_ret);
typedef OPERATE_RET (*GW_CLOUD_STREAM_GW_PRC_CB)(const CHAR_T* data, UINT_T len);
typedef OPERATE_RET (*GW_P2P_MSG_PRC_CB)(const CHAR_T* data, UINT_T len);

typedef struct {
    GW_PERMIT_ADD_DEV_CB gw_add_dev_cb;
    GW_DEV_DEL_CB gw_del_cb;
    GW_DEV_GRP_INFM_CB gw_dev_grp_cb;
    GW_DEV_SCENE_INFM_CB gw_dev_scene_cb;
    GW_BIND_DEV_INFORM_CB gw_ifm_cb;
    GW_CLOUD_STREAM_GW_PRC_CB gw_cloud_stream_gw_prc_cb;
    GW_P2P_MSG_PRC_CB gw_p2p_msg_prc_cb;
} QZ_IOT_GW_CBS_S;

// Start configuration of gw_cntl_init.
typedef struct {
    GW_ABI abi;
    GW_WF_CFG_MTHD_SEL mthd;
    BOOL_T ap_start;
    GW_WF_START_MODE wifi_start_mode;
} GW_CFG_S;

typedef VOID_T (*GET_WF_NW_STAT_CB)(GW_WIFI_NW_STAT_E stat);

typedef struct {
    MUTEX_HANDLE gw_mutex; // guards ext_stat and gw_wsm.stat
    CHAR_T* serial_no;
    GW_WF_CFG_MTHD_SEL mthd;
    BOOL_T ap_start;
    GW_WF_START_MODE wifi_start_mode;
    GW_EXT_STAT_T ext_stat;
    BOOL_T is_oem;
    BOOL_T is_init;
    LOG_SEQ_S* log_seq; // "def": provisioning and enrolment

    GW_BASE_IF_S gw_base;
    GW_WORK_STAT_MAG_S gw_wsm;
    GW_DESC_IF_S gw_if;
    GW_ACTV_IF_S gw_actv;

    MUTEX_HANDLE dev_mutex; // guards the device list
    UINT_T dev_num;
    DEV_CNTL_N_S* dev;
    map_t dev_maps;

    QZ_IOT_CBS_S cbs;
    QZ_IOT_GW_CBS_S gw_cbs;
    UPGRADE_MGR_S* upgrade;

    TM_MSG_S* tmm_get_url_cfg;
    TM_MSG_S* tmm_gw_register;
    TM_MSG_S* tmm_gw_actv;
    TM_MSG_S* tmm_gw_if_sync;
    TM_MSG_S* tmm_dev_bind;
    TM_MSG_S* tmm_dev_if_sync;
    TM_MSG_S* tmm_force_upd_log;
    TM_MSG_S* tmm_rst_log;
    TM_MSG_S* tmm_gw_fw_ug;
    TM_MSG_S* tmm_dev_fw_ug;
    TM_MSG_S* tmm_gw_ugcfg;
    TM_MSG_S* tmm_get_dev_list;
    TM_MSG_S* tmm_dev_delete;
    TM_MSG_S* tmm_short;
    TM_MSG_S* tmm_long;
    TM_MSG_S* tmm_gw_monitor;
    TM_MSG_S* tmm_gw_security_verify;

    MSG_ID mid_gw_nw_lowpower;
    MSG_ID mid_gw_nw_smt_cfg;
    MSG_ID mid_gw_nw_smt_cfg_stop;
    MSG_ID mid_gw_nw_ap_cfg;
    MSG_ID mid_gw_nw_ap_cfg_stop;
    MSG_ID mid_wf_reset;
    MSG_ID mid_gw_net_conn_set;
    MSG_ID mid_gw_actived;
    MSG_ID mid_get_upgrd_if;
    MSG_ID mid_gw_upload_log;
    MSG_ID mid_gw_unregister;
    MSG_ID mid_gw_unactive;

    TIMER_ID nw_stat_moni_tm;
    GET_WF_NW_STAT_CB get_wf_nw_stat_cb;
} GW_CNTL_S;

// Loads and checks the stored records (a record that no longer fits resets
// to the factory state), registers the message handlers and timer messages
// on "cmmod" and posts the first enrolment step. A second call returns 0.
// Codes: -2 bad arguments; -935 no identity record; -936 identity unreadable
// or empty; else the first failing code.
OPERATE_RET gw_cntl_init(const GW_CFG_S* cfg, const CHAR_T* product_key, const CHAR_T* sw_ver,
                         const CHAR_T* dev_sw_ver, DEV_TYPE_T tp, const GW_ATTACH_ATTR_T* attr,
                         UINT_T attr_num);
// Undoes gw_cntl_init (message ids, timer messages, sequences, device list,
// mutexes) so that a later init starts afresh. For tests and shut-down.
// Waits for a step still running on "cmmod"; none starts after it.
VOID_T gw_cntl_uninit(VOID_T);
// The first half of a shut-down: from the return on no step of the block
// runs or starts, and a running one has returned. The services the steps
// start (the MQTT channel of the activated step) are stopped after this and
// before gw_cntl_uninit, as they read the block until they end.
VOID_T gw_cntl_stop(VOID_T);

GW_CNTL_S* get_gw_cntl(VOID_T);
VOID_T gw_register_cbs(const QZ_IOT_CBS_S* cbs);
VOID_T gw_register_gw_cbs(const QZ_IOT_GW_CBS_S* cbs);

// The upgrade codes (EXT_GW_UPGRD, EXT_DEV_UPGRD) are not set here: the
// upgrade state's owner holds them (upgrade_state.h), and reading gives them
// while it does.
VOID_T set_gw_ext_stat(GW_EXT_STAT_T ext_stat);
GW_EXT_STAT_T get_gw_ext_stat(VOID_T);
// The work state (gw_wsm.stat): enrolment and reset change it on their
// threads while every service asks it on its own, so once the control block
// is up it is read and changed through these only.
BYTE_T get_gw_wsm_stat(VOID_T);
VOID_T set_gw_wsm_stat(BYTE_T stat);
// The provisioning way (gw_wsm.nc_tp): the network status reads it on the
// MQTT thread while enrolment changes it on its own.
BYTE_T get_gw_wsm_nc_tp(VOID_T);
VOID_T set_gw_wsm_nc_tp(BYTE_T nc_tp);
// A copy of the whole work state, and its replacement (a reset).
VOID_T get_gw_wsm(GW_WORK_STAT_MAG_S* wsm);
VOID_T set_gw_wsm(const GW_WORK_STAT_MAG_S* wsm);
BOOL_T is_gw_oem(VOID_T);

OPERATE_RET get_wf_gw_nw_status(GW_WIFI_NW_STAT_E* nw_stat);
// 0 no network, 1 local network only, 2 cloud reachable.
BYTE_T get_gw_nw_status(VOID_T);
OPERATE_RET gw_get_ip(NW_IP_S* ip);
OPERATE_RET gw_get_rssi(SCHAR_T* rssi);
OPERATE_RET gw_get_wakeup_data(UINT_T* wakeup_data);
OPERATE_RET gw_mqtt_status(BOOL_T online);

VOID_T gw_dev_lock(VOID_T);
VOID_T gw_dev_unlock(VOID_T);
