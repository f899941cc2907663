// The MQTT channel's way into the log-file upload handler on "cmmod".
#include "base/queue/cmmod.h"
#include "device/jobs/cloud_jobs.h"
#include "device_core/gw_cntl.h"

#include <string>

OPERATE_RET gw_upload_log(const CHAR_T* data, UINT_T len)
{
    if (data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const std::string request(data, len); // sent on with its terminator
    return cmmod_post_msg_malloc(get_gw_cntl()->mid_gw_upload_log, request.c_str(),
                                 static_cast<MSG_DATA_LEN>(request.size() + 1));
}
