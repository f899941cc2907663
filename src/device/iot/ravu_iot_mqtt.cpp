/*
 * Thin public wrappers: each call passes its arguments unchanged to the matching MQTT channel
 * function and returns that function's code. The file keeps no state of its own.
 */
#include "device/iot/ravu_iot_mqtt.h"

OPERATE_RET iot_mqc_app_register_cb(UINT_T mq_pro, mqc_protocol_handler_cb handler)
{
    // Binds a handler to one protocol number; iot_register_extra_mqt_cb registers the camera
    // protocols through this call.
    return mqc_app_register_cb(mq_pro, handler);
}

OPERATE_RET ravu_iot_get_wakeup_data(BYTE_T* wakeup_data_arr, UINT_T* p_len)
{
    return mqc_get_wakeup_data(wakeup_data_arr, p_len);
}

OPERATE_RET ravu_iot_get_heartbeat_data(BYTE_T* heartbeat_data_arr, UINT_T* p_len)
{
    return mqc_get_heartbeat_data(heartbeat_data_arr, p_len);
}

OPERATE_RET ravu_iot_book_additional_topic(const CHAR_T* topic)
{
    return mqc_book_additional_topic(topic);
}

OPERATE_RET ravu_iot_send_custom_mqtt_msg(UINT_T protocol, const CHAR_T* p_data)
{
    return mqc_send_custom_mqtt_msg(protocol, p_data);
}

OPERATE_RET ravu_iot_send_mqtt_msg_with_topic(const CHAR_T* topic, UINT_T protocol, const CHAR_T* p_data)
{
    return mqc_send_mqtt_msg_with_topic(topic, protocol, p_data);
}

OPERATE_RET ravu_iot_media_init(VOID_T)
{
    return mqc_media_init();
}

OPERATE_RET ravu_iot_media_data_report(const FLOW_BODY_ST* dt_body, UINT_T timeout)
{
    // The media report is the synchronous publish; timeout is passed through exactly as given.
    return mqc_media_pub_sync(dt_body, timeout);
}
