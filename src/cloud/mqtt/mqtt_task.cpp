// The client task: its state machine, the socket's opening and closing, the
// send routine and the back-off between attempts.
#include "base/log/log.h"
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/sync_prims.h"
#include "base/sys/sys_random.h"
#include "base/sys/thread_mgr.h"
#include "base/time/uni_time.h"
#include "cloud/mqtt/mqtt_client_internal.h"

#include <cerrno>
#include <chrono>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <sys/socket.h>

namespace
{

// Passed in this order to unw_set_keepalive for every socket open_link creates.
constexpr UINT_T kKeepIdleS = 102;
constexpr UINT_T kKeepIntvlS = 5;
constexpr UINT_T kKeepCnt = 1;
// sock_conn returns to name resolution once conn_retry_cnt passes this: the counter reaches 4 on
// the fourth failure in a row, so three failures stay on the same address.
constexpr BYTE_T kConnRetryMax = 3;
constexpr TIME_MS kRetryPauseMs = 1000;

// Only MQTT_QUIT_BEGIN counts; MQTT_QUIT_FINISH is set by mq_task itself after its loop.
bool quitting(const MQ_CNTL_S* cntl)
{
    return cntl->status == MQTT_QUIT_BEGIN;
}

// TLS routines over the client's socket after the handshake. The receive side
// never blocks: the TLS layer waits for the socket itself, outside its lock.
int tls_send(void* ctx, const unsigned char* buf, size_t len)
{
    // Any negative result of unw_send becomes the TLS layer's send-failure code; byte counts pass
    // through unchanged.
    auto* cntl = static_cast<MQ_CNTL_S*>(ctx);
    const INT_T ret = unw_send(cntl->fd, buf, static_cast<UINT_T>(len));
    return ret < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : ret;
}

int tls_recv(void* ctx, unsigned char* buf, size_t len)
{
    auto* cntl = static_cast<MQ_CNTL_S*>(ctx);
    // MSG_DONTWAIT makes the call return at once; a would-block or interrupted read becomes
    // MBEDTLS_ERR_SSL_WANT_READ, which tells the TLS layer to try again rather than fail the
    // session.
    const ssize_t ret = recv(cntl->fd, buf, len, MSG_DONTWAIT);
    if (ret < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MBEDTLS_ERR_SSL_WANT_READ
                                                                           : MBEDTLS_ERR_NET_RECV_FAILED;
    }
    return static_cast<int>(ret);
}

void resolve_host(MQ_CNTL_S* cntl)
{
    // Starts from domain_index, so the host that worked last is tried first; each failed lookup
    // costs a pause of one second, cut short by a quit.
    for (BYTE_T i = cntl->domain_index; i < cntl->domain_num && !quitting(cntl); ++i) {
        UNW_IP_ADDR_T ip = 0;
        const OPERATE_RET ret = unw_gethostbyname(cntl->domain_tbl[i], &ip);
        if (ret != OPRT_OK) {
            PR_ERR("resolve mqtt host Fail:%s erro:%d", log_esc(cntl->domain_tbl[i]).s, ret);
            mq_pause(cntl, kRetryPauseMs);
            continue;
        }
        cntl->serv_ip = ip;
        cntl->domain_index = i;
        PR_DEBUG("select mqtt host:%s", log_esc(cntl->domain_tbl[i]).s);
        PR_DEBUG("mqtt get serve ip success");
        mq_set_status(cntl, MQTT_SOCK_CONN);
        return;
    }
    // No host resolved: the status stays MQTT_GET_SERVER_IP and mq_task calls this again from the
    // first entry of the table.
    cntl->domain_index = 0;
}

// TCP connect (and TLS handshake) outside every lock, so that a slow peer
// never holds up the close routine on the timer thread.
OPERATE_RET open_link(MQ_CNTL_S* cntl, INT_T* fd_out, ravu_tls_hander* tls_out)
{
    // fd is handed out before any later step can fail, so sock_conn can close it on every error
    // path.
    const INT_T fd = unw_socket_create(PROTOCOL_TCP);
    if (fd < 0) {
        return OPRT_MQ_SOCK_CREATE_ERR;
    }
    *fd_out = fd;
    // The send time-out keeps a publisher from blocking forever on a stuck
    // peer while it holds the send lock.
    if (unw_set_reuse(fd) != 0 || unw_disable_nagle(fd) != 0 ||
        unw_set_keepalive(fd, TRUE, kKeepIdleS, kKeepIntvlS, kKeepCnt) != 0 ||
        unw_set_timeout(fd, MQ_SEND_TIMEOUT_MS, TRANS_SEND) != 0) {
        return OPRT_MQ_SOCK_OPT_ERR;
    }
    PR_DEBUG("serverIP %d port:%d", static_cast<INT_T>(cntl->serv_ip), cntl->serv_port);
    if (unw_connect(fd, cntl->serv_ip, cntl->serv_port) != 0) {
        return OPRT_MQ_SOCK_CONN_ERR;
    }
    if (cntl->enable_tls) {
        // The name given to the TLS connect is the one whose address was just resolved, found
        // through domain_index.
        const CHAR_T* host = cntl->domain_tbl[cntl->domain_index];
        PR_DEBUG("mqtt over TLS is enabled. Host:%s Port:%d", log_esc(host).s, cntl->serv_port);
        const OPERATE_RET ret = ravu_tls_connect(tls_out, host, cntl->serv_port, TRUE, cntl, tls_send,
                                                 tls_recv, fd, MQ_TLS_HANDSHAKE_S);
        if (ret != OPRT_OK) {
            PR_ERR("ravu_tls_connect error:%d", ret);
            return ret;
        }
    }
    return OPRT_OK;
}

OPERATE_RET sock_conn(MQ_CNTL_S* cntl)
{
    // A new link starts with no QoS 1 publish pending: each is completed with OPRT_MQ_ACK_TIMEOUT
    // before connecting.
    mq_complete_all_slots(cntl, OPRT_MQ_ACK_TIMEOUT);
    {
        MutexGuard g(cntl->mutex);
        cntl->mq_connect = FALSE;
    }
    INT_T fd = -1;
    ravu_tls_hander tls = nullptr;
    OPERATE_RET ret = open_link(cntl, &fd, &tls);
    if (ret == OPRT_OK) {
        MutexGuard g(cntl->mutex);
        // A quit that began during the slow connect gets no link: the new socket and session are
        // torn down below instead of being stored.
        if (quitting(cntl)) {
            ret = OPRT_COM_ERROR;
        } else {
            cntl->tls_hander = tls;
            // Both receive indices go back to 0 so no leftover bytes of an earlier link are parsed
            // as frames of this one.
            cntl->recv_in = 0;
            cntl->recv_out = 0;
            cntl->fd = fd;
            // can_send_mutex is taken inside mutex, the same order mq_close_routine uses.
            MutexGuard s(cntl->can_send_mutex);
            cntl->can_send = TRUE;
        }
    }
    if (ret == OPRT_OK) {
        cntl->conn_retry_cnt = 0;
        PR_DEBUG("mqtt socket create success. begin to connect");
        mq_set_status(cntl, MQTT_CONNECT);
        return OPRT_OK;
    }
    // errno is read before the closes below, which could overwrite it.
    const INT_T err = unw_get_errno();
    if (tls != nullptr) {
        ravu_tls_disconnect(tls);
    }
    if (fd >= 0) {
        unw_close(fd);
    }
    PR_ERR("mqtt socket connect fail. retry_cnt:%d op_ret:%d errno:%d", cntl->conn_retry_cnt, ret, err);
    mq_pause(cntl, kRetryPauseMs);
    ++cntl->conn_retry_cnt;
    // A time-out means the address itself is likely bad, so it is resolved again at once instead
    // of after four tries.
    if (cntl->conn_retry_cnt > kConnRetryMax || err == UNW_ETIMEDOUT) {
        cntl->conn_retry_cnt = 0;
        mq_set_status(cntl, MQTT_GET_SERVER_IP);
    }
    return ret;
}

void start_resp_timer(MQ_CNTL_S* cntl)
{
    sys_start_timer(cntl->resp_tm, cntl->resp_timeout_ms, TIMER_ONCE);
}

OPERATE_RET send_connect(MQ_CNTL_S* cntl)
{
    // The timer runs before the write, so a write that fails silently still ends in a response
    // time-out.
    start_resp_timer(cntl);
    if (cntl->update_auth_cb != nullptr) {
        cntl->update_auth_cb();
    }
    {
        MutexGuard g(cntl->mutex);
        mqtt_connect(&cntl->mq); // a failed write shows as a missing CONNACK
    }
    mq_set_status(cntl, MQ_CONN_RESP);
    return OPRT_OK;
}

OPERATE_RET send_subscribe(MQ_CNTL_S* cntl)
{
    start_resp_timer(cntl);
    PR_DEBUG("mqtt socket connect success. begin to subscribe ");
    // At most two topics; null entries of subcribe_topic are skipped, so count may be 0, 1 or 2.
    const CHAR_T* topics[2] = {};
    INT_T count = 0;
    INT_T ret = 0;
    {
        MutexGuard g(cntl->mutex);
        for (const CHAR_T* t : cntl->subcribe_topic) {
            if (t != nullptr) {
                topics[count++] = t;
            }
        }
        USHORT_T id = 0;
        // data_mutex is held while the subscribe writes; mqtt_multi_topics_subscribe signals
        // success by returning 1.
        MutexGuard d(cntl->data_mutex);
        ret = mqtt_multi_topics_subscribe(&cntl->mq, count, topics, &id);
    }
    sys_stop_timer(cntl->resp_tm);
    if (ret != 1) {
        PR_ERR("ret:%d.", ret);
        return OPRT_COM_ERROR;
    }
    mq_set_status(cntl, MQTT_SUB_FINISH);
    return OPRT_OK;
}

void back_off(MQ_CNTL_S* cntl)
{
    ++cntl->fail_cnt;
    // Each call raises fail_cnt by one, so waits grow until a PINGRESP shrinks it or a SUBACK
    // clears it.
    const UINT_T ms = mq_backoff_ms(cntl->fail_cnt, ravu_random(), cntl->backoff_cap_ms);
    PR_DEBUG("mqtt fail_cnt:%u and sleeptime:%d ms", cntl->fail_cnt, static_cast<INT_T>(ms));
    mq_pause(cntl, ms);
}

// True when the loop ends (a quit has begun).
bool error_exit(MQ_CNTL_S* cntl)
{
    // Cached lookups are dropped so the next resolution asks the resolver again.
    unw_clear_all_dns_cache();
    PR_DEBUG("MQ_EXIT_ERR : mqtt close");
    mq_close_routine(cntl);
    if (quitting(cntl)) {
        PR_DEBUG("quit mqtt while loop.");
        return true;
    }
    back_off(cntl);
    return false;
}

bool thread_running(MQ_CNTL_S* cntl)
{
    return GetThrdSta(cntl->thread) == STATE_RUNNING;
}

} // namespace

bool mq_set_status(MQ_CNTL_S* cntl, MQTT_STATUS_MACHINE st)
{
    INT_T cur = cntl->status;
    while (cur != MQTT_QUIT_BEGIN && cur != MQTT_QUIT_FINISH) {
        // compare_exchange_weak reloads cur when it fails, so the loop retries until it either
        // stores st or sees a quit state; once a quit has begun no other state can replace it.
        if (cntl->status.compare_exchange_weak(cur, st)) {
            return true;
        }
    }
    return false;
}

VOID_T mq_wake(MQ_CNTL_S* cntl)
{
    // The lock around the notify keeps a waiter that has just tested its predicate from missing
    // the wake.
    std::lock_guard<std::mutex> lock(cntl->wake_mutex);
    cntl->wake_cv.notify_all();
}

VOID_T mq_pause(MQ_CNTL_S* cntl, TIME_MS ms)
{
    std::unique_lock<std::mutex> lock(cntl->wake_mutex);
    // Returns early only once a quit has begun; a wake without it resumes the wait for the
    // remaining time.
    cntl->wake_cv.wait_for(lock, std::chrono::milliseconds(ms), [cntl] { return quitting(cntl); });
}

UINT_T mq_backoff_ms(UINT_T fail_cnt, UINT_T rnd, UINT_T cap_ms)
{
    // 64-bit arithmetic keeps a large fail_cnt from overflowing. Example: fail_cnt 2, rnd 12345:
    // span 7000, 12345 % 7000 = 5345, plus 1000 gives 6345, then capped at cap_ms if that is
    // lower.
    const uint64_t span = 1000ull * fail_cnt + 5000ull;
    const uint64_t ms = rnd % span + 1000ull;
    return static_cast<UINT_T>(ms < cap_ms ? ms : cap_ms);
}

INT_T mq_send_buf(void* socket_info, const void* buf, unsigned int count)
{
    auto* cntl = static_cast<MQ_CNTL_S*>(socket_info);
    // The lock is held for the whole write; mq_close_routine shuts the socket down before taking
    // it, so a blocked sender returns first.
    MutexGuard g(cntl->can_send_mutex);
    if (cntl->can_send != TRUE) {
        PR_ERR("mqtt is close. should not be here....");
        return -1;
    }
    if (cntl->tls_hander != nullptr) {
        return ravu_tls_write(cntl->tls_hander, static_cast<const BYTE_T*>(buf), count);
    }
    const INT_T fd = cntl->fd;
    if (fd < 0) {
        return -1;
    }
    unsigned int done = 0;
    // Plain sockets loop until every byte is sent, retrying on EINTR; any other failure or a zero
    // write returns that result at once.
    while (done < count) {
        const INT_T ret = unw_send(fd, static_cast<const BYTE_T*>(buf) + done, count - done);
        if (ret <= 0) {
            if (ret < 0 && unw_get_errno() == UNW_EINTR) {
                continue;
            }
            return ret;
        }
        done += static_cast<unsigned int>(ret);
    }
    return static_cast<INT_T>(done);
}

VOID_T mq_close_routine(MQ_CNTL_S* cntl)
{
    PR_DEBUG("close mqtt");
    bool was_connected = false;
    {
        MutexGuard g(cntl->mutex);
        // Every step below runs under mutex, so sock_conn cannot store a new link halfway through
        // the close.
        const INT_T fd = cntl->fd;
        // Shut the socket down first: a reader or a sender blocked on it returns at once.
        if (fd >= 0) {
            unw_shutdown(fd, SHUT_RDWR);
        }
        {
            MutexGuard s(cntl->can_send_mutex);
            cntl->can_send = FALSE;
        }
        cntl->mq_connect = FALSE;
        sys_stop_timer(cntl->resp_tm);
        if (fd >= 0) {
            PR_DEBUG("shutdown fd is enabled");
            {
                // link_mutex is the lock link_read holds, so the TLS session and fd are never
                // freed under a running read; fd becomes -1, which link_read reports as a failure.
                MutexGuard link(cntl->link_mutex);
                if (cntl->tls_hander != nullptr) {
                    ravu_tls_disconnect(cntl->tls_hander);
                    cntl->tls_hander = nullptr;
                }
                unw_close(fd);
                cntl->fd = -1;
            }
            cmmod_stop_tm_msg(cntl->alive_tmm);
            // Only a client that had reached MQTT_REC_MSG reports a disconnect; with a socket it
            // reconnects to the same address, without one it resolves again, and neither overrides
            // a quit.
            was_connected = cntl->status == MQTT_REC_MSG;
            mq_set_status(cntl, MQTT_SOCK_CONN);
        } else {
            mq_set_status(cntl, MQTT_GET_SERVER_IP);
        }
    }
    // Told outside the lock, so that the owner may ask the client's state.
    if (was_connected && cntl->dis_conn_cb != nullptr) {
        cntl->dis_conn_cb();
    }
}

VOID_T mq_task(void* arg)
{
    auto* cntl = static_cast<MQ_CNTL_S*>(arg);
    // Kept in a local so that nothing in cntl is read after mq_unref.
    const THRD_HANDLE self = cntl->thread;
    bool skip_permit = false;
    // Leave to communicate is asked before each step, except right after a successful receive pass
    // in MQTT_REC_MSG.
    while (thread_running(cntl)) {
        if (!skip_permit && cntl->permit_comm_cb != nullptr && !quitting(cntl)) {
            const INT_T permit = cntl->permit_comm_cb();
            if (permit == 0) {
                PR_DEBUG("mqtt task is not permit to execute. random sleep..");
                // A refusal counts as a failure and backs off with growing random waits; -1 waits
                // one second; any other value lets the step run.
                back_off(cntl);
                continue;
            }
            if (permit == -1) {
                PR_DEBUG("mqtt task is not permit to execute. short sleep..");
                mq_pause(cntl, kRetryPauseMs);
                continue;
            }
        }
        skip_permit = false;
        OPERATE_RET ret = OPRT_OK;
        switch (cntl->status.load()) {
        case MQTT_GET_SERVER_IP:
            resolve_host(cntl);
            // Resolution handles its own pauses and bypasses error_exit and its back-off.
            continue;
        case MQTT_SOCK_CONN:
            ret = sock_conn(cntl);
            break;
        case MQTT_CONNECT:
            ret = send_connect(cntl);
            break;
        case MQTT_SUBSCRIBE:
            ret = send_subscribe(cntl);
            break;
        case MQ_CONN_RESP:
        case MQTT_SUB_FINISH:
            ret = mq_recv_pass(cntl);
            break;
        case MQTT_REC_MSG:
            // A connected client goes on reading without asking leave again.
            ret = mq_recv_pass(cntl);
            skip_permit = ret == OPRT_OK && cntl->status == MQTT_REC_MSG;
            break;
        case MQTT_QUIT_BEGIN:
            PR_DEBUG("mqtt quit begin....");
            // Forced to an error so error_exit closes the link and, seeing the quit, ends the
            // loop.
            ret = OPRT_COM_ERROR;
            break;
        default:
            PR_ERR("SHOULD NOT ENTER HERE ..");
            // Stored directly rather than through mq_set_status; the next pass takes the quit
            // path.
            cntl->status = MQTT_QUIT_BEGIN;
            continue;
        }
        if (ret != OPRT_OK && error_exit(cntl)) {
            break;
        }
    }
    {
        // Set under wake_mutex with a notify so any thread waiting on wake_cv sees the task
        // finished.
        std::lock_guard<std::mutex> lock(cntl->wake_mutex);
        cntl->status = MQTT_QUIT_FINISH;
        cntl->wake_cv.notify_all();
    }
    mq_unref(cntl);
    // Lets the thread record go: nobody else asks this task to stop.
    DeleteThrdHandle(self);
}
