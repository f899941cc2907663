// The MQTT channel's way into the upgrade request handler on "cmmod".
#include "base/log/log.h"
#include "base/queue/cmmod.h"
#include "device/jobs/gw_upgrade.h"

OPERATE_RET gw_get_upgrd_if(GW_UG_MAG_S* ug)
{
    if (ug == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return cmmod_post_msg(get_gw_cntl()->mid_get_upgrd_if, ug, sizeof(GW_UG_MAG_S));
}
