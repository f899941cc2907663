// The receive side of the client task: reads the link into the 512-byte
// buffer, splits it into frames and handles CONNACK, SUBACK, PUBACK, PINGRESP
// and PUBLISH. Frames longer than the buffer are completed in a block of
// their own; frames above 16384 bytes are read past and dropped.
#include "base/log/log.h"
#include "base/mem/pool_ptr.h"
#include "base/net/uni_network.h"
#include "base/sys/sync_prims.h"
#include "base/sys/sys_calls.h"
#include "base/time/uni_time.h"
#include "cloud/mqtt/mqtt_client_internal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <strings.h>

namespace
{

constexpr TIME_MS kRecvRetryMs = 10;

// One read of the link: bytes read, or <= 0 for an error or the peer's close.
INT_T link_read(MQ_CNTL_S* cntl, BYTE_T* buf, UINT_T len)
{
    MutexGuard g(cntl->link_mutex);
    const INT_T fd = cntl->fd;
    if (fd < 0) {
        return -1;
    }
    if (cntl->tls_hander != nullptr) {
        const INT_T ret = ravu_tls_read(cntl->tls_hander, buf, len);
        if (ret < 0) {
            PR_ERR("__mq_recv read fail %d", ret);
        }
        return ret;
    }
    for (;;) {
        const INT_T ret = unw_recv(fd, buf, len);
        if (ret >= 0) {
            return ret;
        }
        const INT_T err = unw_get_errno();
        if (err != UNW_EINTR && err != UNW_EAGAIN) {
            return ret;
        }
        PR_ERR("unw_recv err:%d errno:%d", ret, err);
        SystemSleep(kRecvRetryMs);
    }
}

// Reads exactly len bytes; false on any failure.
bool link_read_all(MQ_CNTL_S* cntl, BYTE_T* buf, size_t len)
{
    size_t have = 0;
    while (have < len) {
        const INT_T ret = link_read(cntl, buf + have, static_cast<UINT_T>(len - have));
        if (ret <= 0) {
            return false;
        }
        have += static_cast<size_t>(ret);
    }
    return true;
}

void empty_buffer(MQ_CNTL_S* cntl)
{
    cntl->recv_in = 0;
    cntl->recv_out = 0;
}

// Length of the complete frame at the parse position: >0 complete, 0 more
// bytes needed, <0 malformed length field.
INT_T pending_frame(const MQ_CNTL_S* cntl, UINT_T* frame_len)
{
    const BYTE_T* p = cntl->recv_buf + cntl->recv_out;
    const size_t avail = static_cast<size_t>(cntl->recv_in - cntl->recv_out);
    UINT_T rem = 0;
    BYTE_T n = 0;
    const INT_T r = mqtt_decode_rem_len(p, avail, &rem, &n);
    if (r <= 0) {
        return r;
    }
    *frame_len = 1u + n + rem;
    return *frame_len <= avail ? 1 : 0;
}

bool topic_equals(const BYTE_T* topic, size_t len, const CHAR_T* stored)
{
    return stored != nullptr && std::strlen(stored) == len &&
           strncasecmp(reinterpret_cast<const CHAR_T*>(topic), stored, len) == 0;
}

void handle_publish(MQ_CNTL_S* cntl, BYTE_T* frame, size_t frame_len)
{
    if (!mqtt_check_publish(frame, frame_len)) {
        ++cntl->refused.bad_publish;
        PR_ERR("bad publish frame len:%u", static_cast<unsigned>(frame_len));
        return;
    }
    const BYTE_T qos = MQTTParseMessageQos(frame);
    if (qos == 2) {
        ++cntl->refused.qos2_publish;
        PR_ERR("do't support qos == 2 publish message");
        return;
    }
    if (qos == 1 && mqtt_puback(&cntl->mq, mqtt_parse_msg_id(frame)) != 1) {
        PR_ERR("send mqtt publish ack error");
        return;
    }
    const BYTE_T* topic = nullptr;
    const USHORT_T topic_len = mqtt_parse_pub_topic_ptr(frame, &topic);
    const BYTE_T* msg = nullptr;
    const UINT_T msg_len = mqtt_parse_pub_msg_ptr(frame, &msg);
    if (topic_len == 0 || msg_len == 0) {
        return;
    }
    bool match = false;
    {
        MutexGuard g(cntl->mutex);
        match = topic_equals(topic, topic_len, cntl->subcribe_topic[0]) ||
                topic_equals(topic, topic_len, cntl->subcribe_topic[1]);
    }
    if (!match) {
        PR_DEBUG("publish on another topic skipped");
        return;
    }
    // The payload is handed over as a string: terminate it in place (every
    // frame has one spare byte behind it) and put the byte back afterwards.
    auto* payload = const_cast<BYTE_T*>(msg);
    const BYTE_T saved = payload[msg_len];
    payload[msg_len] = 0;
    cntl->recv_cb(payload, msg_len);
    payload[msg_len] = saved;
}

void handle_pingresp(MQ_CNTL_S* cntl)
{
    cntl->fail_cnt >>= 2;
    PR_DEBUG("ping respond. update fail_cnt:%u time %u", cntl->fail_cnt, uni_time_get_posix());
    sys_stop_timer(cntl->resp_tm);
    cmmod_start_tm_msg(cntl->alive_tmm, static_cast<TIME_MS>(cntl->mq.alive) * 1000u, TIMER_ONCE);
}

void handle_frame(MQ_CNTL_S* cntl, BYTE_T* frame, size_t frame_len)
{
    switch (MQTTParseMessageType(frame)) {
    case MQTT_MSG_PUBACK:
        if (frame_len >= 4) {
            mq_puback_arrived(cntl, mqtt_parse_msg_id(frame));
        }
        break;
    case MQTT_MSG_PINGRESP:
        handle_pingresp(cntl);
        break;
    case MQTT_MSG_PUBLISH:
        handle_publish(cntl, frame, frame_len);
        break;
    default:
        // SUBACK and UNSUBACK of later bookings and anything unknown are
        // stepped over by their length; frames behind them still count.
        PR_DEBUG("skip frame type:0x%02x len:%u", MQTTParseMessageType(frame),
                 static_cast<unsigned>(frame_len));
        break;
    }
}

// A frame longer than the buffer: completed from the link in a block of its own.
OPERATE_RET handle_long_frame(MQ_CNTL_S* cntl, UINT_T frame_len)
{
    std::unique_ptr<BYTE_T, PoolFree> block(static_cast<BYTE_T*>(Malloc(frame_len + 1u)));
    if (!block) {
        empty_buffer(cntl);
        return OPRT_MALLOC_FAILED;
    }
    const size_t have = static_cast<size_t>(cntl->recv_in - cntl->recv_out);
    std::memcpy(block.get(), cntl->recv_buf + cntl->recv_out, have);
    empty_buffer(cntl);
    if (!link_read_all(cntl, block.get() + have, frame_len - have)) {
        PR_ERR("read long frame fail len:%u", frame_len);
        return OPRT_COM_ERROR;
    }
    cntl->last_alive_tm = uni_time_get_posix();
    handle_frame(cntl, block.get(), frame_len);
    return OPRT_OK;
}

// A frame longer than the client takes: its bytes are read and thrown away,
// so that the frames behind it, and the connection, are kept.
OPERATE_RET drop_long_frame(MQ_CNTL_S* cntl, UINT_T frame_len)
{
    ++cntl->refused.long_frames;
    PR_ERR("mqtt frame too long:%u, dropped", frame_len);
    size_t left = frame_len - static_cast<size_t>(cntl->recv_in - cntl->recv_out);
    empty_buffer(cntl);
    while (left > 0) {
        const INT_T got =
            link_read(cntl, cntl->recv_buf, static_cast<UINT_T>(std::min<size_t>(left, MQ_RECV_BUF_SIZE)));
        if (got <= 0) {
            PR_ERR("read long frame fail len:%u", frame_len);
            return OPRT_COM_ERROR;
        }
        left -= static_cast<size_t>(got);
        cntl->last_alive_tm = uni_time_get_posix();
    }
    return OPRT_OK;
}

OPERATE_RET split_frames(MQ_CNTL_S* cntl)
{
    sys_stop_timer(cntl->resp_tm);
    while (cntl->recv_in - cntl->recv_out >= 2 && cntl->status == MQTT_REC_MSG) {
        UINT_T frame_len = 0;
        const INT_T r = pending_frame(cntl, &frame_len);
        if (r < 0) {
            ++cntl->refused.bad_length;
            PR_ERR("bad remaining length");
            empty_buffer(cntl);
            return OPRT_COM_ERROR;
        }
        if (r == 0 && frame_len == 0) {
            break; // the length field itself is still incomplete
        }
        if (frame_len > MQ_MAX_FRAME_LEN) {
            return drop_long_frame(cntl, frame_len);
        }
        if (r == 0) {
            if (frame_len <= MQ_RECV_BUF_SIZE) {
                break; // fits once the buffer is compacted: read on
            }
            return handle_long_frame(cntl, frame_len);
        }
        BYTE_T* frame = cntl->recv_buf + cntl->recv_out;
        cntl->recv_out = static_cast<USHORT_T>(cntl->recv_out + frame_len);
        handle_frame(cntl, frame, frame_len);
    }
    if (cntl->recv_out == cntl->recv_in) {
        empty_buffer(cntl);
    }
    return OPRT_OK;
}

// CONNACK in state 3, SUBACK in state 6: checked once the frame is complete.
OPERATE_RET handle_ack(MQ_CNTL_S* cntl, BYTE_T expected)
{
    const BYTE_T got = cntl->recv_buf[cntl->recv_out];
    if (MQTTParseMessageType(&got) != expected) {
        ++cntl->refused.bad_ack;
        PR_ERR("msg_ack_type:%d.recv:%d", expected, got);
        return OPRT_COM_ERROR;
    }
    UINT_T frame_len = 0;
    const INT_T r = pending_frame(cntl, &frame_len);
    if (r < 0 || frame_len > MQ_RECV_BUF_SIZE) {
        ++cntl->refused.bad_ack;
        PR_ERR("bad ack frame");
        return OPRT_COM_ERROR;
    }
    if (r == 0) {
        return OPRT_OK; // wait for the rest
    }
    const BYTE_T* frame = cntl->recv_buf + cntl->recv_out;
    cntl->recv_out = static_cast<USHORT_T>(cntl->recv_out + frame_len);
    sys_stop_timer(cntl->resp_tm);
    if (expected == MQTT_MSG_CONNACK) {
        const BYTE_T rc = frame_len >= 4 ? frame[3] : 0xFF;
        if (rc != 0) {
            PR_ERR("mqtt connect respond err data:%d", rc);
            ++cntl->lcr_cnt;
            if (cntl->conn_deny_cb != nullptr) {
                cntl->conn_deny_cb(cntl->lcr_cnt);
            }
            return OPRT_COM_ERROR;
        }
        cntl->lcr_cnt = 0;
        mq_set_status(cntl, MQTT_SUBSCRIBE);
        return OPRT_OK;
    }
    if (!mq_set_status(cntl, MQTT_REC_MSG)) {
        return OPRT_COM_ERROR;
    }
    const OPERATE_RET ret =
        cmmod_start_tm_msg(cntl->alive_tmm, static_cast<TIME_MS>(cntl->mq.alive) * 1000u, TIMER_ONCE);
    if (ret != OPRT_OK) {
        PR_ERR("module_start_tm_msg err op_ret:%d", ret);
        return ret;
    }
    PR_DEBUG("mqtt subscribe success");
    // An accepted connection ends the run of failures: a broker that restarts
    // more often than the keep-alive must not make every later wait longer.
    cntl->fail_cnt = 0;
    {
        MutexGuard g(cntl->mutex);
        cntl->mq_connect = TRUE;
    }
    if (cntl->conn_cb != nullptr) {
        cntl->conn_cb();
    }
    return OPRT_OK;
}

// True when the unparsed bytes can be handled before the next read: a complete
// frame, a bad length field, or a frame too long for the buffer (completed
// from the link in its own block, or refused).
bool frame_ready(const MQ_CNTL_S* cntl)
{
    UINT_T frame_len = 0;
    return cntl->recv_in - cntl->recv_out >= 2 &&
           (pending_frame(cntl, &frame_len) != 0 || frame_len > MQ_RECV_BUF_SIZE);
}

} // namespace

OPERATE_RET mq_recv_pass(MQ_CNTL_S* cntl)
{
    if (cntl->recv_out != 0) {
        const size_t left = static_cast<size_t>(cntl->recv_in - cntl->recv_out);
        std::memmove(cntl->recv_buf, cntl->recv_buf + cntl->recv_out, left);
        cntl->recv_in = static_cast<USHORT_T>(left);
        cntl->recv_out = 0;
    }
    if (!frame_ready(cntl)) {
        const UINT_T space = MQ_RECV_BUF_SIZE - cntl->recv_in;
        const INT_T got = space != 0 ? link_read(cntl, cntl->recv_buf + cntl->recv_in, space) : -1;
        if (got <= 0) {
            PR_ERR("__mq_recv err op_ret:%d recv_len:%d", got, cntl->recv_in);
            return OPRT_COM_ERROR;
        }
        cntl->recv_in = static_cast<USHORT_T>(cntl->recv_in + got);
        cntl->last_alive_tm = uni_time_get_posix();
    }
    switch (cntl->status.load()) {
    case MQ_CONN_RESP:
        return handle_ack(cntl, MQTT_MSG_CONNACK);
    case MQTT_SUB_FINISH:
        return handle_ack(cntl, MQTT_MSG_SUBACK);
    case MQTT_REC_MSG:
        return split_frames(cntl);
    default:
        return OPRT_COM_ERROR;
    }
}
