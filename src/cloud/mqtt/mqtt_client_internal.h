// The client object and the pieces of the client task shared between its files
// (and reached by the client's own tests and fuzz target).
#pragma once

#include "base/queue/cmmod.h"
#include "base/sys/sync_prims.h"
#include "base/sys/thread_mgr.h"
#include "base/timer/sys_timer.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/mqtt/mqtt_packet.h"
#include "cloud/tls/ravu_tls.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#define MQ_RESP_TIMEOUT_MS 42000u
#define MQ_PACT_CYCLE_MS 500u
#define MQ_DEF_QOS1_TO_S 15u
#define MQ_SEND_TIMEOUT_MS 10000
#define MQ_TLS_HANDSHAKE_S 10
#define MQ_BACKOFF_CAP_MS 300000u

typedef struct {
    USHORT_T msg_id;
    MQ_PUB_ASYNC_IFM_CB cb;
    VOID_T* prv_data;
    SYS_TICK_T time; // monotonic ms when recorded
    UINT_T to_lmt;   // seconds
} MQ_MSG_DAT_ELE_S;

typedef struct {
    BYTE_T b_use; // bit i: slot i in use
    MQ_MSG_DAT_ELE_S mqmde_tbl[MQ_QOS1_SLOT_NUM];
} MQ_PUB_ASYNC_S;

struct MQ_CNTL_S {
    mqtt_broker_handle_t mq{};
    ravu_tls_hander tls_hander = nullptr;
    BOOL_T enable_tls = FALSE;
    std::atomic<INT_T> fd{-1}; // open socket, -1 when none
    UINT_T serv_ip = 0;
    USHORT_T serv_port = 0;
    MQ_DATA_RECV_CB recv_cb = nullptr;
    MQ_CONNED_CB conn_cb = nullptr;
    MQ_DISCONN_CB dis_conn_cb = nullptr;
    MQ_CONN_DENY_CB conn_deny_cb = nullptr;
    MQ_PERMIT_CONN_CB permit_comm_cb = nullptr;
    MQ_UPDATE_AUTH_CB update_auth_cb = nullptr;
    THRD_HANDLE thread = nullptr;
    MUTEX_HANDLE mutex = nullptr;      // socket install/close, mq_connect, topics, credentials
    MUTEX_HANDLE data_mutex = nullptr; // QoS 1 slots and packet ids
    TM_MSG_S* alive_tmm = nullptr;
    TIMER_ID resp_tm = 0;
    std::atomic<TIME_T> last_alive_tm{0};
    std::atomic<INT_T> status{MQTT_GET_SERVER_IP};
    BOOL_T mq_connect = FALSE;
    MUTEX_HANDLE can_send_mutex = nullptr;
    BOOL_T can_send = FALSE;
    CHAR_T** domain_tbl = nullptr;
    BYTE_T domain_num = 0;
    BYTE_T domain_index = 0;
    BYTE_T conn_retry_cnt = 0;
    BYTE_T lcr_cnt = 0;
    CHAR_T* subcribe_topic[2] = {nullptr, nullptr};
    BYTE_T recv_buf[MQ_RECV_BUF_SIZE + 1] = {}; // one spare byte for the payload terminator
    USHORT_T recv_in = 0;
    USHORT_T recv_out = 0;
    UINT_T send_timeout_cnt = 0; // under data_mutex
    TIMER_ID pact_tm = 0;
    MQ_PUB_ASYNC_S mpa{};
    UINT_T fail_cnt = 0; // task thread only
    // Written by the task, read by anyone (mqtt_get_refusals).
    struct {
        std::atomic<UINT_T> long_frames{0};
        std::atomic<UINT_T> bad_publish{0};
        std::atomic<UINT_T> qos2_publish{0};
        std::atomic<UINT_T> bad_length{0};
        std::atomic<UINT_T> bad_ack{0};
    } refused;

    // Held by the task for one read of the link; the close routine takes it
    // after shutting the socket down, so the read has ended before the TLS
    // session and the descriptor go away.
    MUTEX_HANDLE link_mutex = nullptr;
    TIME_MS resp_timeout_ms = MQ_RESP_TIMEOUT_MS;
    std::atomic<UINT_T> backoff_cap_ms{MQ_BACKOFF_CAP_MS}; // tests shorten it on a running client
    // The owner's reference and the task's; the last one frees the object.
    std::atomic<INT_T> refs{1};
    std::atomic<bool> started{false};
    std::atomic<bool> given_up{false};
    // Wakes the task's pauses (back-off, retries) and the quit wait.
    std::mutex wake_mutex;
    std::condition_variable wake_cv;
};

// Task (mqtt_task.cpp).
VOID_T mq_task(void* arg);
VOID_T mq_close_routine(MQ_CNTL_S* cntl);
// Sets the state unless a quit has begun; true when set.
bool mq_set_status(MQ_CNTL_S* cntl, MQTT_STATUS_MACHINE st);
// Waits ms or until a quit begins.
VOID_T mq_pause(MQ_CNTL_S* cntl, TIME_MS ms);
VOID_T mq_wake(MQ_CNTL_S* cntl);
// Back-off after fail_cnt failures with the random value rnd: min(rnd % (1000 fail_cnt + 5000) + 1000,
// cap_ms).
UINT_T mq_backoff_ms(UINT_T fail_cnt, UINT_T rnd, UINT_T cap_ms = MQ_BACKOFF_CAP_MS);
INT_T mq_send_buf(void* socket_info, const void* buf, unsigned int count);
VOID_T mq_unref(MQ_CNTL_S* cntl);

// Receive side (mqtt_recv.cpp): one receive pass of states 3, 6 and 7.
OPERATE_RET mq_recv_pass(MQ_CNTL_S* cntl);

// QoS 1 slots and timers (mqtt_qos.cpp, mqtt_alive.cpp).
VOID_T mq_complete_all_slots(MQ_CNTL_S* cntl, OPERATE_RET op_ret);
VOID_T mq_puback_arrived(MQ_CNTL_S* cntl, USHORT_T msg_id);
VOID_T mq_pact_timer_cb(TIMER_ID timerID, void* arg);
VOID_T mq_resp_timer_cb(TIMER_ID timerID, void* arg);
VOID_T mq_alive_tm_cb(TM_MSG_S* tmm);
// Process-wide count of response-timer expiries.
UINT_T mq_resp_timeout_count(VOID_T);

// Test seam: makes fd the client's open socket (plain) with sending allowed,
// in state st, as the task does after a connect.
VOID_T mq_attach_socket(MQ_CNTL_S* cntl, INT_T fd, MQTT_STATUS_MACHINE st);
