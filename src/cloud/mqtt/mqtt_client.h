// The MQTT client task: one client object with its own thread that resolves the
// broker, connects (plain TCP or TLS), logs in, subscribes one or two topics at
// QoS 0, keeps the link alive and hands every PUBLISH on its topics to its owner.
// Up to 8 QoS 1 publishes wait for their PUBACK with a completion callback.
// Needs the system timer and "cmmod" running.
#pragma once

#include "base/types.h"

typedef void* MQ_HANDLE;

// Code of a QoS 1 publish that got no PUBACK in time (or whose socket closed).
#define OPRT_MQ_ACK_TIMEOUT (-926)
#define OPRT_MQ_SOCK_CREATE_ERR (-701)
#define OPRT_MQ_SOCK_OPT_ERR (-702)
#define OPRT_MQ_SOCK_CONN_ERR (-703)

#define MQ_QOS1_SLOT_NUM 8
#define MQ_RECV_BUF_SIZE 512
#define MQ_MAX_FRAME_LEN 16384

typedef VOID_T (*MQ_DATA_RECV_CB)(BYTE_T* data, UINT_T len);
typedef VOID_T (*MQ_CONNED_CB)(VOID_T);
typedef VOID_T (*MQ_DISCONN_CB)(VOID_T);
typedef VOID_T (*MQ_CONN_DENY_CB)(BYTE_T deny_times);
// 0: not now (back-off), -1: not now (1 s pause), other: go on.
typedef INT_T (*MQ_PERMIT_CONN_CB)(VOID_T);
typedef VOID_T (*MQ_UPDATE_AUTH_CB)(VOID_T);
// Completion of a QoS 1 publish: 0 acknowledged, -926 timed out or dropped.
typedef VOID_T (*MQ_PUB_ASYNC_IFM_CB)(OPERATE_RET op_ret, VOID_T* prv_data);

typedef struct {
    const CHAR_T* subcribe_topic; // mandatory
    const CHAR_T* client_id;      // mandatory
    const CHAR_T* user_name;      // mandatory
    const CHAR_T* passwd;
} MQ_CLIENT_IF_S;

typedef enum {
    MQTT_GET_SERVER_IP = 0,
    MQTT_SOCK_CONN = 1,
    MQTT_CONNECT = 2,
    MQ_CONN_RESP = 3,
    MQTT_SUBSCRIBE = 4,
    MQ_SUB_RESP = 5,
    MQTT_SUB_FINISH = 6,
    MQTT_REC_MSG = 7,
    MQTT_QUIT_BEGIN = 8,
    MQTT_QUIT_FINISH = 9,
} MQTT_STATUS_MACHINE;

// s_alive: keep-alive seconds (0: 60). The password is never logged.
OPERATE_RET create_mqtt_hand(const CHAR_T* const* domain_tbl, BYTE_T domain_num, USHORT_T serv_port,
                             BOOL_T enable_tls, const MQ_CLIENT_IF_S* mqc_if, USHORT_T s_alive,
                             MQ_DATA_RECV_CB recv_cb, MQ_HANDLE* hand);
OPERATE_RET mqtt_register_cb(MQ_HANDLE hand, MQ_CONNED_CB conn_cb, MQ_DISCONN_CB dis_conn_cb,
                             MQ_CONN_DENY_CB conn_deny_cb, MQ_PERMIT_CONN_CB permit_conn_cb,
                             MQ_UPDATE_AUTH_CB update_auth_cb);
OPERATE_RET mqtt_client_start(MQ_HANDLE hand, const CHAR_T* name);
// Replaces the user name and/or password of the next login; a missing or
// empty one is kept.
OPERATE_RET mqtt_update_auth(MQ_HANDLE hand, const CHAR_T* user, const CHAR_T* passwd);
// QoS 0 or 1. QoS 1 with cb takes one of 8 slots (to_lmt seconds, 0: 15); the
// ninth outstanding one is still sent but returns -1.
OPERATE_RET mqtt_publish_async(MQ_HANDLE hand, const CHAR_T* topic, BYTE_T qos, const BYTE_T* data,
                               UINT_T len, UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb, VOID_T* prv_data);
BOOL_T get_mqtt_conn_stat(MQ_HANDLE hand);
INT_T mqtt_get_socket_fd(MQ_HANDLE hand);
// Frames the client refused since it was made, by reason; each refusal also
// logs one line. The connection is kept for the first three.
typedef struct {
    UINT_T long_frames;  // longer than MQ_MAX_FRAME_LEN: read past and dropped
    UINT_T bad_publish;  // a PUBLISH whose lengths do not hold together
    UINT_T qos2_publish; // a PUBLISH of QoS 2, which the client does not take
    UINT_T bad_length;   // a remaining-length field that does not decode: the buffer dropped
    UINT_T bad_ack;      // CONNACK or SUBACK of another type or form
} MQ_REFUSALS_S;
// Zeroes *out without a client.
VOID_T mqtt_get_refusals(MQ_HANDLE hand, MQ_REFUSALS_S* out);
// Whether the caller runs on the client's own task thread.
BOOL_T mqtt_on_task_thread(MQ_HANDLE hand);
OPERATE_RET mqtt_book_additional_topic(MQ_HANDLE hand, const CHAR_T* topic);
OPERATE_RET mqtt_add_topic_without_subcribe(MQ_HANDLE hand, const CHAR_T* topic);
OPERATE_RET mqtt_close(MQ_HANDLE hand);
OPERATE_RET mq_disconnect(MQ_HANDLE hand);
INT_T mqtt_keep_alive(MQ_HANDLE hand);
// Stops the task and gives the client up: the handle is invalid afterwards.
// The object itself lives until both this call and the task are done with it.
OPERATE_RET mqtt_client_quit(MQ_HANDLE hand);
// Gives up a client: a started one is quit; one never started is freed.
OPERATE_RET release_mqtt_hand(MQ_HANDLE hand);
