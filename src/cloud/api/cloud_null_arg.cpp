/*
 * Logs which argument was null and refuses the call with OPRT_INVALID_PARM.
 */
#include "cloud/api/cloud_null_arg.h"

#include "base/log/log.h"

OPERATE_RET cloud_null_arg(const CHAR_T* name)
{
    PR_ERR("%s is null", name);
    return OPRT_INVALID_PARM;
}
