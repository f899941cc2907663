/*
 * Runs one STUN request as a client transaction driven by a libuv timer. send_msg stores the
 * packet and calls transmit, which picks the next wait, hands the packet to on_send_msg and arms
 * the timer. Each expiry either retransmits or, past the limit, completes with a time-out. A
 * response passed to on_rx_msg stops the timer and completes the transaction, and the completed
 * flag ensures that only the first completion reaches on_complete. destroy closes the timer, and
 * the record is freed in the close callback.
 */
#include "p2p/stun/stun_tsx.h"

#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"

#include <algorithm>

struct ravu_p2p_stun_client_tsx {
    uv_timer_t timer; // first: the close callback gets the record back
    uv_loop_t* loop;
    ravu_p2p_stun_tsx_cb cb;
    void* user_data;
    // Set by the first completion and by destroy. Once set, transmit no longer arms the timer and
    // later responses are ignored.
    int completed;
    int retransmit;
    uint16_t rto;
    uint16_t transmit_count;
    // The wait in ms armed after the latest send. Each doubling starts from the previous value.
    uint32_t timeout;
    uv_buf_t packet;
    int destroyed;
};

namespace
{

constexpr uint32_t kMaxTimeoutMs = 5000;
constexpr uint32_t kLastWaitMs = 1600;
constexpr uint16_t kMaxRetransmit = 11; // 12 sends in all

void on_timer_timeout(uv_timer_t* timer);

// With retransmit on and rto 100, the waits after sends 1 to 12 are 100, 200, 400, 800, 1600,
// 3200, then 5000 (6400 capped) for sends 7 to 11, and 1600 after the twelfth. Without retransmit
// there is one send and one wait of min(16 × rto, 5000), which is 1600 for rto 100.
void transmit(ravu_p2p_stun_client_tsx* tsx, bool counted)
{
    if (tsx->retransmit != 0) {
        if (tsx->transmit_count == 0) {
            tsx->timeout = std::min<uint32_t>(tsx->rto, kMaxTimeoutMs);
        } else if (tsx->transmit_count <= kMaxRetransmit - 1) {
            tsx->timeout = std::min<uint32_t>(tsx->timeout * 2, kMaxTimeoutMs);
        } else {
            tsx->timeout = kLastWaitMs;
        }
    } else {
        tsx->timeout = std::min<uint32_t>(16u * tsx->rto, kMaxTimeoutMs);
    }
    // A send made with counted false does not count toward the retransmit limit.
    if (counted) {
        ++tsx->transmit_count;
    }
    ravu_p2p_log_debug("ravu_p2p_tsx_transmit_msg start to send msg! retransmit count = %d\n",
                       tsx->transmit_count);
    tsx->cb.on_send_msg(tsx, &tsx->packet);
    // on_send_msg may complete or destroy the transaction. The record stays allocated until the
    // timer's close callback, so these flags can still be read here, and the timer is then not
    // restarted.
    if (tsx->destroyed == 0 && tsx->completed == 0) {
        uv_timer_start(&tsx->timer, on_timer_timeout, tsx->timeout, 0);
    }
}

void on_timer_timeout(uv_timer_t* timer)
{
    auto* tsx = reinterpret_cast<ravu_p2p_stun_client_tsx*>(timer);
    ravu_p2p_log_debug("on_timer_timeout!\n");
    // Retransmits while transmit_count is at most 11. After the twelfth send the count is 12, so
    // the next expiry times out.
    if (tsx->retransmit != 0 && tsx->transmit_count <= kMaxRetransmit) {
        transmit(tsx, true);
        return;
    }
    if (tsx->completed == 0) {
        tsx->completed = 1;
        if (tsx->cb.on_complete != nullptr) {
            tsx->cb.on_complete(tsx, RAVU_P2P_ESTUNTIMEDOUT, nullptr, nullptr);
        }
    }
}

void on_closed(uv_handle_t* handle)
{
    // The timer is the first member, so the handle's address is the record's address.
    ravu_p2p_delete(reinterpret_cast<ravu_p2p_stun_client_tsx*>(handle));
}

} // namespace

int ravu_p2p_stun_client_tsx_create(uint16_t rto, uv_loop_t* loop, const ravu_p2p_stun_tsx_cb* cb,
                                    ravu_p2p_stun_client_tsx** tsx)
{
    if (loop == nullptr || cb == nullptr || cb->on_send_msg == nullptr || tsx == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    auto* record = ravu_p2p_new<ravu_p2p_stun_client_tsx>();
    if (record == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    record->loop = loop;
    record->cb = *cb;
    record->rto = rto;
    if (uv_timer_init(loop, &record->timer) != 0) {
        ravu_p2p_delete(record);
        return RAVU_P2P_ENOMEM;
    }
    *tsx = record;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_client_tsx_send_msg(ravu_p2p_stun_client_tsx* tsx, int retransmit, const uv_buf_t* packet)
{
    if (tsx == nullptr || packet == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    // A stored packet means the transaction has already started; it can run only once.
    if (tsx->packet.base != nullptr) {
        return RAVU_P2P_EINVALIDOP;
    }
    tsx->packet = *packet;
    tsx->retransmit = retransmit;
    transmit(tsx, true);
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_client_tsx_on_rx_msg(ravu_p2p_stun_client_tsx* tsx, const ravu_p2p_stun_msg* msg,
                                       const ravu_p2p_sockaddr* source)
{
    if (tsx == nullptr || msg == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    if ((msg->type & RAVU_P2P_STUN_RESPONSE_BIT) == 0) {
        return RAVU_P2P_EINSTUNMSGTYPE;
    }
    // A success response keeps status 0. An error response takes its ERROR-CODE, or EINSTUNMSG
    // when the attribute is missing.
    int status = RAVU_P2P_SUCCESS;
    if ((msg->type & RAVU_P2P_STUN_CLASS_MASK) == RAVU_P2P_STUN_ERROR_CLASS) {
        const auto* err = reinterpret_cast<const ravu_p2p_stun_errcode_attr*>(
            ravu_p2p_stun_msg_find_attr(msg, RAVU_P2P_STUN_ATTR_ERROR_CODE, 0));
        if (err == nullptr) {
            status = RAVU_P2P_EINSTUNMSG;
        } else if (err->code < 201) {
            // Returns before the completed check, so a provisional error neither completes the
            // transaction nor stops retransmission.
            return RAVU_P2P_SUCCESS; // provisional: keep waiting
        } else {
            status = static_cast<int>(err->code);
        }
    }
    // Responses that arrive after a completion or a time-out are dropped.
    if (tsx->completed != 0) {
        return RAVU_P2P_SUCCESS;
    }
    tsx->completed = 1;
    uv_timer_stop(&tsx->timer);
    if (tsx->cb.on_complete != nullptr) {
        tsx->cb.on_complete(tsx, status, msg, source);
    }
    return RAVU_P2P_SUCCESS;
}

void ravu_p2p_stun_client_tsx_set_data(ravu_p2p_stun_client_tsx* tsx, void* data)
{
    if (tsx != nullptr) {
        tsx->user_data = data;
    }
}

void* ravu_p2p_stun_client_tsx_get_data(const ravu_p2p_stun_client_tsx* tsx)
{
    return tsx != nullptr ? tsx->user_data : nullptr;
}

void ravu_p2p_stun_client_tsx_destroy(ravu_p2p_stun_client_tsx* tsx)
{
    if (tsx == nullptr || tsx->destroyed != 0) {
        return;
    }
    // completed is set as well, so that a destroy from inside on_send_msg keeps transmit from
    // restarting the timer. destroyed blocks a second uv_close.
    tsx->destroyed = 1;
    tsx->completed = 1;
    uv_timer_stop(&tsx->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&tsx->timer), on_closed);
}
