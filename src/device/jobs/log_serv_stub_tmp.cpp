#include "device/jobs/log_serv.h"
OPERATE_RET log_serv_upload_custom_seq_log(const CHAR_T*)
{
    return OPRT_COM_ERROR;
}
