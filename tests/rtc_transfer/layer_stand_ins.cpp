// The camera layer's skill calls that enrolment makes; this binary never
// enrols, so they only answer.
#include "device/enrol/enrol_hooks.h"

#include <cstdio>

VOID_T iot_gw_skill_result_cb(const CHAR_T*) {}

OPERATE_RET iot_gw_skill_text(CHAR_T* buf, UINT_T len)
{
    std::snprintf(buf, len, "%s", "");
    return OPRT_OK;
}
