// The log-sequence error callbacks of the online log service: they make the
// upload text and hand it on.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "device/jobs/log_serv.h"
#include "device/jobs/log_serv_internal.h"

#include <cstring>

namespace
{

// Uploads the sequence's text on every nth repeat, counting from 0.
void upload_every(LOG_SEQ_S* ls, BYTE_T err_repeat, BYTE_T nth)
{
    if (err_repeat % nth != 0) {
        return;
    }
    CHAR_T* text = nullptr;
    if (make_log_seq_string(ls, &text) != OPRT_OK || text == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    const OPERATE_RET rc = log_serv_upload_custom_seq_log(text);
    if (rc != OPRT_OK) {
        PR_ERR("post seq log fails %d", rc);
    }
    Free(text);
}

} // namespace

VOID_T log_serv_handle_err_log_seq_cb(LOG_SEQ_S* ls, TIME_T, BYTE_T err_repeat)
{
    upload_every(ls, err_repeat, 5);
}

VOID_T log_serv_handle_netcfg_err_log_seq_cb(LOG_SEQ_S* ls, TIME_T, BYTE_T)
{
    if (ls == nullptr) {
        return;
    }
    PR_DEBUG("write %s log ", ls->name);
    // Only the provisioning sequences keep their text for the next upload.
    if (std::strcmp(ls->name, "ap_cfg") != 0 && std::strcmp(ls->name, "smt_cfg") != 0) {
        return;
    }
    CHAR_T* text = nullptr;
    if (make_log_seq_string(ls, &text) != OPRT_OK || text == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    const std::string file = net_cfg_log_file(log_serv_ctx().log_seq_path);
    const OPERATE_RET rc = log_seq_append(file, text);
    Free(text);
    if (rc == OPRT_OK) {
        PR_NOTICE("%s write succ", file.c_str());
    } else {
        PR_ERR("%s write failed %d", file.c_str(), rc);
    }
}
