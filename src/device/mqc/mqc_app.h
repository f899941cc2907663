// The main MQTT channel: the device's command channel to the cloud. One MQTT
// client ("mq_cntl_task") logged in as the device, a table of handlers keyed
// by protocol number that receives every command, and the operations that
// publish reports, signalling, doorbell events and logs. Starts once the
// device is activated and is never stopped.
#pragma once

#include "base/util/rfc_data.h"
#include "cloud/mqtt/mqtt_client.h"
#include "device_core/gw_cntl_hooks.h"

#include <cJSON.h>

enum : OPERATE_RET {
    OPRT_MQC_OFFLINE = -916, // the channel is not connected
};

#define MQC_HANDLER_MAX 20
#define MQC_TOPIC_IN "smart/device/in/"
#define MQC_TOPIC_AV "/av/d/"
#define MQC_TOPIC_OUT "smart/device/out/"
#define MQC_TOPIC_WAKEUP "d/w/"

// Given the whole received document; 0 is success. A handler may detach
// members it keeps; the rest is freed after it returns.
typedef INT_T (*mqc_protocol_handler_cb)(cJSON* root);

typedef struct {
    UINT_T mq_pro;
    mqc_protocol_handler_cb handler;
} MQC_DATA_HANDLER_S;

// 0; -1 not activated or no broker; -3 no memory; else the failing step's code.
OPERATE_RET mqc_app_init(VOID_T);
// Stops the client and empties the table, so that a later init starts
// afresh. For tests.
VOID_T mqc_app_uninit(VOID_T);
// -2 with the table full. The first entry of a protocol wins.
OPERATE_RET mqc_app_register_cb(UINT_T mq_pro, mqc_protocol_handler_cb handler);
INT_T get_mqc_conn_stat(VOID_T);
// Whether the caller runs on the channel's own thread (where its completions run).
BOOL_T mqc_app_on_task_thread(VOID_T);
OPERATE_RET ravu_mqtt_keep_alive(VOID_T);

OPERATE_RET mqc_prot_data_rept_seq(UINT_T pro, const CHAR_T* data, BYTE_T qos, UINT_T to_lmt,
                                   MQ_PUB_ASYNC_IFM_CB cb, VOID_T* prv_data);
// rfc_da holds a MSG_DATA_S (serial number and text).
OPERATE_RET mqc_dp_report_async(const RFC_DATA_S* rfc_da, UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb,
                                VOID_T* prv_data);
OPERATE_RET mqc_obj_dp_query(const RFC_DATA_S* rfc_da);
OPERATE_RET mqc_send_p2p_mqtt_msg(UINT_T protocol, const CHAR_T* p_data);
OPERATE_RET mqc_send_custom_mqtt_msg(UINT_T protocol, const CHAR_T* p_data);
OPERATE_RET mqc_p2p_data_rept_v41(const CHAR_T* devid, const CHAR_T* pData, INT_T len);
// QoS 1, no callback; does not check the connection.
OPERATE_RET mqc_send_mqtt_msg_with_topic(const CHAR_T* topic, UINT_T protocol, const CHAR_T* p_data);
OPERATE_RET mqc_custom_pub_async(const BYTE_T* data, UINT_T len, const CHAR_T* topic, BYTE_T qos,
                                 UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb, VOID_T* prv_data);
// QoS 1: 0 on PUBACK, -926 on time-out. QoS 0: the publish result at once.
OPERATE_RET mqc_custom_pub_sync(const BYTE_T* data, UINT_T len, const CHAR_T* topic, BYTE_T qos,
                                UINT_T timeout);
OPERATE_RET mqc_upgd_progress_rept_v41(UINT_T percent, const CHAR_T* devid, BYTE_T tp);
OPERATE_RET mqc_door_bell_press_generic(const CHAR_T* etype, UINT_T current_time, const CHAR_T* suffix);
OPERATE_RET mqc_door_bell_answer(const CHAR_T* data);
OPERATE_RET mqc_log_notify(const CHAR_T* uuid, const CHAR_T* bucket, const CHAR_T* log_path,
                           const CHAR_T* logName, const CHAR_T* logSuf);
OPERATE_RET mqc_book_additional_topic(const CHAR_T* topic);
INT_T mqc_get_mqtt_socket_fd(VOID_T);
// A whole QoS 0 PUBLISH on "w" carrying the CRC-32 of local_key (9 bytes).
OPERATE_RET mqc_get_wakeup_data(BYTE_T* arr, UINT_T* len);
// A PINGREQ (2 bytes).
OPERATE_RET mqc_get_heartbeat_data(BYTE_T* arr, UINT_T* len);
// What the main channel refused since the process started, by reason; each
// refusal also logs one line.
typedef struct {
    UINT_T undecoded;    // a payload the codec refused (signature, CRC, form)
    UINT_T device_only;  // a protocol the device only sends
    UINT_T own_seq;      // an "s" in the range of the device's own publishes
    UINT_T guard;        // refused by the command guard (stamp, repeat, reflection)
    UINT_T upgrade_hold; // dropped while the upgrade holds the link
} MQC_REFUSALS_S;
VOID_T mqc_app_get_refusals(MQC_REFUSALS_S* out);
// What the main channel's MQTT client refused (frames too long, bad lengths ...)
// since it was made; zeroes *out without a client.
VOID_T mqc_get_mqtt_refusals(MQ_REFUSALS_S* out);
// Links opened without TLS in the unsigned codec form (each warned once).
UINT_T mqc_app_get_unsigned_links(VOID_T);
// Fills this channel's entries of the device core's hook table.
VOID_T mqc_app_fill_hooks(GW_CNTL_HOOKS_S* hooks);

// The stage after decoding: checks, acknowledgement and dispatch of one
// document text (the receive path calls it; the fuzz target too).
VOID_T mqc_app_handle_text(const CHAR_T* text);
