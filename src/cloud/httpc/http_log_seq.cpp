/*
 * Creates the "http" log sequence lazily and only once, under a mutex, and hands out its pointer.
 * A failed creation leaves the pointer null, so a later init call tries again.
 */
#include "cloud/httpc/http_log_seq.h"

#include "base/log/log.h"
#include "device_core/gw_cntl_hooks.h"

#include <mutex>

namespace
{

struct HttpLogSeqCntl {
    std::mutex lock; // two first callers must not make two sequences
    LOG_SEQ_S* seq = nullptr;
};

HttpLogSeqCntl s_http_ls;

} // namespace

OPERATE_RET http_log_seq_init(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_http_ls.lock);
    if (s_http_ls.seq != nullptr) {
        return OPRT_OK;
    }
    const OPERATE_RET rc = create_log_seq("http", gw_cntl_get_hooks()->def_err_log_seq_cb, &s_http_ls.seq);
    if (rc != OPRT_OK) {
        PR_ERR("create log seq <http> fail..%d", rc);
        s_http_ls.seq = nullptr;
    }
    return rc;
}

LOG_SEQ_S* get_http_log_seq_hand(VOID_T)
{
    std::lock_guard<std::mutex> guard(s_http_ls.lock);
    return s_http_ls.seq;
}
