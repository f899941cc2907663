// What the TCP and UDP relay sockets share: the state machine with its
// timers and time-outs, the statuses, the handshake reactions and the
// deferred release that lets an owner destroy a socket from its callbacks.
#pragma once

#include "base/outside_text/log_esc.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/relay/relay_handshake.h"
#include "p2p/relay/relay_sock.h"

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

enum : int {
    RELAY_SOCK_CONNECT = 0,
    RELAY_SOCK_REQUEST = 1,
    RELAY_SOCK_ACK = 2,
    RELAY_SOCK_STREAM = 3,
    RELAY_SOCK_FAILED = 4,
};

constexpr uint32_t RELAY_STATE_TIMEOUT_MS = 10000;
constexpr uint32_t RELAY_TICK_MS = 50;
constexpr uint32_t RELAY_HEARTBEAT_MS = 1000;
constexpr uint32_t RELAY_KEEPALIVE_MS = 10000;

struct relay_sock_core;

// What differs between the transports.
struct relay_sock_ops {
    const char* kind; // "tcp" or "udp", in log lines
    bool resend;      // request and ack go out again on every run (UDP)
    // Starts connecting; 0, or -1 when the socket fails at once.
    int (*connect_entry)(relay_sock_core* core);
    void (*send_frame)(relay_sock_core* core, const uint8_t* data, uint32_t size);
    void (*stop_read)(relay_sock_core* core);
    void (*notify)(relay_sock_core* core, int status);
    // Frees the whole record once every handle is closed.
    void (*release)(relay_sock_core* core);
};

struct relay_sock_params {
    uint32_t client_type;
    const char* own_id;
    const char* peer_id;
    const char* session_id;
    const char* username;
    const char* credential;
    const char* host;
    int32_t port;
};

struct relay_sock_core {
    const relay_sock_ops* ops;
    uv_loop_t* loop;
    relay_sock_params params;
    int state;
    uint8_t entered;
    uint64_t state_start;
    uint32_t state_timeout;
    int32_t connect_status;
    int32_t response_status;
    int32_t complete_status;
    int32_t keepalive_status;
    uv_timer_t state_timer;
    uv_timer_t heartbeat_timer;
    uv_timer_t keepalive_timer;
    uint8_t reading;
    int fd;
    relay_handshake_ctx hs;
    void* user_data;
    ravu_p2p_relay_hs_info info;
    uint8_t destroyed;
    int open_handles;
};

// Makes the timers and starts the machine on the next loop turn. 0 or -1
// (then relay_sock_core_destroy releases what was made).
int relay_sock_core_init(relay_sock_core* core, uv_loop_t* loop, const relay_sock_ops* ops,
                         const relay_sock_params& params);
// Runs the state machine at once. Callbacks may destroy the socket inside:
// check core->destroyed before touching it again.
void relay_sock_core_kick(relay_sock_core* core);
// Connect, response and complete statuses fail; the machine runs.
void relay_sock_core_fail(relay_sock_core* core);
void relay_sock_core_on_handshake(relay_sock_core* core, const uint8_t* frame, uint32_t size);
void relay_sock_core_on_heartbeat(relay_sock_core* core);
// The caller has closed its own handles (each counted in open_handles and
// ending in relay_sock_core_handle_closed); this closes the timers.
void relay_sock_core_destroy(relay_sock_core* core);
void relay_sock_core_handle_closed(uv_handle_t* handle);
void relay_sock_core_get_info(relay_sock_core* core, ravu_p2p_relay_hs_info* info);
// The record of a handle whose data points to the core.
relay_sock_core* relay_sock_core_of(const uv_handle_t* handle);

// The wildcard address of the family ("0.0.0.0" or "::", port 0).
void relay_sock_core_local_any(bool ipv6, sockaddr_storage* local);
// Starts resolving the host for IPv6 only; 0, or -1 (logged) when it cannot.
int relay_sock_core_resolve(relay_sock_core* core, const char* host, int socktype, uv_getaddrinfo_cb cb,
                            void* data, uv_getaddrinfo_t** req);
// The first IPv6 result of a resolution with the port set, and its text. false
// when the resolution failed or found none.
bool relay_sock_core_first_ipv6(relay_sock_core* core, int status, const addrinfo* res, int32_t port,
                                sockaddr_in6* server, char* text, size_t text_size);

// What the TCP and UDP records share under the same names: `core` first, then
// `cfg`, the configuration copy.
template <class Sock> Sock* relay_sock_of(relay_sock_core* core)
{
    return reinterpret_cast<Sock*>(core);
}

template <class Sock> void relay_sock_notify(relay_sock_core* core, int status)
{
    Sock* sock = relay_sock_of<Sock>(core);
    if (sock->cfg.on_status != nullptr) {
        sock->cfg.on_status(sock, status);
    }
}

template <class Sock> void relay_sock_release(relay_sock_core* core)
{
    ravu_p2p_delete(relay_sock_of<Sock>(core));
}

template <class Sock>
int relay_sock_create(const ravu_p2p_relay_sock_cfg<Sock>* cfg, Sock** out, const relay_sock_ops* ops)
{
    if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) {
        ravu_p2p_log_error("!cfg || !sock\n");
        return RAVU_P2P_ENOMEM;
    }
    ravu_p2p_log_debug("create %s sock to: [%.127s:%d]\n", ops->kind, log_esc(cfg->host).s, cfg->port);
    auto* sock = ravu_p2p_new<Sock>();
    if (sock == nullptr) {
        ravu_p2p_log_error("malloc & memset(0) failed\n");
        return RAVU_P2P_ENOMEM;
    }
    sock->cfg = *cfg;
    ravu_p2p_relay_sock_cfg<Sock>& c = sock->cfg;
    c.own_id[sizeof(c.own_id) - 1] = '\0';
    c.peer_id[sizeof(c.peer_id) - 1] = '\0';
    c.session_id[sizeof(c.session_id) - 1] = '\0';
    c.username[sizeof(c.username) - 1] = '\0';
    c.host[sizeof(c.host) - 1] = '\0';
    // The credential field is read as 64 bytes; it need not be terminated.
    const relay_sock_params params{c.client_type, c.own_id,     c.peer_id, c.session_id,
                                   c.username,    c.credential, c.host,    c.port};
    if (relay_sock_core_init(&sock->core, cfg->loop, ops, params) != 0) {
        relay_sock_core_destroy(&sock->core);
        return RAVU_P2P_ENOMEM;
    }
    *out = sock;
    return RAVU_P2P_SUCCESS;
}

template <class Sock> int relay_sock_set_user_data(Sock* sock, void* data)
{
    if (sock == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    sock->core.user_data = data;
    return RAVU_P2P_SUCCESS;
}

template <class Sock> void* relay_sock_get_user_data(const Sock* sock)
{
    return sock != nullptr ? sock->core.user_data : nullptr;
}

template <class Sock> void relay_sock_get_info(Sock* sock, ravu_p2p_relay_hs_info* info)
{
    if (sock != nullptr && info != nullptr) {
        relay_sock_core_get_info(&sock->core, info);
    }
}
