// The regions' default addresses, settings of the deployment:
// "cloud.region.<CODE>.api" (an HTTPS address ending in "/d.json") and
// "cloud.region.<CODE>.mqtt" (a broker host) for AY, AZ, EU, UE and WE, and
// "cloud.wechat.api", "cloud.wechat.mqtt", "cloud.wechat.time_zone" for the
// WeChat variant. The built-in values are names under the reserved ".invalid"
// domain, so nothing leaves a host until a deployment sets its own.
#pragma once

#include "base/types.h"

#define CLOUD_REGION_URL_LEN 128

// The region's code as the tables know it (case-insensitive; any other code,
// or none, is "AZ").
const CHAR_T* cloud_region_code(const CHAR_T* region);
// 0, or -2 when the setting does not fit `len`.
OPERATE_RET cloud_region_api_url(const CHAR_T* region, CHAR_T* out, UINT_T len);
OPERATE_RET cloud_region_mqtt_host(const CHAR_T* region, CHAR_T* out, UINT_T len);
// "api", "mqtt" or "time_zone" of the WeChat variant.
OPERATE_RET cloud_wechat_setting(const CHAR_T* what, CHAR_T* out, UINT_T len);
