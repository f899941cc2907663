/*
 * Drives one relay socket through connect, handshake request, handshake ack, streaming and failure
 * as a table-driven state machine. A 50 ms libuv timer polls it, and transport events run it at
 * once through kicks. Each state's handler returns done, failed or stay, and the transition table
 * maps that result to the next state; a result other than stay runs the next handler in the same
 * pass. Work that depends on the transport goes through the ops table, while connect, handshake
 * and keepalive events write statuses that the handlers read. Destruction closes the timers and
 * delays freeing the record until every counted handle has closed.
 */
#include "p2p/relay/relay_sock_core.h"

#include "base/outside_text/log_esc.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Indexed by state value, so the order must match the RELAY_SOCK_ enum.
constexpr std::array<const char*, 5> kStateNames = {"CONNECT", "REQUEST", "ACK", "STREAM", "FAILED"};

struct transition {
    int state;
    int result;
    int next;
};

// Each row maps a state and its handler's result to the next state; a pair with no row leaves the
// state unchanged, as STREAM with a done result would.
constexpr std::array<transition, 12> sock_state_transitions = {{
    {RELAY_SOCK_CONNECT, 0, RELAY_SOCK_REQUEST},
    {RELAY_SOCK_CONNECT, 1, RELAY_SOCK_FAILED},
    {RELAY_SOCK_CONNECT, 2, RELAY_SOCK_CONNECT},
    {RELAY_SOCK_REQUEST, 0, RELAY_SOCK_ACK},
    {RELAY_SOCK_REQUEST, 1, RELAY_SOCK_FAILED},
    {RELAY_SOCK_REQUEST, 2, RELAY_SOCK_REQUEST},
    {RELAY_SOCK_ACK, 0, RELAY_SOCK_STREAM},
    {RELAY_SOCK_ACK, 1, RELAY_SOCK_FAILED},
    {RELAY_SOCK_ACK, 2, RELAY_SOCK_ACK},
    {RELAY_SOCK_STREAM, 1, RELAY_SOCK_FAILED},
    {RELAY_SOCK_STREAM, 2, RELAY_SOCK_STREAM},
    {RELAY_SOCK_FAILED, 2, RELAY_SOCK_FAILED},
}};

// Handler results, matching the result column of the transition table.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kStay = 2;

// Marks the state's entry steps as done and starts its 10 s time-out; only CONNECT, REQUEST and
// ACK call this, so STREAM and FAILED never time out here.
void enter(relay_sock_core* core)
{
    core->entered = 1;
    core->state_start = ravu_p2p_misc_get_current_time_ms();
    core->state_timeout = RELAY_STATE_TIMEOUT_MS;
}

// The result of a waiting state from its status.
int wait_on(relay_sock_core* core, int32_t status, const char* what)
{
    // A status is checked before the time-out, so a status set just before expiry still decides;
    // zero keeps waiting until RELAY_STATE_TIMEOUT_MS has passed since enter.
    if (status > 0) {
        return kDone;
    }
    if (status < 0) {
        return kFailed;
    }
    if (ravu_p2p_misc_check_timeout(core->state_start, core->state_timeout) != 0) {
        ravu_p2p_log_error("%s %s timeout\n", core->ops->kind, what);
        return kFailed;
    }
    return kStay;
}

// When encoding fails nothing is sent and the state keeps waiting; without resend that ends in the
// REQUEST time-out.
void send_request(relay_sock_core* core)
{
    std::array<uint8_t, RELAY_HS_BUFFER_SIZE> frame{};
    uint32_t pos = 0;
    const int ret = relay_session_handshake_encode_request(&core->hs, frame.data(), &pos);
    if (ret != 0) {
        ravu_p2p_log_error("%s socket encode handshake request failed: %d\n", core->ops->kind, ret);
        return;
    }
    core->ops->send_frame(core, frame.data(), pos);
}

void send_ack(relay_sock_core* core)
{
    std::array<uint8_t, RELAY_HS_BUFFER_SIZE> frame{};
    uint32_t pos = 0;
    const int ret = relay_session_handshake_encode_ack(&core->hs, frame.data(), &pos);
    if (ret != 0) {
        ravu_p2p_log_error("%s socket encode handshake ack failed: %d\n", core->ops->kind, ret);
        return;
    }
    core->ops->send_frame(core, frame.data(), pos);
}

// Key setup and connect_entry run only on the first pass, and either failing fails the socket at
// once; later ticks wait for the transport to set connect_status.
int on_connect(relay_sock_core* core)
{
    if (core->entered == 0) {
        enter(core);
        if (relay_handshake_keys_init(&core->hs, core->params.credential) != 0 ||
            core->ops->connect_entry(core) != 0) {
            return kFailed;
        }
    }
    return wait_on(core, core->connect_status, "connect to server");
}

int on_request(relay_sock_core* core)
{
    if (core->entered == 0) {
        enter(core);
        const relay_sock_params& p = core->params;
        if (relay_handshake_start(&core->hs, p.client_type, p.own_id, p.peer_id, p.session_id, p.username) !=
            0) {
            return kFailed;
        }
        send_request(core);
    } else if (core->ops->resend && core->response_status == 0) {
        send_request(core);
    }
    return wait_on(core, core->response_status, "wait handshake response");
}

int on_ack(relay_sock_core* core)
{
    if (core->entered == 0) {
        enter(core);
        send_ack(core);
    } else if (core->ops->resend && core->complete_status == 0) {
        ravu_p2p_log_debug("ACK: complete_status: %d\n", core->complete_status);
        send_ack(core);
    }
    return wait_on(core, core->complete_status, "wait handshake complete");
}

void heartbeat_cb(uv_timer_t* timer)
{
    relay_sock_core* core = relay_sock_core_of(reinterpret_cast<uv_handle_t*>(timer));
    // The fixed four-byte heartbeat frame, sent every RELAY_HEARTBEAT_MS while streaming.
    const std::array<uint8_t, 4> beat = {0xF5, 0x00, 0x00, 0x00};
    core->ops->send_frame(core, beat.data(), beat.size());
}

void keepalive_cb(uv_timer_t* timer)
{
    relay_sock_core* core = relay_sock_core_of(reinterpret_cast<uv_handle_t*>(timer));
    // The expiry is reported through a status so that on_stream, run by the kick, moves the socket
    // to FAILED.
    core->keepalive_status = -1;
    relay_sock_core_kick(core);
}

int on_stream(relay_sock_core* core)
{
    // The owner hears of success first; if it destroyed the socket in that callback, the record
    // must not be touched, so no timer is started.
    if (core->entered == 0) {
        core->entered = 1;
        core->ops->notify(core, 1);
        if (core->destroyed != 0) {
            return kStay;
        }
        relay_handshake_release_texts(&core->hs);
        // The heartbeat repeats every second; the keepalive fires once and each received heartbeat
        // restarts it, so ten seconds without one fail the socket.
        uv_timer_start(&core->heartbeat_timer, heartbeat_cb, RELAY_HEARTBEAT_MS, RELAY_HEARTBEAT_MS);
        uv_timer_start(&core->keepalive_timer, keepalive_cb, RELAY_KEEPALIVE_MS, 0);
    }
    // A status that later turns negative, from relay_sock_core_fail, a bad complete or the
    // keepalive, moves STREAM to FAILED.
    if (core->connect_status >= 0 && core->response_status >= 0 && core->complete_status >= 0 &&
        core->keepalive_status >= 0) {
        return kStay;
    }
    ravu_p2p_log_error("connect [%d] / response [%d] / complete [%d] / keepalive [%d]\n",
                       core->connect_status, core->response_status, core->complete_status,
                       core->keepalive_status);
    return kFailed;
}

int on_failed(relay_sock_core* core)
{
    if (core->entered == 0) {
        core->entered = 1;
        // Failure is reported once, on entry; the state timer is then stopped and kicks skip
        // FAILED, so the machine does not run again.
        core->ops->notify(core, -1);
        if (core->destroyed != 0) {
            return kStay;
        }
        relay_handshake_release_texts(&core->hs);
        core->ops->stop_read(core);
        uv_timer_stop(&core->heartbeat_timer);
        uv_timer_stop(&core->keepalive_timer);
        uv_timer_stop(&core->state_timer);
    }
    return kStay;
}

using handler = int (*)(relay_sock_core*);
constexpr std::array<handler, 5> kHandlers = {on_connect, on_request, on_ack, on_stream, on_failed};

// Runs handlers until one returns stay. Example: at CONNECT with connect_status 1, on_connect
// returns done and the table gives REQUEST. entered is cleared, and on_request runs in the same
// pass, sends the request and returns stay.
void sock_session_on_timer(uv_timer_t* timer)
{
    relay_sock_core* core = relay_sock_core_of(reinterpret_cast<uv_handle_t*>(timer));
    for (;;) {
        const int result = kHandlers[static_cast<size_t>(core->state)](core);
        if (core->destroyed != 0) {
            return; // the owner destroyed the socket from its callback
        }
        int next = core->state;
        for (const transition& t : sock_state_transitions) {
            if (t.state == core->state && t.result == result) {
                next = t.next;
                break;
            }
        }
        if (next != core->state) {
            ravu_p2p_log_info("%s %d state change: %s -> %s\n", core->ops->kind, core->fd,
                              kStateNames[static_cast<size_t>(core->state)],
                              kStateNames[static_cast<size_t>(next)]);
        }
        core->state = next;
        if (result == kStay) {
            return;
        }
        // Cleared so the next state's handler performs its entry steps.
        core->entered = 0;
    }
}

} // namespace

relay_sock_core* relay_sock_core_of(const uv_handle_t* handle)
{
    return static_cast<relay_sock_core*>(handle->data);
}

// A timer gets its data set and is counted in open_handles only after its init succeeds; destroy
// relies on this to know which timers to close. On failure, timers made earlier stay open for
// destroy.
int relay_sock_core_init(relay_sock_core* core, uv_loop_t* loop, const relay_sock_ops* ops,
                         const relay_sock_params& params)
{
    core->ops = ops;
    core->loop = loop;
    core->params = params;
    core->state = RELAY_SOCK_CONNECT;
    core->fd = -1;
    snprintf(core->info.server, sizeof(core->info.server), "%s:%d", params.host, params.port);
    for (uv_timer_t* t : {&core->state_timer, &core->heartbeat_timer, &core->keepalive_timer}) {
        if (uv_timer_init(loop, t) != 0) {
            return -1;
        }
        t->data = core;
        ++core->open_handles;
    }
    // The zero delay runs the machine on the next loop turn, then every RELAY_TICK_MS.
    uv_timer_start(&core->state_timer, sock_session_on_timer, 0, RELAY_TICK_MS);
    return 0;
}

void relay_sock_core_kick(relay_sock_core* core)
{
    // Skipped once failed, because the failed handler has already run and stopped the timers, and
    // after destroy, when the record may be about to be freed.
    if (core->destroyed == 0 && core->state != RELAY_SOCK_FAILED) {
        sock_session_on_timer(&core->state_timer);
    }
}

void relay_sock_core_fail(relay_sock_core* core)
{
    // Only the three handshake statuses are forced; any negative one fails the current state,
    // STREAM included.
    core->connect_status = -1;
    core->response_status = -1;
    core->complete_status = -1;
    relay_sock_core_kick(core);
}

void relay_sock_core_on_handshake(relay_sock_core* core, const uint8_t* frame, uint32_t size)
{
    // Handshake frames that arrive outside the request and ack states are ignored.
    if (core->state != RELAY_SOCK_REQUEST && core->state != RELAY_SOCK_ACK) {
        return;
    }
    const int ret = relay_session_handshake_handle_msg(&core->hs, frame, size);
    switch (ret) {
    case RELAY_HS_RESPONSE_OK:
        // Only the first response is stamped, and likewise the first complete, so repeats keep the
        // earliest times.
        if (core->response_status == 0) {
            core->response_status = 1;
            core->info.response_ms = ravu_p2p_misc_get_current_time_ms();
        }
        break;
    case RELAY_HS_COMPLETE_OK:
        // A complete counts only after a verified response.
        if (core->response_status > 0 && core->complete_status == 0) {
            core->complete_status = 1;
            core->info.complete_ms = ravu_p2p_misc_get_current_time_ms();
        }
        break;
    case RELAY_HS_COMPLETE_BAD:
        core->complete_status = -1;
        break;
    // Duplicates and refusals return without a kick; the state keeps waiting for its tick or its
    // time-out.
    case RELAY_HS_DUPLICATE:
        ravu_p2p_log_debug("skip duplicated handshake pkt\n");
        return;
    case RELAY_HS_REFUSED:
        ravu_p2p_log_error("relay session handle handshake msg fail: %d\n", ret);
        return;
    default:
        break; // a signature mismatch waits for the time-out
    }
    relay_sock_core_kick(core);
}

void relay_sock_core_on_heartbeat(relay_sock_core* core)
{
    ravu_p2p_log_debug("recv %s heartbeat\n", core->ops->kind);
    // A heartbeat that arrives before streaming does not start the keepalive.
    if (core->state == RELAY_SOCK_STREAM) {
        uv_timer_start(&core->keepalive_timer, keepalive_cb, RELAY_KEEPALIVE_MS, 0);
    }
}

void relay_sock_core_handle_closed(uv_handle_t* handle)
{
    relay_sock_core* core = relay_sock_core_of(handle);
    // The last handle to close frees the record, after the loop has run every close callback.
    if (--core->open_handles == 0) {
        core->ops->release(core);
    }
}

void relay_sock_core_destroy(relay_sock_core* core)
{
    // Set first, so a state-machine pass running the owner's callback sees it and stops.
    core->destroyed = 1;
    relay_handshake_keys_free(&core->hs);
    relay_handshake_release_texts(&core->hs);
    for (uv_timer_t* t : {&core->state_timer, &core->heartbeat_timer, &core->keepalive_timer}) {
        // A timer whose init never set its data is skipped, and one already closing is not closed
        // a second time.
        if (t->data == core && uv_is_closing(reinterpret_cast<uv_handle_t*>(t)) == 0) {
            uv_timer_stop(t);
            uv_close(reinterpret_cast<uv_handle_t*>(t), relay_sock_core_handle_closed);
        }
    }
    // With no open handles, as when the first timer init failed, the record is freed at once;
    // otherwise the last close callback frees it.
    if (core->open_handles == 0) {
        core->ops->release(core);
    }
}

void relay_sock_core_get_info(relay_sock_core* core, ravu_p2p_relay_hs_info* info)
{
    // The server text is rebuilt from the params before the copy.
    snprintf(core->info.server, sizeof(core->info.server), "%s:%d", core->params.host, core->params.port);
    const LIST_HEAD node = info->node; // the caller's links stay as they are
    *info = core->info;
    info->node = node;
}

void relay_sock_core_local_any(bool ipv6, sockaddr_storage* local)
{
    *local = sockaddr_storage{};
    if (ipv6) {
        uv_ip6_addr("::", 0, reinterpret_cast<sockaddr_in6*>(local));
    } else {
        uv_ip4_addr("0.0.0.0", 0, reinterpret_cast<sockaddr_in*>(local));
    }
}

int relay_sock_core_resolve(relay_sock_core* core, const char* host, int socktype, uv_getaddrinfo_cb cb,
                            void* data, uv_getaddrinfo_t** req)
{
    auto* r = static_cast<uv_getaddrinfo_t*>(ravu_p2p_pool_zmalloc(sizeof(uv_getaddrinfo_t)));
    if (r == nullptr) {
        return -1;
    }
    addrinfo hints{};
    // Only IPv6 results are asked for, matching the NAT64 discovery this serves.
    hints.ai_family = AF_INET6;
    hints.ai_socktype = socktype;
    r->data = data;
    ravu_p2p_log_debug("getaddrinfo NAT64 from %s\n", log_esc(host).s);
    // The request reaches the caller through req only when the lookup has started.
    if (uv_getaddrinfo(core->loop, r, cb, host, nullptr, &hints) != 0) {
        ravu_p2p_log_error("uv_getaddrinfo failed\n");
        free(r);
        return -1;
    }
    *req = r;
    return 0;
}

bool relay_sock_core_first_ipv6(relay_sock_core* core, int status, const addrinfo* res, int32_t port,
                                sockaddr_in6* server, char* text, size_t text_size)
{
    ravu_p2p_log_debug("%s sock on nat64 discovery: status = %d\n", core->ops->kind, status);
    const addrinfo* found = nullptr;
    // A failed resolution walks no entries; every entry is logged, but only the first IPv6 one is
    // kept.
    for (const addrinfo* ai = status == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
        ravu_p2p_log_debug("query ip, type = %d, expect(%d)\n", ai->ai_family, AF_INET6);
        if (found == nullptr && ai->ai_family == AF_INET6) {
            found = ai;
        }
    }
    if (found == nullptr) {
        return false;
    }
    memcpy(server, found->ai_addr, sizeof(*server));
    // The resolver was given no service, so the port is set here in network byte order.
    server->sin6_port = htons(static_cast<uint16_t>(port));
    uv_ip6_name(server, text, text_size);
    ravu_p2p_log_debug("server ipv6 addr: [%s:%d]\n", text, port);
    return true;
}
