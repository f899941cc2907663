/*
 * Builds and parses MQTT 3.1 control packets for one broker handle. Each builder first works out
 * the remaining length, allocates one pool block big enough for the whole frame, fills it through
 * a Writer and hands it to the handle's sendBuf in a single call, so a failed or short write turns
 * into a negative result. Packet ids come from the handle's seq counter through
 * mqtt_get_qos_msg_id; SUBSCRIBE and UNSUBSCRIBE draw their own id, while PUBLISH takes the one
 * its caller passes in. The parsers read a frame held whole in memory: only mqtt_decode_rem_len
 * and mqtt_check_publish check bounds, and the others rely on a frame those checks accepted.
 */
#include "cloud/mqtt/mqtt_packet.h"

#include "base/log/log.h"
#include "base/mem/pool_ptr.h"

#include <array>
#include <cstring>
#include <memory>

namespace
{

// An MQTT string: the two-byte length 6, then the six name characters. Together with the level
// byte, the flags byte and the two keep-alive bytes, these make the 12 fixed bytes counted in
// mqtt_connect.
constexpr BYTE_T kProtocolName[] = {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p'};
constexpr BYTE_T kProtocolLevel = 3;
// Only these three CONNECT flags are ever set here, so the handle's will_retain and will_qos are
// never written into a packet.
constexpr BYTE_T kFlagUser = 0x80;
constexpr BYTE_T kFlagPassword = 0x40;
constexpr BYTE_T kFlagClean = 0x02;

using Block = std::unique_ptr<BYTE_T, PoolFree>;

// The block goes back to the pool when it leaves scope, so every early return frees it. Callers
// test for null before writing into it.
Block alloc_block(size_t n)
{
    return Block(static_cast<BYTE_T*>(Malloc(n)));
}

// Standard remaining-length encoding, 1 to 4 bytes; returns the byte count.
size_t encode_rem_len(UINT_T len, BYTE_T* out)
{
    // Seven bits per byte, least significant group first, with the top bit marking that more bytes
    // follow. For example, 321 gives 0xC1 then 0x02, and the function returns 2. Callers keep len
    // at or below MQTT_MAX_REM_LEN, the most that four bytes can carry.
    size_t n = 0;
    do {
        BYTE_T b = len & 0x7F;
        len >>= 7;
        if (len != 0) {
            b |= 0x80;
        }
        out[n++] = b;
    } while (len != 0 && n < 4);
    return n;
}

// Appends writer over one block.
class Writer
{
public:
    // The Writer does no bounds checks, so the caller must size the block for everything it will
    // write.
    explicit Writer(BYTE_T* p) : p_(p) {}
    void byte(BYTE_T b) { p_[n_++] = b; }
    void u16(USHORT_T v)
    {
        byte(static_cast<BYTE_T>(v >> 8));
        byte(static_cast<BYTE_T>(v & 0xFF));
    }
    void bytes(const void* src, size_t len)
    {
        if (len != 0) {
            std::memcpy(p_ + n_, src, len);
            n_ += len;
        }
    }
    void str(const CHAR_T* s, size_t len)
    {
        u16(static_cast<USHORT_T>(len));
        bytes(s, len);
    }
    void rem_len(UINT_T len) { n_ += encode_rem_len(len, p_ + n_); }
    size_t size() const { return n_; }

private:
    BYTE_T* p_;
    size_t n_ = 0;
};

// Encodes into a scratch buffer only to count the bytes, which lets mqtt_connect allocate the
// exact frame size.
size_t rem_len_size(UINT_T len)
{
    std::array<BYTE_T, 4> scratch{};
    return encode_rem_len(len, scratch.data());
}

// One send of the whole block; true when every byte went out.
bool send_all(mqtt_broker_handle_t* broker, const BYTE_T* buf, size_t len)
{
    if (broker->sendBuf == nullptr) {
        return false;
    }
    // There is one call and no retry, so a partial write counts as a failure.
    const int r = broker->sendBuf(broker->socket_info, buf, static_cast<unsigned int>(len));
    return r >= 0 && static_cast<size_t>(r) == len;
}

INT_T send_fixed(mqtt_broker_handle_t* broker, BYTE_T type, bool with_id, USHORT_T id)
{
    // These are bodyless packets: the type byte and a remaining length of 0, or, with an id, a
    // remaining length of 2 followed by the big-endian id.
    std::array<BYTE_T, 4> pkt{type, 0x00, 0, 0};
    size_t len = 2;
    if (with_id) {
        pkt[1] = 0x02;
        pkt[2] = static_cast<BYTE_T>(id >> 8);
        pkt[3] = static_cast<BYTE_T>(id & 0xFF);
        len = 4;
    }
    return send_all(broker, pkt.data(), len) ? 1 : -1;
}

void copy_field(CHAR_T* dst, size_t cap, const CHAR_T* src)
{
    // Zero-filling first keeps the result terminated, because strncpy copies at most cap - 1
    // characters. For example, a 45-character user name is cut to 40 in its 41-byte field.
    std::memset(dst, 0, cap);
    if (src != nullptr) {
        std::strncpy(dst, src, cap - 1);
    }
}

USHORT_T read_u16(const BYTE_T* p)
{
    return static_cast<USHORT_T>((p[0] << 8) | p[1]);
}

// A topic must fit its 2-byte length and leave room for the rest of the packet.
bool topic_ok(const CHAR_T* topic, size_t* len)
{
    if (topic == nullptr) {
        return false;
    }
    *len = std::strlen(topic);
    return *len <= 0xFFFF;
}

// SUBSCRIBE / UNSUBSCRIBE share one layout: id, then per topic its string and
// (SUBSCRIBE only) the requested QoS 0.
INT_T send_topic_list(mqtt_broker_handle_t* broker, BYTE_T first, INT_T count, const CHAR_T* const* topics,
                      bool with_qos, USHORT_T* message_id)
{
    // The first pass sizes the payload. For example, the topics "a/b" and "c" with QoS give
    // (2+3+1) + (2+1+1) = 10 bytes, so rem is 12 once the id is added.
    size_t payload = 0;
    for (INT_T i = 0; i < count; ++i) {
        size_t len = 0;
        if (!topic_ok(topics[i], &len)) {
            return -1;
        }
        payload += 2 + len + (with_qos ? 1 : 0);
    }
    const size_t rem = payload + 2;
    if (rem > MQTT_MAX_REM_LEN) {
        return -1;
    }
    // The block has room for the largest, four-byte length field, so only w.size() bytes are sent.
    Block block = alloc_block(1 + 4 + rem);
    if (!block) {
        return -1;
    }
    USHORT_T id = 0;
    // Each SUBSCRIBE or UNSUBSCRIBE uses up an id from the same counter as QoS 1 publishes.
    mqtt_get_qos_msg_id(broker, 1, &id);
    Writer w(block.get());
    w.byte(first);
    w.rem_len(static_cast<UINT_T>(rem));
    w.u16(id);
    for (INT_T i = 0; i < count; ++i) {
        w.str(topics[i], std::strlen(topics[i]));
        if (with_qos) {
            w.byte(0);
        }
    }
    // The id is reported before the send, so the caller receives it even when the result is -1.
    if (message_id != nullptr) {
        *message_id = id;
    }
    return send_all(broker, block.get(), w.size()) ? 1 : -1;
}

// Offset of the topic string in a PUBLISH frame and the topic length.
size_t topic_offset(const BYTE_T* buf)
{
    // The offset is the type byte, then the length bytes, then the two-byte topic length. With one
    // length byte, the topic starts at offset 4.
    return 1u + mqtt_num_rem_len_bytes(buf) + 2u;
}

} // namespace

VOID_T mqtt_init(mqtt_broker_handle_t* broker, const CHAR_T* clientid)
{
    // Ids start at 1 and keep-alive defaults to 300 until mqtt_set_alive changes it. A null or
    // empty client id is replaced by "emqtt".
    broker->seq = 1;
    broker->alive = 300;
    std::memset(broker->username, 0, sizeof broker->username);
    std::memset(broker->password, 0, sizeof broker->password);
    copy_field(broker->clientid, sizeof broker->clientid,
               (clientid != nullptr && clientid[0] != '\0') ? clientid : "emqtt");
    broker->clean_session = 1;
}

VOID_T mqtt_init_auth(mqtt_broker_handle_t* broker, const CHAR_T* username, const CHAR_T* password)
{
    // Only what is given is replaced: an update of the user name alone keeps
    // the password the client logs in with.
    if (username != nullptr && username[0] != '\0') {
        copy_field(broker->username, sizeof broker->username, username);
    }
    if (password != nullptr && password[0] != '\0') {
        copy_field(broker->password, sizeof broker->password, password);
    }
}

VOID_T mqtt_set_alive(mqtt_broker_handle_t* broker, USHORT_T alive)
{
    broker->alive = alive;
}

INT_T mqtt_connect(mqtt_broker_handle_t* broker)
{
    const size_t id_len = std::strlen(broker->clientid);
    const size_t user_len = std::strlen(broker->username);
    const size_t pass_len = std::strlen(broker->password);
    BYTE_T flags = 0;
    // This is the 12 fixed bytes plus the client id string. For example, id "dev1" with user "u"
    // and no password gives rem = 12 + 6 + 3 = 21, and total = 1 + 1 + 21 = 23.
    size_t rem = 12 + 2 + id_len;
    if (user_len != 0) {
        flags |= kFlagUser;
        rem += 2 + user_len;
    }
    if (pass_len != 0) {
        flags |= kFlagPassword;
        rem += 2 + pass_len;
    }
    if (broker->clean_session != 0) {
        flags |= kFlagClean;
    }
    const size_t total = 1 + rem_len_size(static_cast<UINT_T>(rem)) + rem;
    Block block = alloc_block(total);
    if (!block) {
        return -5;
    }
    Writer w(block.get());
    w.byte(MQTT_MSG_CONNECT);
    w.rem_len(static_cast<UINT_T>(rem));
    w.bytes(kProtocolName, sizeof kProtocolName);
    w.byte(kProtocolLevel);
    w.byte(flags);
    w.u16(broker->alive);
    w.str(broker->clientid, id_len);
    if (user_len != 0) {
        w.str(broker->username, user_len);
    }
    if (pass_len != 0) {
        w.str(broker->password, pass_len);
    }
    // -5 means the block could not be allocated, and -6 means the send fell short.
    return send_all(broker, block.get(), w.size()) ? 1 : -6;
}

INT_T mqtt_disconnect(mqtt_broker_handle_t* broker)
{
    return send_fixed(broker, MQTT_MSG_DISCONNECT, false, 0);
}

INT_T mqtt_ping(mqtt_broker_handle_t* broker)
{
    return send_fixed(broker, MQTT_MSG_PINGREQ, false, 0);
}

VOID_T mqtt_get_qos_msg_id(mqtt_broker_handle_t* broker, INT_T qos, USHORT_T* message_id)
{
    // QoS 0 gets id 0 and leaves the counter where it was.
    if (qos != 1 && qos != 2) {
        *message_id = 0;
        return;
    }
    // Id 0 is not a valid packet id: brokers drop a QoS 1 PUBLISH carrying it.
    if (broker->seq == 0) {
        broker->seq = 1;
    }
    *message_id = broker->seq;
    // The counter wraps from 65535 to 1, so it never hands out 0.
    broker->seq = static_cast<USHORT_T>(broker->seq == 0xFFFF ? 1 : broker->seq + 1);
}

INT_T mqtt_pub_msg_with_qos(mqtt_broker_handle_t* broker, const CHAR_T* topic, const BYTE_T* msg,
                            UINT_T m_len, BYTE_T retain, BYTE_T qos, USHORT_T message_id)
{
    size_t topic_len = 0;
    // A null msg is accepted only with a length of 0, because the payload copy then copies
    // nothing.
    if (!topic_ok(topic, &topic_len) || (msg == nullptr && m_len != 0) || qos > 2) {
        return -1;
    }
    // Only QoS 1 and 2 carry a packet id. For example, topic "t/1" at QoS 1 with a 5-byte payload
    // gives var_len 7 and rem 12.
    const size_t var_len = 2 + topic_len + (qos != 0 ? 2 : 0);
    const size_t rem = var_len + m_len;
    if (rem > MQTT_MAX_REM_LEN) {
        return -1;
    }
    Block block = alloc_block(1 + 4 + rem);
    if (!block) {
        return -1;
    }
    // The QoS goes in bits 1 and 2 of the first byte, and retain goes in bit 0.
    BYTE_T first = MQTT_MSG_PUBLISH;
    if (qos == 1) {
        first |= 0x02;
    } else if (qos == 2) {
        first |= 0x04;
    }
    if (retain != 0) {
        first |= 0x01;
    }
    Writer w(block.get());
    w.byte(first);
    w.rem_len(static_cast<UINT_T>(rem));
    w.str(topic, topic_len);
    if (qos != 0) {
        w.u16(message_id);
    }
    w.bytes(msg, m_len);
    return send_all(broker, block.get(), w.size()) ? 1 : -4;
}

INT_T mqtt_puback(mqtt_broker_handle_t* broker, USHORT_T message_id)
{
    return send_fixed(broker, MQTT_MSG_PUBACK, true, message_id);
}

INT_T mqtt_pubrel(mqtt_broker_handle_t* broker, USHORT_T message_id)
{
    // PUBREL, like SUBSCRIBE and UNSUBSCRIBE, carries the flag bits 0x02 in its first byte.
    return send_fixed(broker, MQTT_MSG_PUBREL | 0x02, true, message_id);
}

INT_T mqtt_subscribe(mqtt_broker_handle_t* broker, const CHAR_T* topic, USHORT_T* message_id)
{
    const CHAR_T* topics[1] = {topic};
    return send_topic_list(broker, MQTT_MSG_SUBSCRIBE | 0x02, 1, topics, true, message_id);
}

INT_T mqtt_multi_topics_subscribe(mqtt_broker_handle_t* broker, INT_T topicNumber,
                                  const CHAR_T* const* topics, USHORT_T* message_id)
{
    // Checks every entry up front and logs the refusal, so no id is used and nothing is sent.
    bool ok = topicNumber > 0 && topics != nullptr;
    for (INT_T i = 0; ok && i < topicNumber; ++i) {
        ok = topics[i] != nullptr;
    }
    if (!ok) {
        PR_ERR(" %s para is error", __func__);
        return -1;
    }
    return send_topic_list(broker, MQTT_MSG_SUBSCRIBE | 0x02, topicNumber, topics, true, message_id);
}

INT_T mqtt_unsubscribe(mqtt_broker_handle_t* broker, const CHAR_T* topic, USHORT_T* message_id)
{
    const CHAR_T* topics[1] = {topic};
    // UNSUBSCRIBE lists the topics with no QoS byte after each one.
    return send_topic_list(broker, MQTT_MSG_UNSUBSCRIBE | 0x02, 1, topics, false, message_id);
}

INT_T mqtt_decode_rem_len(const BYTE_T* buf, size_t avail, UINT_T* rem_len, BYTE_T* len_bytes)
{
    UINT_T value = 0;
    UINT_T mult = 1;
    // Length byte i sits at buf[i]. For example, with avail 2 and buf[1] = 0x80, the loop reaches
    // i = 2 and returns 0, asking for more bytes. A continuation bit on the fourth byte gives -1.
    for (size_t i = 1; i <= 4; ++i) {
        if (i >= avail) {
            return 0;
        }
        value += (buf[i] & 0x7Fu) * mult;
        if ((buf[i] & 0x80) == 0) {
            *rem_len = value;
            *len_bytes = static_cast<BYTE_T>(i);
            return 1;
        }
        mult *= 128;
    }
    return -1;
}

BYTE_T mqtt_num_rem_len_bytes(const BYTE_T* buf)
{
    BYTE_T n = 1;
    // This has no byte limit: it looks at up to four length bytes, whatever has actually arrived.
    while (n < 4 && (buf[n] & 0x80) != 0) {
        ++n;
    }
    return n;
}

UINT_T mqtt_parse_rem_len(const BYTE_T* buf)
{
    UINT_T value = 0;
    UINT_T mult = 1;
    // Unlike mqtt_decode_rem_len, this does not report a malformed field: four continuation bytes
    // simply end the loop with the sum so far.
    for (size_t i = 1; i <= 4; ++i) {
        value += (buf[i] & 0x7Fu) * mult;
        if ((buf[i] & 0x80) == 0) {
            break;
        }
        mult *= 128;
    }
    return value;
}

USHORT_T mqtt_parse_msg_id(const BYTE_T* buf)
{
    const BYTE_T type = MQTTParseMessageType(buf);
    const size_t n = mqtt_num_rem_len_bytes(buf);
    if (type == MQTT_MSG_PUBLISH) {
        if (MQTTParseMessageQos(buf) == 0) {
            return 0;
        }
        // For a QoS 1 or 2 PUBLISH, the id follows the topic string.
        const size_t pos = topic_offset(buf) + read_u16(buf + 1 + n);
        return read_u16(buf + pos);
    }
    // This covers PUBACK through UNSUBACK by numeric type, and in each of them the id follows the
    // length field directly.
    if (type >= MQTT_MSG_PUBACK && type <= MQTT_MSG_UNSUBACK) {
        return read_u16(buf + 1 + n);
    }
    return 0;
}

USHORT_T mqtt_parse_pub_topic_ptr(const BYTE_T* buf, const BYTE_T** topic_ptr)
{
    if (MQTTParseMessageType(buf) != MQTT_MSG_PUBLISH) {
        *topic_ptr = nullptr;
        return 0;
    }
    const size_t n = mqtt_num_rem_len_bytes(buf);
    *topic_ptr = buf + topic_offset(buf);
    return read_u16(buf + 1 + n);
}

UINT_T mqtt_parse_pub_msg_ptr(const BYTE_T* buf, const BYTE_T** msg_ptr)
{
    if (MQTTParseMessageType(buf) != MQTT_MSG_PUBLISH) {
        *msg_ptr = nullptr;
        return 0;
    }
    const size_t n = mqtt_num_rem_len_bytes(buf);
    // For example, the frame 0x30 0x08 0x00 0x03 "t/1" with a 3-byte payload gives n = 1, offset =
    // 7 and frame_len = 10, so the payload length is 3.
    size_t offset = topic_offset(buf) + read_u16(buf + 1 + n);
    if (MQTTParseMessageQos(buf) != 0) {
        offset += 2;
    }
    const size_t frame_len = 1 + n + mqtt_parse_rem_len(buf);
    *msg_ptr = buf + offset;
    return static_cast<UINT_T>(frame_len - offset);
}

bool mqtt_check_publish(const BYTE_T* buf, size_t frame_len)
{
    if (buf == nullptr || frame_len < 2 || MQTTParseMessageType(buf) != MQTT_MSG_PUBLISH) {
        return false;
    }
    UINT_T rem = 0;
    BYTE_T n = 0;
    if (mqtt_decode_rem_len(buf, frame_len, &rem, &n) != 1 ||
        1u + n + static_cast<size_t>(rem) != frame_len) {
        return false;
    }
    const size_t topic_at = 1u + n + 2u;
    if (topic_at > frame_len) {
        return false;
    }
    // body_at may equal frame_len, which accepts an empty payload.
    const size_t body_at = topic_at + read_u16(buf + 1 + n) + (MQTTParseMessageQos(buf) != 0 ? 2u : 0u);
    return body_at <= frame_len;
}
