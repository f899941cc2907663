// Calls of enrolment up into the layers above the device library. The camera
// layer defines the skill calls, the RTC layer the reset notice.
#pragma once

#include "base/types.h"

// The activation result's "skillResult" (absent: NULL) handed to the camera
// layer's skill parser.
VOID_T iot_gw_skill_result_cb(const CHAR_T* skill_result);
// The camera layer's skill text for the cloud, written into buf (len bytes).
OPERATE_RET iot_gw_skill_text(CHAR_T* buf, UINT_T len);
// A device reset stored its work state: the RTC layer drops what it kept.
VOID_T iot_gw_reset_cb(VOID_T);
