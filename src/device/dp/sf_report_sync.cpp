// The synchronous raw and statistics reports: the one report path, always
// sent, and the caller waits for the cloud's answer before setting the
// report states of what it reported.
#include "base/crypto/base64.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "device/dp/smart_frame_internal.h"
#include "device/mqc/mqc_app.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

// Rendezvous between the waiting reporter and the publish callback. It lives on the reporter's
// stack and reaches the callback as prv, and done is only read or written under m.
struct DP_SYNC_REPORT_S {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    OPERATE_RET op_ret = OPRT_OK;
};

// Stores the cloud's result and sets done under the lock. Because the waiter tests done under the
// same lock, a callback that finishes before the wait starts is not missed.
VOID_T dp_report_sync_cb(OPERATE_RET op_ret, VOID_T* prv)
{
    auto* r = static_cast<DP_SYNC_REPORT_S*>(prv);
    std::lock_guard<std::mutex> lock(r->m);
    r->op_ret = op_ret;
    r->done = true;
    r->cv.notify_all();
}

// Rewraps the reported dps text as a report text of the node, adding "cid" for a device other than
// the gateway, so the state setters can find each data point. Nothing changes when the node is
// unknown or the wrapping fails.
VOID_T sync_set_states(const CHAR_T* id, const CHAR_T* dp_text, DP_PV_STAT_E stat, BOOL_T flow)
{
    // A NULL id means the gateway's own node.
    DEV_CNTL_N_S* node = id != nullptr ? get_dev_cntl(id) : get_gw_dev_cntl();
    CHAR_T* wrapped = nullptr;
    if (node != nullptr && sf_add_devid_time_to_dpstr(node, dp_text, nullptr, &wrapped) == OPRT_OK) {
        // A confirmed and counted report confirms only the data points whose cached value still
        // equals the reported one. Every other state is set on all listed data points as given.
        if (stat == VALID_CLOUD && flow) {
            sf_confirm_obj_dp_pv_stat(wrapped);
        } else {
            sf_set_obj_dp_pv_stat(wrapped, stat, flow);
        }
        Free(wrapped);
    }
}

OPERATE_RET dp_report_sync(const CHAR_T* id, BYTE_T filter_type, const CHAR_T* dp_text, const CHAR_T* time,
                           UINT_T timeout, BOOL_T enable_auto_retrans)
{
    // The answer a synchronous report waits for is read by the MQTT channel's
    // own thread: waiting there would block it until the time-out at best.
    if (mqc_app_on_task_thread()) {
        PR_ERR("sync report on the mqtt thread refused: its answer could never arrive");
        return OPRT_COM_ERROR;
    }
    // The record handed to the callback as prv; it lives on this stack frame.
    DP_SYNC_REPORT_S rec;
    BOOL_T need_send = FALSE;
    const OPERATE_RET ret = sf_dp_report_aysnc(id, TRUE, filter_type, dp_text, time, TRUE, timeout,
                                               dp_report_sync_cb, &rec, &need_send);
    // Without a send there is no answer to wait for. ret is returned as is (possibly OPRT_OK), and
    // no report state changes.
    if (ret != OPRT_OK || !need_send) {
        PR_ERR("sync to report dp fail. %d", ret);
        return ret;
    }
    std::unique_lock<std::mutex> lock(rec.m);
    // The predicate also covers spurious wakeups and a callback that already ran.
    rec.cv.wait(lock, [&rec] { return rec.done; });
    // The result is copied under the lock, and the states are set only after unlocking.
    const OPERATE_RET op_ret = rec.op_ret;
    lock.unlock();
    PR_DEBUG("report finish %d", op_ret);
    if (op_ret == OPRT_OK) {
        // On success every listed data point is confirmed and counted.
        sync_set_states(id, dp_text, VALID_CLOUD, TRUE);
    } else if (filter_type == SF_FILTER_OBJ) {
        // A failed object report stays uploading, and the one-shot 2000 ms re-sync timer is armed.
        sync_set_states(id, dp_text, VALID_ULING, FALSE);
        sf_arm_sync();
    } else {
        // Failed raw and statistics reports stay uploading only with enable_auto_retrans;
        // otherwise they are marked INVALID.
        sync_set_states(id, dp_text, enable_auto_retrans ? VALID_ULING : INVALID, FALSE);
    }
    return op_ret;
}

OPERATE_RET raw_report(const CHAR_T* id, BYTE_T dpid, const BYTE_T* data, UINT_T len, UINT_T timeout,
                       BOOL_T enable_auto_retrans, const CHAR_T* time)
{
    // A NULL buffer is accepted only with len 0, which reports an empty Base64 string.
    if (data == nullptr && len > 0) {
        return OPRT_INVALID_PARM;
    }
    // {"<id>":"<Base64>"}: 4 characters per 3 bytes and the frame around them.
    const size_t b64_len = 4 * ((static_cast<size_t>(len) + 2) / 3);
    // Example: len 5 gives 4*((5+2)/3) = 8 characters, and the extra zero byte keeps the strlen
    // below inside the buffer.
    std::string b64(b64_len + 1, '\0');
    if (len > 0) {
        ravu_base64_encode(data, b64.data(), static_cast<INT_T>(len));
    }
    // Trims to the encoded text so that the frame built next carries no embedded zero bytes.
    b64.resize(strlen(b64.c_str()));
    const std::string text = "{\"" + std::to_string(dpid) + "\":\"" + b64 + "\"}";
    // The time only chooses what is logged; it is passed on unchanged as the report's time.
    if (time != nullptr) {
        PR_DEBUG("Send Raw: %s retrans:%d", text.c_str(), enable_auto_retrans);
    } else {
        PR_DEBUG("Send DP: %d", dpid);
    }
    return dp_report_sync(id, SF_FILTER_RAW, text.c_str(), time, timeout, enable_auto_retrans);
}

} // namespace

OPERATE_RET sf_raw_dp_report_sync(const CHAR_T* dev_id, BYTE_T dpid, const BYTE_T* data, UINT_T len,
                                  UINT_T timeout, BOOL_T enable_auto_retrans)
{
    return raw_report(dev_id, dpid, data, len, timeout, enable_auto_retrans, nullptr);
}

OPERATE_RET sf_raw_dp_report_sync_with_time(const CHAR_T* dev_id, BYTE_T dpid, const BYTE_T* data, UINT_T len,
                                            UINT_T timeout, BOOL_T enable_auto_retrans,
                                            const CHAR_T* time_str)
{
    return raw_report(dev_id, dpid, data, len, timeout, enable_auto_retrans, time_str);
}

// The statistics text is reported as given, with no encoding or framing here, and its members are
// checked as SF_FILTER_STAT.
OPERATE_RET sf_stat_dp_report_sync(const CHAR_T* dev_id, const CHAR_T* data, const CHAR_T* time_str,
                                   UINT_T timeout, BOOL_T enable_auto_retrans)
{
    if (data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("Send Stat:%s Time:%s retrans:%d", data, time_str != nullptr ? time_str : "",
             enable_auto_retrans);
    return dp_report_sync(dev_id, SF_FILTER_STAT, data, time_str, timeout, enable_auto_retrans);
}
