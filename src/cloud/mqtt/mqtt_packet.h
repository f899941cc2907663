// MQTT 3.1 ("MQIsdp", level 3) control packets. Every packet is built in one
// block and handed to the broker handle's send routine in one call; parsing
// works on complete frames held in memory. Multi-byte integers are big-endian.
#pragma once

#include "base/types.h"

// Packet types (high nibble of the first byte).
enum : BYTE_T {
    MQTT_MSG_CONNECT = 1 << 4,
    MQTT_MSG_CONNACK = 2 << 4,
    MQTT_MSG_PUBLISH = 3 << 4,
    MQTT_MSG_PUBACK = 4 << 4,
    MQTT_MSG_PUBREC = 5 << 4,
    MQTT_MSG_PUBREL = 6 << 4,
    MQTT_MSG_PUBCOMP = 7 << 4,
    MQTT_MSG_SUBSCRIBE = 8 << 4,
    MQTT_MSG_SUBACK = 9 << 4,
    MQTT_MSG_UNSUBSCRIBE = 10 << 4,
    MQTT_MSG_UNSUBACK = 11 << 4,
    MQTT_MSG_PINGREQ = 12 << 4,
    MQTT_MSG_PINGRESP = 13 << 4,
    MQTT_MSG_DISCONNECT = 14 << 4,
};

#define MQTTParseMessageType(buf) ((buf)[0] & 0xF0)
#define MQTTParseMessageQos(buf) (((buf)[0] & 0x06) >> 1)

// Largest remaining length the standard 4-byte encoding can carry.
#define MQTT_MAX_REM_LEN 268435455u

typedef int (*MQTT_SEND_BUF_CB)(void* socket_info, const void* buf, unsigned int count);

typedef struct {
    void* socket_info;
    MQTT_SEND_BUF_CB sendBuf;
    CHAR_T clientid[50];
    CHAR_T username[41];
    CHAR_T password[17];
    BYTE_T will_retain;
    BYTE_T will_qos;
    BYTE_T clean_session;
    USHORT_T seq;
    USHORT_T alive;
} mqtt_broker_handle_t;

VOID_T mqtt_init(mqtt_broker_handle_t* broker, const CHAR_T* clientid);
// Copies a non-empty user name (40 characters at most) and a non-empty password
// (16 at most); a missing or empty one leaves the stored value as it is.
VOID_T mqtt_init_auth(mqtt_broker_handle_t* broker, const CHAR_T* username, const CHAR_T* password);
VOID_T mqtt_set_alive(mqtt_broker_handle_t* broker, USHORT_T alive);

// Builders: 1 when the whole packet was written, negative on failure.
INT_T mqtt_connect(mqtt_broker_handle_t* broker); // -5 out of memory, -6 short write
INT_T mqtt_disconnect(mqtt_broker_handle_t* broker);
INT_T mqtt_ping(mqtt_broker_handle_t* broker);
// QoS 1 or 2: the next packet id (65535 is followed by 1; 0 is never handed out); else 0.
VOID_T mqtt_get_qos_msg_id(mqtt_broker_handle_t* broker, INT_T qos, USHORT_T* message_id);
// -1 out of memory or a topic/length that cannot be encoded, -4 short write.
INT_T mqtt_pub_msg_with_qos(mqtt_broker_handle_t* broker, const CHAR_T* topic, const BYTE_T* msg,
                            UINT_T m_len, BYTE_T retain, BYTE_T qos, USHORT_T message_id);
INT_T mqtt_puback(mqtt_broker_handle_t* broker, USHORT_T message_id);
INT_T mqtt_pubrel(mqtt_broker_handle_t* broker, USHORT_T message_id);
INT_T mqtt_subscribe(mqtt_broker_handle_t* broker, const CHAR_T* topic, USHORT_T* message_id);
// Refuses (-1, nothing written) a count of 0 or any null entry among the first topicNumber.
INT_T mqtt_multi_topics_subscribe(mqtt_broker_handle_t* broker, INT_T topicNumber,
                                  const CHAR_T* const* topics, USHORT_T* message_id);
INT_T mqtt_unsubscribe(mqtt_broker_handle_t* broker, const CHAR_T* topic, USHORT_T* message_id);

// Remaining-length field of a frame whose first `avail` bytes are at buf:
// 1 decoded (*rem_len, *len_bytes set), 0 more bytes needed, -1 malformed
// (a fifth length byte announced).
INT_T mqtt_decode_rem_len(const BYTE_T* buf, size_t avail, UINT_T* rem_len, BYTE_T* len_bytes);

// Parsers over one complete frame (first byte at buf). The caller has checked
// the frame with mqtt_check_publish (PUBLISH) or knows its full length.
BYTE_T mqtt_num_rem_len_bytes(const BYTE_T* buf);
UINT_T mqtt_parse_rem_len(const BYTE_T* buf);
USHORT_T mqtt_parse_msg_id(const BYTE_T* buf);
USHORT_T mqtt_parse_pub_topic_ptr(const BYTE_T* buf, const BYTE_T** topic_ptr);
UINT_T mqtt_parse_pub_msg_ptr(const BYTE_T* buf, const BYTE_T** msg_ptr);

// True when the frame of frame_len bytes is a PUBLISH whose remaining length,
// topic and packet id lie inside it, so that the parsers above stay in bounds.
bool mqtt_check_publish(const BYTE_T* buf, size_t frame_len);
