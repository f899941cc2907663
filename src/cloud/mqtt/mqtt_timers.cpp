// The client's timed work: QoS 1 slots and their 500 ms sweep (while one is used), the keep-alive
// ping (a "cmmod" timer message) and the response timer (a system timer).
#include "base/log/log.h"
#include "base/net/uni_network.h"
#include "base/sys/sync_prims.h"
#include "base/sys/sys_calls.h"
#include "cloud/mqtt/mqtt_client_internal.h"

#include <array>

namespace
{

constexpr int kPingTries = 3;
constexpr UINT_T kSlotTimeoutsToClose = 3;
// Soon after a tolerated response time-out, the ping goes out again.
constexpr TIME_MS kRepingDelayMs = 10;

struct Completion {
    MQ_PUB_ASYNC_IFM_CB cb;
    VOID_T* prv_data;
};

// The response-timer expiries of every client in the process.
struct MqTimersControl {
    std::atomic<UINT_T> resp_timeout_cnt{0};
};
MqTimersControl s_timers;

void free_slot(MQ_CNTL_S* cntl, int i)
{
    cntl->mpa.b_use &= static_cast<BYTE_T>(~(1u << i));
}

bool slot_used(const MQ_CNTL_S* cntl, int i)
{
    return (cntl->mpa.b_use & (1u << i)) != 0;
}

} // namespace

VOID_T mq_complete_all_slots(MQ_CNTL_S* cntl, OPERATE_RET op_ret)
{
    std::array<Completion, MQ_QOS1_SLOT_NUM> done{};
    size_t n = 0;
    {
        MutexGuard g(cntl->data_mutex);
        for (int i = 0; i < MQ_QOS1_SLOT_NUM; ++i) {
            if (slot_used(cntl, i)) {
                PR_DEBUG("reset use table:%d", i);
                done[n++] = {cntl->mpa.mqmde_tbl[i].cb, cntl->mpa.mqmde_tbl[i].prv_data};
            }
        }
        cntl->mpa.b_use = 0;
    }
    // Callbacks run outside the lock: they may publish again.
    for (size_t i = 0; i < n; ++i) {
        done[i].cb(op_ret, done[i].prv_data);
    }
}

VOID_T mq_puback_arrived(MQ_CNTL_S* cntl, USHORT_T msg_id)
{
    Completion done{};
    {
        MutexGuard g(cntl->data_mutex);
        for (int i = 0; i < MQ_QOS1_SLOT_NUM; ++i) {
            if (slot_used(cntl, i) && cntl->mpa.mqmde_tbl[i].msg_id == msg_id) {
                done = {cntl->mpa.mqmde_tbl[i].cb, cntl->mpa.mqmde_tbl[i].prv_data};
                free_slot(cntl, i);
                cntl->send_timeout_cnt = 0;
                break;
            }
        }
    }
    if (done.cb != nullptr) {
        done.cb(OPRT_OK, done.prv_data);
    }
}

VOID_T mq_pact_timer_cb(TIMER_ID /*timerID*/, void* arg)
{
    auto* cntl = static_cast<MQ_CNTL_S*>(arg);
    Completion done{};
    bool close = false;
    {
        MutexGuard g(cntl->data_mutex);
        const SYS_TICK_T now = GetSystemTickCount();
        for (int i = 0; i < MQ_QOS1_SLOT_NUM; ++i) {
            const MQ_MSG_DAT_ELE_S& e = cntl->mpa.mqmde_tbl[i];
            // Measured on the monotonic tick: setting the clock moves nothing here.
            // The tick is 32 bits wide: the difference is taken modulo its wrap.
            const uint32_t elapsed = static_cast<uint32_t>(now - e.time);
            if (slot_used(cntl, i) && elapsed >= static_cast<uint64_t>(e.to_lmt) * 1000u) {
                PR_ERR("qos1 package timeout. cnt:%u", cntl->send_timeout_cnt);
                done = {e.cb, e.prv_data};
                free_slot(cntl, i);
                ++cntl->send_timeout_cnt;
                if (cntl->send_timeout_cnt >= kSlotTimeoutsToClose) {
                    cntl->send_timeout_cnt = 0;
                    close = true;
                }
                break;
            }
        }
        // No slot left waiting: the sweep sleeps until the next QoS 1 publish
        // starts it (under the same lock, so no slot is left unswept).
        if (cntl->mpa.b_use == 0) {
            sys_stop_timer(cntl->pact_tm);
        }
    }
    if (done.cb != nullptr) {
        done.cb(OPRT_MQ_ACK_TIMEOUT, done.prv_data);
    }
    if (close) {
        mq_close_routine(cntl);
    }
}

VOID_T mq_alive_tm_cb(TM_MSG_S* tmm)
{
    auto* cntl = static_cast<MQ_CNTL_S*>(tmm->data);
    PR_DEBUG("mqtt_ping -->>");
    sys_start_timer(cntl->resp_tm, cntl->resp_timeout_ms, TIMER_ONCE);
    for (int i = 0; i < kPingTries; ++i) {
        if (mqtt_ping(&cntl->mq) == 1) {
            PR_DEBUG("mqtt_ping <<--");
            return;
        }
        const INT_T err = unw_get_errno();
        PR_ERR("mqtt_ping error,errno:%d", err);
        if (err != UNW_ENOMEM) {
            return;
        }
    }
}

VOID_T mq_resp_timer_cb(TIMER_ID /*timerID*/, void* arg)
{
    auto* cntl = static_cast<MQ_CNTL_S*>(arg);
    const UINT_T cnt = ++s_timers.resp_timeout_cnt;
    PR_ERR("respond timeout [cnt:%u]-->>", cnt);
    if (cnt % 2 == 0) {
        mq_close_routine(cntl);
    } else if (cntl->status == MQTT_REC_MSG) {
        // Tolerated once: ask again, so that a broker alive at TCP level but
        // stuck is caught by the next expiry.
        cmmod_start_tm_msg(cntl->alive_tmm, kRepingDelayMs, TIMER_ONCE);
    } else {
        sys_start_timer(cntl->resp_tm, cntl->resp_timeout_ms, TIMER_ONCE);
    }
    PR_ERR("respond timeout [cnt:%u]<<--", cnt);
}

UINT_T mq_resp_timeout_count(VOID_T)
{
    return s_timers.resp_timeout_cnt;
}
