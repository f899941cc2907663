// Enrolment's calls into the camera layer: the capability text sent with the
// activation, and the cloud's answer to it.
#include "base/log/log.h"
#include "device/enrol/enrol_hooks.h"
#include "media/skill/ipc_skill.h"

VOID_T iot_gw_skill_result_cb(const CHAR_T* skill_result)
{
    // The cloud's view of the capabilities changes nothing on this device.
    PR_DEBUG("skill result %s", skill_result != nullptr ? skill_result : "none");
}

OPERATE_RET iot_gw_skill_text(CHAR_T* buf, UINT_T len)
{
    return ravu_ipc_skill_text(buf, len) >= 0 ? OPRT_OK : OPRT_COM_ERROR;
}
