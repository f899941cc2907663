// The address lookup: the API, MQTT and media addresses and the time zone of
// the device's region, asked of the cloud before and after activation.
#pragma once

#include "base/types.h"
#include "device_core/gw_records.h"

#include <cJSON.h>

// Region default, then "ravu.device.config.get" 4.1 under the auth key (not
// yet activated, with "other" {"token":..,"region":..}) or
// "ravu.device.region.config.get" 1.0 under the device key; an activated
// lookup answered API_OR_API_VERSION_WRONG falls back to the region's
// defaults. The token and region must be letters and digits (-2). A result
// that lacks a member, or holds one too long or of the wrong type, is -2 and
// changes nothing.
OPERATE_RET http_gw_get_cloud_url(VOID_T);
// The WeChat variant: fixed addresses and time zone from settings; 0.
OPERATE_RET wechat_gw_set_cloud_url(VOID_T);

OPERATE_RET httpc_gw_get_urlcfg_v41(const CHAR_T* url, const CHAR_T* uuid, const CHAR_T* auth_key,
                                    const CHAR_T* token, const CHAR_T* region, cJSON** result);
OPERATE_RET httpc_gw_region_cfg_get_v10(const CHAR_T* url, const CHAR_T* active_key, const CHAR_T* gw_id,
                                        const CHAR_T* region, cJSON** result);

// Copies a lookup result into actv: all six addresses (each at most 128
// characters) must be there, "stdTimeZone" (at most 10) is optional; not
// yet activated, "summer_time_zone" becomes "dstIntervals" printed when
// under 257 characters, else empty. -2 and actv unchanged otherwise.
OPERATE_RET gw_cloud_url_copy(const cJSON* result, BOOL_T actived, GW_ACTV_IF_S* actv);
