// The LAN service and the LAN access-point provisioning as enrolment reaches
// them. Their services define these.
#pragma once

#include "base/types.h"

typedef VOID_T (*AP_NW_CFG_FINISH_CB)(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token);

// wechat: the WeChat variant of the LAN service (never built: always FALSE).
OPERATE_RET lan_pro_cntl_init(BOOL_T wechat);
OPERATE_RET lan_ap_nw_cfg_start(AP_NW_CFG_FINISH_CB finish_cb);
OPERATE_RET lan_ap_nw_cfg_stop(VOID_T);
