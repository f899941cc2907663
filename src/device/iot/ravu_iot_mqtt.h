// The public device API's forwards into the MQTT channels.
#pragma once

#include "device/mqc/mqc_app.h"
#include "device/mqc/mqc_media_app.h"

// Each declaration matches a forward in ravu_iot_mqtt.cpp with identical parameters. mq_pro is the
// protocol number a handler answers, such as the 300-series numbers the camera table registers.
OPERATE_RET iot_mqc_app_register_cb(UINT_T mq_pro, mqc_protocol_handler_cb handler);
OPERATE_RET ravu_iot_get_wakeup_data(BYTE_T* wakeup_data_arr, UINT_T* p_len);
OPERATE_RET ravu_iot_get_heartbeat_data(BYTE_T* heartbeat_data_arr, UINT_T* p_len);
OPERATE_RET ravu_iot_book_additional_topic(const CHAR_T* topic);
OPERATE_RET ravu_iot_send_custom_mqtt_msg(UINT_T protocol, const CHAR_T* p_data);
OPERATE_RET ravu_iot_send_mqtt_msg_with_topic(const CHAR_T* topic, UINT_T protocol, const CHAR_T* p_data);
OPERATE_RET ravu_iot_media_init(VOID_T);
OPERATE_RET ravu_iot_media_data_report(const FLOW_BODY_ST* dt_body, UINT_T timeout);
