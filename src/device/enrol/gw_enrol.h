// Enrolment: from the provisioning receivers' credentials and binding token
// through the connect, address, register, activation and activated steps on
// "cmmod", and the ways back (Wi-Fi reset, unactivation, unregistration).
#pragma once

#include "base/types.h"
#include "device_core/gw_cntl_hooks.h"
#include "device_core/gw_records.h"

// wf_station_connect: the router was not found (the step goes on).
enum : OPERATE_RET {
    OPRT_WF_NOT_FIND_ASS_SSID = -1006,
};

// The binding token: 2 characters region, 8 token, then the registration key
// (4 kept); at most 16 characters of ASCII letters and digits. -2 without a
// token (except after AirKiss) or with any other character, -1 when longer.
OPERATE_RET gw_user_token_bind(const CHAR_T* token);
// A binding token as the cloud issues it: 1 to 16 ASCII letters and digits
// (region, token, registration key). A refusal is logged in one line.
BOOL_T gw_token_usable(const CHAR_T* token);
// A receiver finished: type 3 smart, 4 access point, 5 AirKiss (others -2).
OPERATE_RET gw_nw_cfg_finish(GW_NW_CFG_TP_T type, const CHAR_T* ssid, const CHAR_T* passwd,
                             const CHAR_T* token);
// The access-point provisioning's finish: stops the access point and the
// provisioning window, then finishes with type 4.
VOID_T gw_ap_nw_cfg_finish(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token);
// Configuration by the application itself (-2 without token or SSID).
OPERATE_RET gw_wifi_user_cfg(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token);
// New credentials for an activated device (else -1; -2 without SSID).
OPERATE_RET gw_wifi_modify_and_conn(const CHAR_T* ssid, const CHAR_T* passwd);
// 0 smart provisioning next, 1 access point, 2 toggle; -1 before init.
OPERATE_RET gw_wifi_reset(BYTE_T type);
// Only 2: stores the activation and tells the application (gw_status_cb(1)).
OPERATE_RET set_gw_active(BYTE_T stat);

// The next provisioning for a Wi-Fi reset of type rst_tp (0 smart, 1 access
// point, 2 toggle): works on wsm (nc_tp, md; for method 2 read from the store
// first, so stat and nc_tp are the stored ones). -1 for a method above 3.
OPERATE_RET gw_wifi_reset_decide(BYTE_T rst_tp, BOOL_T remote, GW_WORK_STAT_MAG_S* wsm);

// The enrolment steps that failed since the process started, by step; each
// failure also logs one line.
typedef struct {
    UINT_T no_network;           // lookup rounds that found no network
    UINT_T url_lookup;           // failed lookups of the cloud's addresses
    UINT_T activation;           // failed activations
    UINT_T incomplete;           // activation answers missing a member: nothing stored
    UINT_T dynamic_cfg;          // failed fetches of the dynamic configuration
    UINT_T dynamic_cfg_retries;  // retries of that fetch armed
    UINT_T dynamic_cfg_next_min; // minutes to the latest of them (0: none yet)
} GW_ENROL_FAILURES_S;
VOID_T gw_enrol_get_failures(GW_ENROL_FAILURES_S* out);

// Fills the enrolment entries of the device core's hook table: the message
// handlers and timer callbacks of enrolment and reset.
VOID_T gw_enrol_fill_hooks(GW_CNTL_HOOKS_S* hooks);
