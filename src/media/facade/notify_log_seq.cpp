/*
 * Keeps one process-wide "notify" log sequence, created under a mutex on the first call and handed
 * out by each later call. If creation fails, the slot stays empty, so the next call tries again.
 */
#include "media/facade/notify_log_seq.h"

#include "base/log/log.h"
#include "device_core/gw_cntl_hooks.h"

#include <mutex>

namespace
{

struct NotifyLogSeqCntl {
    std::mutex lock;
    LOG_SEQ_S* seq = nullptr;
};

NotifyLogSeqCntl s_notify_ls;

} // namespace

OPERATE_RET notify_log_seq_init(LOG_SEQ_S** log_seq)
{
    std::lock_guard<std::mutex> guard(s_notify_ls.lock);
    if (s_notify_ls.seq == nullptr) {
        // Errors go to the online log service through the core's sequence callback.
        const OPERATE_RET rc =
            create_log_seq("notify", gw_cntl_get_hooks()->def_err_log_seq_cb, &s_notify_ls.seq);
        if (rc != OPRT_OK) {
            PR_ERR("create log seq <http> fail..%d", rc);
            s_notify_ls.seq = nullptr;
            return rc;
        }
    }
    // A null log_seq lets a caller make sure the sequence exists without taking it.
    if (log_seq != nullptr) {
        *log_seq = s_notify_ls.seq;
    }
    return OPRT_OK;
}
