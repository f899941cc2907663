// The media MQTT channel: a second client ("mq_medial_task") on the cloud's
// media broker, port 1883 without TLS, publishing flow records on
// "d/m/o/<id>". Offered through the public API; nothing in this application
// starts it.
#pragma once

#include "cloud/mqtt/mqtt_client.h"
#include "device/mqc/mqc_app.h"
#include "device/mqc/mqc_media_record.h"

#define MQC_MEDIA_HANDLER_MAX 5
#define MQC_MEDIA_TOPIC_IN "d/m/i/"
#define MQC_MEDIA_TOPIC_OUT "d/m/o/"

// 0 (also when already started); -1 not activated or no media broker; -3.
OPERATE_RET mqc_media_init(VOID_T);
// Stops the client and empties the table. For tests.
VOID_T mqc_media_uninit(VOID_T);
BOOL_T get_mqc_media_conn_stat(VOID_T);
// -2 with the table full.
OPERATE_RET mqc_media_register_cb(UINT_T mq_pro, mqc_protocol_handler_cb handler);
// QoS 1 on the send topic. -916 offline; -2 for a data length above FLOW_DATA_MAX.
OPERATE_RET mqc_media_pub_async(const FLOW_BODY_ST* dt_body, UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb,
                                VOID_T* prv_data);
// 0 on PUBACK, -926 on time-out. Concurrent callers take turns.
OPERATE_RET mqc_media_pub_sync(const FLOW_BODY_ST* dt_body, UINT_T timeout);
// The stage after decoding of a received message (as the main channel's).
VOID_T mqc_media_handle_text(const CHAR_T* text);
