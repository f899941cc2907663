// The client object: creation, callbacks, publishing, topic booking, quit.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/net/uni_network.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/sync_prims.h"
#include "base/sys/sys_calls.h"
#include "base/sys/thread_mgr.h"
#include "cloud/mqtt/mqtt_client_internal.h"

#include <chrono>
#include <cstring>
#include <new>

namespace
{

// The task's stack size; a TLS connection gets the larger one.
constexpr UINT_T kStackPlain = 2560;
constexpr UINT_T kStackTls = 3584;
constexpr BYTE_T kTaskPriority = 3;
// How long quit waits for the task to report MQTT_QUIT_FINISH before dropping the owner's
// reference anyway.
constexpr TIME_MS kQuitWaitMs = 1300;

MQ_CNTL_S* cntl_of(MQ_HANDLE hand)
{
    return static_cast<MQ_CNTL_S*>(hand);
}

// s must not be null. A failed Malloc returns nullptr, which each caller reports as
// OPRT_MALLOC_FAILED.
CHAR_T* copy_string(const CHAR_T* s)
{
    const size_t n = std::strlen(s) + 1;
    auto* p = static_cast<CHAR_T*>(Malloc(n));
    if (p != nullptr) {
        std::memcpy(p, s, n);
    }
    return p;
}

// Frees everything the object holds; timers and the keep-alive message are
// deleted first, which waits for a callback of theirs still running.
void destroy(MQ_CNTL_S* cntl)
{
    // A publish still waiting for its PUBACK gets its one answer: its owner
    // may hold data for the completion.
    if (cntl->data_mutex != nullptr) {
        mq_complete_all_slots(cntl, OPRT_MQ_ACK_TIMEOUT);
    }
    if (cntl->resp_tm != 0) {
        sys_delete_timer(cntl->resp_tm);
    }
    if (cntl->pact_tm != 0) {
        sys_delete_timer(cntl->pact_tm);
    }
    if (cntl->alive_tmm != nullptr) {
        cmmod_release_tm_msg(cntl->alive_tmm);
    }
    if (cntl->fd >= 0) {
        // The TLS session is closed before the socket under it.
        if (cntl->tls_hander != nullptr) {
            ravu_tls_disconnect(cntl->tls_hander);
        }
        unw_close(cntl->fd);
    }
    // Mutexes are released only after the timers and the keep-alive message are gone, since their
    // callbacks take them.
    for (MUTEX_HANDLE m : {cntl->mutex, cntl->data_mutex, cntl->can_send_mutex, cntl->link_mutex}) {
        if (m != nullptr) {
            ReleaseMutex(m);
        }
    }
    for (CHAR_T*& t : cntl->subcribe_topic) {
        Free(t);
    }
    if (cntl->domain_tbl != nullptr) {
        for (BYTE_T i = 0; i < cntl->domain_num; ++i) {
            Free(cntl->domain_tbl[i]);
        }
        Free(cntl->domain_tbl);
    }
    // The password is wiped before the memory is returned.
    std::memset(cntl->mq.password, 0, sizeof cntl->mq.password);
    // The destructor is called directly because the object was built with placement new on
    // Malloc'd memory.
    cntl->~MQ_CNTL_S();
    Free(cntl);
}

// On failure it returns at once, leaving what it had made for destroy. That is why the domain
// table is zeroed and domain_num is set before any copy.
OPERATE_RET make_parts(MQ_CNTL_S* cntl, const CHAR_T* const* domain_tbl, BYTE_T domain_num,
                       const MQ_CLIENT_IF_S* mqc_if)
{
    cntl->subcribe_topic[0] = copy_string(mqc_if->subcribe_topic);
    if (cntl->subcribe_topic[0] == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    cntl->domain_tbl = static_cast<CHAR_T**>(Malloc(sizeof(CHAR_T*) * domain_num));
    if (cntl->domain_tbl == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    std::memset(static_cast<void*>(cntl->domain_tbl), 0, sizeof(CHAR_T*) * domain_num);
    cntl->domain_num = domain_num;
    for (BYTE_T i = 0; i < domain_num; ++i) {
        // A null entry in the caller's table gives OPRT_INVALID_PARM; a failed copy gives
        // OPRT_MALLOC_FAILED.
        if (domain_tbl[i] == nullptr || (cntl->domain_tbl[i] = copy_string(domain_tbl[i])) == nullptr) {
            return domain_tbl[i] == nullptr ? OPRT_INVALID_PARM : OPRT_MALLOC_FAILED;
        }
    }
    for (MUTEX_HANDLE* m : {&cntl->mutex, &cntl->data_mutex, &cntl->can_send_mutex, &cntl->link_mutex}) {
        const OPERATE_RET ret = CreateMutexAndInit(m);
        if (ret != OPRT_OK) {
            return ret;
        }
    }
    OPERATE_RET ret = cmmod_cr_tm_msg_hand(mq_alive_tm_cb, cntl, &cntl->alive_tmm);
    if (ret != OPRT_OK) {
        return ret;
    }
    ret = sys_add_timer(mq_resp_timer_cb, cntl, &cntl->resp_tm);
    if (ret != OPRT_OK) {
        return ret;
    }
    return sys_add_timer(mq_pact_timer_cb, cntl, &cntl->pact_tm);
}

// Writes one SUBSCRIBE under the packet-id lock; true when written.
bool subscribe_one(MQ_CNTL_S* cntl, const CHAR_T* topic, INT_T* ret_out)
{
    USHORT_T id = 0;
    // data_mutex is the same lock that mqtt_publish_async holds while taking a QoS 1 id, so both
    // draw ids in turn.
    MutexGuard g(cntl->data_mutex);
    *ret_out = mqtt_subscribe(&cntl->mq, topic, &id);
    return *ret_out == 1;
}

} // namespace

OPERATE_RET create_mqtt_hand(const CHAR_T* const* domain_tbl, BYTE_T domain_num, USHORT_T serv_port,
                             BOOL_T enable_tls, const MQ_CLIENT_IF_S* mqc_if, USHORT_T s_alive,
                             MQ_DATA_RECV_CB recv_cb, MQ_HANDLE* hand)
{
    // passwd is not checked here; it is passed on to mqtt_init_auth as given.
    if (recv_cb == nullptr || mqc_if == nullptr || hand == nullptr || mqc_if->subcribe_topic == nullptr ||
        mqc_if->client_id == nullptr || mqc_if->user_name == nullptr || domain_tbl == nullptr ||
        domain_num == 0) {
        PR_ERR("Input in invalid");
        return OPRT_INVALID_PARM;
    }
    void* mem = Malloc(sizeof(MQ_CNTL_S));
    if (mem == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // Value-initialised, so every pointer, id and count starts at zero before make_parts fills
    // them.
    auto* cntl = new (mem) MQ_CNTL_S();
    PR_DEBUG("subcribe_topic:%s", log_esc(mqc_if->subcribe_topic).s);
    PR_DEBUG("client_id:%s", log_esc(mqc_if->client_id).s);
    PR_DEBUG("user_name:%s", log_esc(mqc_if->user_name).s);
    // The broker password stays out of the log.
    PR_DEBUG("passwd:%s", (mqc_if->passwd != nullptr && mqc_if->passwd[0] != '\0') ? "******" : "");
    const OPERATE_RET ret = make_parts(cntl, domain_tbl, domain_num, mqc_if);
    if (ret != OPRT_OK) {
        destroy(cntl);
        return ret;
    }
    cntl->enable_tls = enable_tls;
    cntl->serv_port = serv_port;
    mqtt_init(&cntl->mq, mqc_if->client_id);
    mqtt_init_auth(&cntl->mq, mqc_if->user_name, mqc_if->passwd);
    // A keep-alive of 0 becomes 60.
    mqtt_set_alive(&cntl->mq, s_alive != 0 ? s_alive : 60);
    // The MQTT layer writes through mq_send_buf, with this object as its context.
    cntl->mq.socket_info = cntl;
    cntl->mq.sendBuf = mq_send_buf;
    cntl->recv_cb = recv_cb;
    *hand = cntl;
    return OPRT_OK;
}

OPERATE_RET mqtt_register_cb(MQ_HANDLE hand, MQ_CONNED_CB conn_cb, MQ_DISCONN_CB dis_conn_cb,
                             MQ_CONN_DENY_CB conn_deny_cb, MQ_PERMIT_CONN_CB permit_conn_cb,
                             MQ_UPDATE_AUTH_CB update_auth_cb)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // All five callbacks are replaced, any of them possibly null, without taking a lock.
    cntl->conn_cb = conn_cb;
    cntl->dis_conn_cb = dis_conn_cb;
    cntl->conn_deny_cb = conn_deny_cb;
    cntl->permit_comm_cb = permit_conn_cb;
    cntl->update_auth_cb = update_auth_cb;
    return OPRT_OK;
}

OPERATE_RET mqtt_client_start(MQ_HANDLE hand, const CHAR_T* name)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    // exchange makes a second start fail.
    if (cntl == nullptr || cntl->started.exchange(true)) {
        return OPRT_INVALID_PARM;
    }
    const THRD_PARAM_S param{cntl->enable_tls ? kStackTls : kStackPlain, kTaskPriority, name};
    // The reference is taken before the task exists, because the task may run and drop its
    // reference before CreateAndStart returns. On failure both the reference and the started flag
    // are undone, so start can be tried again.
    ++cntl->refs; // the task's reference
    const OPERATE_RET ret = CreateAndStart(&cntl->thread, nullptr, nullptr, mq_task, cntl, &param);
    if (ret != OPRT_OK) {
        --cntl->refs;
        cntl->started = false;
    }
    return ret;
}

OPERATE_RET mqtt_update_auth(MQ_HANDLE hand, const CHAR_T* user, const CHAR_T* passwd)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard g(cntl->mutex);
    mqtt_init_auth(&cntl->mq, user, passwd);
    return OPRT_OK;
}

OPERATE_RET mqtt_publish_async(MQ_HANDLE hand, const CHAR_T* topic, BYTE_T qos, const BYTE_T* data,
                               UINT_T len, UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb, VOID_T* prv_data)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    // Only QoS 0 and 1 are accepted.
    if (cntl == nullptr || data == nullptr || len == 0 || qos > 1) {
        return OPRT_INVALID_PARM;
    }
    // QoS 0 is written at once with id 0; no slot is used and cb is never called.
    if (qos == 0) {
        const INT_T ret = mqtt_pub_msg_with_qos(&cntl->mq, topic, data, len, 0, 0, 0);
        if (ret != 1) {
            PR_ERR("mqtt_pub_msg_with_qos ret:%d", ret);
            return OPRT_COM_ERROR;
        }
        return OPRT_OK;
    }
    // The slot is recorded before the write: a PUBACK may come back before
    // the writer is scheduled again.
    USHORT_T id = 0;
    int slot = -1;
    {
        MutexGuard g(cntl->data_mutex);
        mqtt_get_qos_msg_id(&cntl->mq, 1, &id);
        // Without a callback no slot is taken, but the message still goes out with its id. A slot
        // is free when its bit in b_use is clear.
        for (int i = 0; cb != nullptr && i < MQ_QOS1_SLOT_NUM; ++i) {
            if ((cntl->mpa.b_use & (1u << i)) == 0) {
                slot = i;
                cntl->mpa.mqmde_tbl[i] = {id, cb, prv_data, GetSystemTickCount(),
                                          to_lmt != 0 ? to_lmt : MQ_DEF_QOS1_TO_S};
                cntl->mpa.b_use |= static_cast<BYTE_T>(1u << i);
                // The sweep runs only while a slot waits for its PUBACK.
                if (!IsThisSysTimerRun(cntl->pact_tm)) {
                    sys_start_timer(cntl->pact_tm, MQ_PACT_CYCLE_MS, TIMER_CYCLE);
                }
                break;
            }
        }
    }
    const INT_T ret = mqtt_pub_msg_with_qos(&cntl->mq, topic, data, len, 0, 1, id);
    // The write's own result is returned, not an OPRT code.
    if (ret != 1) {
        PR_ERR("mqtt_pub_msg_with_qos ret:%d errno:%d", ret, unw_get_errno());
        if (slot >= 0) {
            MutexGuard g(cntl->data_mutex);
            // The id is compared as well, because the slot may already have been completed and
            // taken by another publish.
            if ((cntl->mpa.b_use & (1u << slot)) == 0 || cntl->mpa.mqmde_tbl[slot].msg_id != id) {
                // A reconnect completed the slot (-926) meanwhile: the caller has
                // its one answer through the callback already.
                return OPRT_OK;
            }
            cntl->mpa.b_use &= static_cast<BYTE_T>(~(1u << slot));
        }
        return ret;
    }
    // The message has already been sent here. The error tells a caller with a callback that no
    // completion for it will come.
    if (cb != nullptr && slot < 0) {
        PR_ERR("can't find  free mqmde");
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

BOOL_T get_mqtt_conn_stat(MQ_HANDLE hand)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr) {
        return FALSE;
    }
    // mq_connect is read under mutex, the lock mq_disconnect takes to clear it.
    MutexGuard g(cntl->mutex);
    return cntl->mq_connect;
}

INT_T mqtt_get_socket_fd(MQ_HANDLE hand)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr) {
        PR_ERR("NULL input");
        return -1;
    }
    // fd is read without a lock; a null handle gives -1.
    return cntl->fd;
}

VOID_T mqtt_get_refusals(MQ_HANDLE hand, MQ_REFUSALS_S* out)
{
    if (out == nullptr) {
        return;
    }
    *out = MQ_REFUSALS_S{};
    const MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr) {
        return;
    }
    out->long_frames = cntl->refused.long_frames.load();
    out->bad_publish = cntl->refused.bad_publish.load();
    out->qos2_publish = cntl->refused.qos2_publish.load();
    out->bad_length = cntl->refused.bad_length.load();
    out->bad_ack = cntl->refused.bad_ack.load();
}

BOOL_T mqtt_on_task_thread(MQ_HANDLE hand)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    BOOL_T self = FALSE;
    // The result of ThreadRunSelfSpace is ignored, and a client that was never started reports
    // FALSE.
    if (cntl != nullptr && cntl->thread != nullptr) {
        (void)ThreadRunSelfSpace(cntl->thread, &self);
    }
    return self;
}

OPERATE_RET mqtt_book_additional_topic(MQ_HANDLE hand, const CHAR_T* topic)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr || topic == nullptr) {
        return OPRT_INVALID_PARM;
    }
    bool last_written = false;
    // The lock is held only while a slot is written, not across the SUBSCRIBE. Only the last
    // SUBSCRIBE's outcome decides the result; with no empty slot, none is sent and OPRT_COM_ERROR
    // comes back.
    for (CHAR_T*& entry : cntl->subcribe_topic) {
        {
            MutexGuard g(cntl->mutex);
            if (entry != nullptr) {
                continue;
            }
            entry = copy_string(topic);
            if (entry == nullptr) {
                return OPRT_MALLOC_FAILED;
            }
        }
        INT_T ret = 0;
        last_written = subscribe_one(cntl, topic, &ret);
        PR_DEBUG("subscribe new topic %s return %d ", log_esc(topic).s, ret);
    }
    return last_written ? OPRT_OK : OPRT_COM_ERROR;
}

OPERATE_RET mqtt_add_topic_without_subcribe(MQ_HANDLE hand, const CHAR_T* topic)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr || topic == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard g(cntl->mutex);
    // Only slot 1 is used, and it is filled without a SUBSCRIBE. If slot 1 already holds a topic,
    // the call fails.
    if (cntl->subcribe_topic[1] != nullptr) {
        return OPRT_COM_ERROR;
    }
    cntl->subcribe_topic[1] = copy_string(topic);
    if (cntl->subcribe_topic[1] == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("add new topic %s ", log_esc(topic).s);
    return OPRT_OK;
}

OPERATE_RET mqtt_close(MQ_HANDLE hand)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr) {
        return OPRT_INVALID_PARM;
    }
    mq_close_routine(cntl);
    return OPRT_OK;
}

OPERATE_RET mq_disconnect(MQ_HANDLE hand)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("disconnect mqtt");
    // DISCONNECT is sent only while a socket is open. The client is marked unconnected either way
    // unless that send fails.
    if (cntl->fd >= 0) {
        if (mqtt_disconnect(&cntl->mq) != 1) {
            PR_ERR("mqtt_disconnect error");
            return OPRT_COM_ERROR;
        }
    }
    {
        MutexGuard g(cntl->mutex);
        cntl->mq_connect = FALSE;
    }
    SystemSleep(500);
    return OPRT_OK;
}

INT_T mqtt_keep_alive(MQ_HANDLE hand)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    if (cntl == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return mqtt_ping(&cntl->mq);
}

OPERATE_RET mqtt_client_quit(MQ_HANDLE hand)
{
    MQ_CNTL_S* cntl = cntl_of(hand);
    // exchange lets only the first quit go on; a later call returns OPRT_INVALID_PARM.
    if (cntl == nullptr || cntl->given_up.exchange(true)) {
        return OPRT_INVALID_PARM;
    }
    // The status is set and the task woken before the connection is closed. The wait happens only
    // if a task was started, and the owner's reference is dropped even when the wait times out.
    cntl->status = MQTT_QUIT_BEGIN;
    mq_wake(cntl);
    PR_DEBUG("mqtt_client_quit quit : mqtt close");
    mq_close_routine(cntl);
    if (cntl->started) {
        std::unique_lock<std::mutex> lock(cntl->wake_mutex);
        cntl->wake_cv.wait_for(lock, std::chrono::milliseconds(kQuitWaitMs),
                               [cntl] { return cntl->status == MQTT_QUIT_FINISH; });
    }
    PR_DEBUG("mqtt real status:%d", cntl->status.load());
    mq_unref(cntl); // the owner's reference: the handle is gone for the caller
    return OPRT_OK;
}

OPERATE_RET release_mqtt_hand(MQ_HANDLE hand)
{
    return mqtt_client_quit(hand);
}

// The owner and the task each hold a reference, and whichever drops the last one frees the object.
VOID_T mq_unref(MQ_CNTL_S* cntl)
{
    if (--cntl->refs == 0) {
        destroy(cntl);
    }
}

VOID_T mq_attach_socket(MQ_CNTL_S* cntl, INT_T fd, MQTT_STATUS_MACHINE st)
{
    // mutex is held while can_send_mutex is taken inside it, so any other code holding both must
    // take them in this order.
    MutexGuard g(cntl->mutex);
    cntl->fd = fd;
    // The receive indices restart at zero for the new socket.
    cntl->recv_in = 0;
    cntl->recv_out = 0;
    {
        MutexGuard s(cntl->can_send_mutex);
        cntl->can_send = TRUE;
    }
    cntl->status = st;
}
