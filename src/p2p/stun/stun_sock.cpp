/*
 * Binds a UDP socket, runs a STUN session on it with short-term credentials and FINGERPRINT, and
 * sends a Binding request to the configured server to learn the mapped address. Each received
 * datagram is routed by content: a Binding response or error whose transaction id starts with this
 * socket's random 10-byte prefix goes to the session, and everything else goes to cfg.on_rx_data.
 * The session's outgoing messages pass through ravu_p2p_stun_sock_sendto, which can turn an IPv4
 * destination into an IPv6 one through the resolved server address. Datagrams arrive either
 * through loop callbacks or, in polled mode, through ravu_p2p_stun_sock_poll. A destroy asked for
 * during a poll waits until that poll returns.
 */
#include "p2p/stun/stun_sock.h"

#include "base/outside_text/log_esc.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/stun/client_udp.h"
#include "p2p/stun/nat64_resolve.h"
#include "p2p/stun/stun_attr_desc.h"
#include "p2p/stun/stun_msg.h"
#include "p2p/stun/stun_session.h"
#include "p2p/util/addr_probe.h"
#include "p2p/util/udp_recv_batch.h"
#include "p2p/util/udp_send_batch.h"
#include "platform/secure_random.h"

#include <array>
#include <cstring>
#include <memory>
#include <sys/socket.h>

namespace
{

// Datagrams asked for per recvmmsg call, the size of every receive space walked by
// ravu_p2p_stun_sock_poll.
constexpr unsigned kBatch = kUdpRecvBatch;

} // namespace

struct ravu_p2p_stun_sock {
    uv_udp_t udp; // first: the close callback gets the record back
    void* user_data;
    // A copy of the caller's configuration; create terminates its username, password and server
    // strings.
    ravu_p2p_stun_sock_cfg cfg;
    ravu_p2p_sockaddr server;
    // The last mapped address taken from a Binding response. It starts zeroed, and on_status fires
    // for a success only when it changes or when no address came back.
    ravu_p2p_sockaddr mapped;
    // The NAT64 lookup in flight; null once it has ended or been cancelled.
    ravu_p2p_nat64_resolve* resolve;
    // Ten random bytes fixed at create, then a 16-bit counter bumped for each Binding request.
    std::array<uint8_t, 12> tsx_id;
    ravu_p2p_stun_session* session;
    // The one outstanding Binding request, owned here and freed on completion, on a failed send or
    // on destroy.
    ravu_p2p_stun_req* pending;
    // The single buffer every loop-mode receive lands in; each datagram is handled before the next
    // read reuses it.
    std::array<char, 2048> rx_buf;
    // Polled mode: the owner reads the socket at its own rhythm, a batch a call.
    bool polled = false;
    // Its own receive batch: only without the loop's (cfg.recv_space), or for a poll inside its use.
    std::unique_ptr<ravu_p2p_udp_recv_space> batch;
    bool in_poll = false;
    bool destroy_wanted = false;            // asked for inside a poll: done when it returns
    std::unique_ptr<ravu_p2p_udp_batch> tx; // the sends of a held stretch
};

namespace
{

// Passed with each Binding request; the callbacks here never look at it.
void* const kBindingToken = reinterpret_cast<void*>(1);

// Resets the attributes of the request's message, since the session leaves them to the caller,
// then frees the descriptor. Does nothing when no request is pending.
void release_pending(ravu_p2p_stun_sock* sock)
{
    if (sock->pending != nullptr) {
        ravu_p2p_stun_msg_reset(&sock->pending->msg);
        ravu_p2p_delete(sock->pending);
        sock->pending = nullptr;
    }
}

// Keeps at most one Binding request in flight: a call made while one is pending is ignored.
void send_binding(ravu_p2p_stun_sock* sock)
{
    if (sock->pending != nullptr) {
        return;
    }
    // Every Binding request of this socket shares the first 10 bytes of its id.
    uint16_t counter = 0;
    // The counter is read and written in host byte order. For example 0x00FF becomes 0x0100, and
    // 0xFFFF wraps to 0.
    memcpy(&counter, sock->tsx_id.data() + 10, 2);
    ++counter;
    memcpy(sock->tsx_id.data() + 10, &counter, 2);
    auto* req = ravu_p2p_new<ravu_p2p_stun_req>();
    if (req == nullptr) {
        return;
    }
    req->msg.type = RAVU_P2P_STUN_BINDING_REQUEST;
    memcpy(req->msg.tsx_id, sock->tsx_id.data(), sock->tsx_id.size());
    sockaddr_cp(&req->dst, &sock->server);
    req->dst.family = sock->server.family;
    sock->pending = req;
    // When the session refuses the request, the descriptor is freed so a later call can try again.
    // No status is reported.
    if (ravu_p2p_stun_session_send_request(sock->session, kBindingToken, req) != RAVU_P2P_SUCCESS) {
        release_pending(sock);
    }
}

void stun_on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf)
{
    // Valid because udp is the record's first field.
    auto* sock = reinterpret_cast<ravu_p2p_stun_sock*>(handle);
    *buf = uv_buf_init(sock->rx_buf.data(), sock->rx_buf.size());
}

void stun_on_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned)
{
    // Read errors, empty reads and reads without a sender are dropped.
    if (nread <= 0 || addr == nullptr) {
        return;
    }
    auto* sock = reinterpret_cast<ravu_p2p_stun_sock*>(handle);
    const uv_buf_t packet = uv_buf_init(buf->base, static_cast<unsigned>(nread));
    ravu_p2p_sockaddr source{};
    ravu_p2p_convert_sockaddr(&source, addr);
    const auto* p = reinterpret_cast<const uint8_t*>(packet.base);
    // Four checks decide the route: the datagram is a well-formed STUN packet, its type is a
    // Binding response or Binding error, and bytes 8 to 17 (the first ten bytes of the transaction
    // id after the magic cookie) match this socket's prefix.
    if (ravu_p2p_stun_msg_check(&packet, RAVU_P2P_STUN_IS_DATAGRAM | RAVU_P2P_STUN_CHECK_PACKET) ==
            RAVU_P2P_SUCCESS &&
        (ravu_p2p_stun_get16(p) == RAVU_P2P_STUN_BINDING_RESPONSE ||
         ravu_p2p_stun_get16(p) == RAVU_P2P_STUN_BINDING_ERROR_RESPONSE) &&
        memcmp(p + 8, sock->tsx_id.data(), 10) == 0) {
        // The socket may be destroyed inside: nothing touches it afterwards.
        ravu_p2p_stun_session_on_rx_pkt(sock->session, nullptr, &packet, nullptr, &source);
        return;
    }
    // Everything else goes to the owner, including STUN traffic that belongs to other
    // transactions.
    if (sock->cfg.on_rx_data != nullptr) {
        sock->cfg.on_rx_data(sock, &packet, &source);
    }
}

int stun_on_send_msg(ravu_p2p_stun_session* session, void*, const uv_buf_t* packet,
                     const ravu_p2p_sockaddr* dst)
{
    // The session's user data is the socket, set in start.
    auto* sock = static_cast<ravu_p2p_stun_sock*>(ravu_p2p_stun_session_get_user_data(session));
    return ravu_p2p_stun_sock_sendto(sock, packet, dst);
}

void stun_on_request_complete(ravu_p2p_stun_session* session, void*, ravu_p2p_stun_req*, int status,
                              const ravu_p2p_stun_msg* response, const ravu_p2p_sockaddr*)
{
    auto* sock = static_cast<ravu_p2p_stun_sock*>(ravu_p2p_stun_session_get_user_data(session));
    // The descriptor goes first: on_status may destroy the socket.
    release_pending(sock);
    // A failed transaction is passed on to on_status with its own status.
    if (status != 0) {
        ravu_p2p_log_error("sess_on_request_complete: status = %d\n", status);
        if (sock->cfg.on_status != nullptr) {
            sock->cfg.on_status(sock, status);
        }
        return;
    }
    // XOR-MAPPED-ADDRESS is preferred, and plain MAPPED-ADDRESS is used when it is absent.
    const auto* mapped = reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(
        ravu_p2p_stun_msg_find_attr(response, RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0));
    if (mapped == nullptr) {
        ravu_p2p_log_error("not get RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR\n");
        mapped = reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(
            ravu_p2p_stun_msg_find_attr(response, RAVU_P2P_STUN_ATTR_MAPPED_ADDR, 0));
    }
    // With no address in the response, on_status still reports 0 while mapped stays as it was.
    if (mapped == nullptr) {
        if (sock->cfg.on_status != nullptr) {
            ravu_p2p_log_error("sess_on_request_complete: status = %d, no mapped attr\n", status);
            sock->cfg.on_status(sock, 0);
        }
        return;
    }
    // A repeat of the known address raises no callback.
    if (sockaddr_equal(&mapped->sockaddr, &sock->mapped) != 0) {
        return;
    }
    sockaddr_cp(&sock->mapped, &mapped->sockaddr);
    if (sock->cfg.on_status != nullptr) {
        sock->cfg.on_status(sock, 0);
    }
}

// Returns the same short-term credential for every direction and username. The username is cut to
// 63 characters, and up to 64 password bytes go into key with key_len counting them, so no
// terminator is stored.
int stun_get_cred(void* user_data, int, int, const char*, ravu_p2p_stun_cred* cred)
{
    const auto* sock = static_cast<const ravu_p2p_stun_sock*>(user_data);
    cred->type = RAVU_P2P_STUN_CRED_SHORT_TERM;
    snprintf(cred->username, sizeof(cred->username), "%.63s", sock->cfg.username);
    cred->key_len = static_cast<uint32_t>(strnlen(sock->cfg.password, sizeof(cred->key)));
    memcpy(cred->key, sock->cfg.password, cred->key_len);
    return 0;
}

void stun_on_resolved(void* owner, int status, const ravu_p2p_sockaddr* server)
{
    auto* sock = static_cast<ravu_p2p_stun_sock*>(owner);
    // Cleared first: the lookup has ended and must not be cancelled again at destroy.
    sock->resolve = nullptr;
    if (status != 0) {
        if (sock->cfg.on_status != nullptr) {
            // A failed lookup is reported as -1, and no Binding is sent.
            sock->cfg.on_status(sock, -1);
        }
        return;
    }
    sock->server = *server;
    std::array<char, 80> text{};
    ravu_p2p_log_debug("stun server: %s\n", ravu_p2p_sockaddr_print(&sock->server, text.data(), text.size(),
                                                                    RAVU_P2P_SOCKADDR_PRINT_PORT |
                                                                        RAVU_P2P_SOCKADDR_PRINT_BRACKET));
    send_binding(sock);
}

// Binds and starts loop receiving, creates the session with FINGERPRINT on, installs credentials,
// then sends the first Binding request. Every failure returns ENOMEM whatever its cause.
int start(ravu_p2p_stun_sock* sock)
{
    if (ravu_p2p_client_udp_bind(&sock->udp, &sock->cfg.local) != RAVU_P2P_SUCCESS ||
        ravu_p2p_client_udp_recv_start(&sock->udp, stun_on_alloc, stun_on_recv, false) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ENOMEM;
    }
    ravu_p2p_stun_session_cfg scfg;
    ravu_p2p_stun_session_cfg_default(&scfg);
    scfg.loop = sock->cfg.loop;
    scfg.use_fingerprint = 1;
    scfg.on_send_msg = stun_on_send_msg;
    scfg.on_request_complete = stun_on_request_complete;
    if (ravu_p2p_stun_session_create(&scfg, &sock->session) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ENOMEM;
    }
    ravu_p2p_stun_session_set_user_data(sock->session, sock);
    ravu_p2p_stun_cred_cb cb{};
    cb.user_data = sock;
    cb.get_cred = stun_get_cred;
    ravu_p2p_stun_session_set_credential(sock->session, &cb);

    // An IPv6 socket resolves the server through nat64_resolve instead, and stun_on_resolved sends
    // the Binding once the lookup succeeds.
    if (sock->cfg.local.family != AF_INET6) {
        // An IPv4 socket takes the server as a literal; a name is not resolved.
        ravu_p2p_convert_sockaddr3(&sock->server, sock->cfg.server, sock->cfg.port);
        send_binding(sock);
        return RAVU_P2P_SUCCESS;
    }
    return ravu_p2p_nat64_resolve_start(sock->cfg.loop, sock->cfg.server, sock->cfg.port, "stun sock ",
                                        stun_on_resolved, sock, &sock->resolve);
}

} // namespace

int ravu_p2p_stun_sock_cfg_default(ravu_p2p_stun_sock_cfg* cfg)
{
    // Apart from the null check, the whole configuration is reset to zero.
    if (cfg == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    *cfg = ravu_p2p_stun_sock_cfg{};
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_sock_create(const ravu_p2p_stun_sock_cfg* cfg, ravu_p2p_stun_sock** out)
{
    if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    ravu_p2p_log_debug("create stun sock, server:%.64s:%d\n", log_esc(cfg->server).s, cfg->port);
    auto* sock = ravu_p2p_new<ravu_p2p_stun_sock>();
    if (sock == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    sock->cfg = *cfg;
    // Forced terminators keep the later %s formats and strnlen calls inside the arrays.
    sock->cfg.username[sizeof(sock->cfg.username) - 1] = '\0';
    sock->cfg.password[sizeof(sock->cfg.password) - 1] = '\0';
    sock->cfg.server[sizeof(sock->cfg.server) - 1] = '\0';
    // The id base is what tells our Binding answers from anything else on the port.
    if (plat_random_bytes(sock->tsx_id.data(), sock->tsx_id.size()) != 0) {
        ravu_p2p_delete(sock);
        return RAVU_P2P_ENOMEM;
    }
    if (ravu_p2p_client_udp_init(cfg->loop, sock) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ENOMEM;
    }
    // A start failure destroys the whole socket, session included; out is written only on success.
    if (start(sock) != RAVU_P2P_SUCCESS) {
        ravu_p2p_stun_sock_destroy(sock);
        return RAVU_P2P_ENOMEM;
    }
    *out = sock;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_sock_sendto(ravu_p2p_stun_sock* sock, const uv_buf_t* buffer,
                              const ravu_p2p_sockaddr* destination)
{
    if (sock == nullptr || buffer == nullptr || destination == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    ravu_p2p_sockaddr to{};
    // A destination of the socket's own family is used as it is. An IPv4 destination on an IPv6
    // socket is synthesized from the IPv6 server address. Any other pairing is refused.
    if (destination->family == sock->cfg.local.family) {
        to = *destination;
    } else if (destination->family == AF_INET && sock->cfg.local.family == AF_INET6 &&
               sock->server.family == AF_INET6) {
        sockaddr_synthesize(&to, destination, &sock->server);
    } else {
        return RAVU_P2P_EINVAL;
    }
    sockaddr_storage platform{};
    ravu_p2p_convert_sockaddr2(reinterpret_cast<sockaddr*>(&platform), &to);
    // The send goes through the tx batch, so inside a held stretch it leaves only at release.
    const int ret = ravu_p2p_udp_batch_send(sock->tx.get(), &sock->udp, buffer,
                                            reinterpret_cast<const sockaddr*>(&platform));
    // A failed send is only logged and the call still reports success; a lost Binding request is
    // covered by the session's retransmissions.
    if (ret < 0) {
        ravu_p2p_log_debug("stun sock send dropped: %s\n", uv_strerror(ret));
    }
    return RAVU_P2P_SUCCESS;
}

// count is in and out: the capacity on entry, the number filled on return.
int ravu_p2p_stun_sock_get_alias_address(ravu_p2p_stun_sock* sock, ravu_p2p_sockaddr* addresses, int* count)
{
    if (sock == nullptr || addresses == nullptr || count == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    const int capacity = *count;
    *count = 0;
    sockaddr_storage bound{};
    int len = sizeof(bound);
    if (uv_udp_getsockname(&sock->udp, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        ravu_p2p_log_error("stun sock get bound address failed\n");
        return RAVU_P2P_ENOMEM;
    }
    ravu_p2p_sockaddr local{};
    ravu_p2p_convert_sockaddr(&local, reinterpret_cast<const sockaddr*>(&bound));
    // A socket bound to a specific address returns that address alone, provided capacity is at
    // least one.
    if (sockaddr_has_addr(&local) != 0) {
        ravu_p2p_log_info("has bound address\n");
        if (capacity > 0) {
            addresses[0] = local;
            *count = 1;
        }
        return RAVU_P2P_SUCCESS;
    }
    uv_interface_address_t* ifs = nullptr;
    int n = 0;
    // When interfaces cannot be listed, the call still succeeds with count 0.
    if (uv_interface_addresses(&ifs, &n) != 0) {
        return RAVU_P2P_SUCCESS;
    }
    // For a wildcard bind, lists the interface addresses of the bound family whose type is
    // RAVU_P2P_AI_NORMAL, each given the bound port, until capacity is reached.
    for (int i = 0; i < n && *count < capacity; ++i) {
        const sockaddr* a = reinterpret_cast<const sockaddr*>(&ifs[i].address);
        if (a->sa_family != local.family || get_ai_type(a) != RAVU_P2P_AI_NORMAL) {
            continue;
        }
        ravu_p2p_convert_sockaddr(&addresses[*count], a);
        sockaddr_set_port(&addresses[*count], sockaddr_get_port(&local));
        ++*count;
    }
    uv_free_interface_addresses(ifs, n);
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_sock_get_srflx_address(ravu_p2p_stun_sock* sock, ravu_p2p_sockaddr* mapped,
                                         ravu_p2p_sockaddr* base)
{
    if (sock == nullptr || mapped == nullptr || base == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    *mapped = sock->mapped;
    int count = 1;
    ravu_p2p_sockaddr first{};
    if (ravu_p2p_stun_sock_get_alias_address(sock, &first, &count) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ENOMEM;
    }
    *base = count > 0 ? first : sock->cfg.local;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_sock_set_user_data(ravu_p2p_stun_sock* sock, void* data)
{
    if (sock == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    sock->user_data = data;
    return RAVU_P2P_SUCCESS;
}

void* ravu_p2p_stun_sock_get_user_data(const ravu_p2p_stun_sock* sock)
{
    return sock != nullptr ? sock->user_data : nullptr;
}

void ravu_p2p_stun_sock_destroy(ravu_p2p_stun_sock* sock)
{
    if (sock == nullptr) {
        return;
    }
    // A destroy asked for inside a poll only marks the socket. The poll finishes its batch and
    // then destroys it.
    if (sock->in_poll) {
        sock->destroy_wanted = true; // the poll still walks its batch
        return;
    }
    ravu_p2p_log_debug("stun socket close\n");
    // Held sends are flushed before teardown.
    ravu_p2p_udp_batch_release(sock->tx.get(), &sock->udp); // what the owner sent still leaves
    // Stops the lookup, if any, before the record goes away.
    ravu_p2p_nat64_resolve_cancel(sock->resolve);
    sock->resolve = nullptr;
    if (sock->session != nullptr) {
        if (sock->pending != nullptr) {
            // The pending request is cancelled first, then the session is destroyed. Destroying
            // drops requests without completion, so on_status is not called.
            ravu_p2p_stun_session_cancel_req(sock->session, &sock->pending->msg);
        }
        ravu_p2p_stun_session_destroy(sock->session);
        sock->session = nullptr;
    }
    release_pending(sock);
    // Closing hands the record to the close callback through the udp field.
    ravu_p2p_client_udp_close(sock);
}

int ravu_p2p_stun_sock_set_polled(ravu_p2p_stun_sock* sock, bool polled)
{
    if (sock == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    if (sock->polled == polled) {
        return RAVU_P2P_SUCCESS;
    }
    // Entering polled mode stops loop reads and, when the loop offers no shared receive space,
    // creates this socket's own batch. Leaving it restarts loop reads. Asking for the current mode
    // changes nothing.
    if (polled) {
        if (sock->cfg.recv_space == nullptr && !sock->batch) {
            sock->batch = std::make_unique<ravu_p2p_udp_recv_space>();
        }
        uv_udp_recv_stop(&sock->udp);
    } else if (ravu_p2p_client_udp_recv_start(&sock->udp, stun_on_alloc, stun_on_recv, false) !=
               RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ENOMEM;
    }
    sock->polled = polled;
    return RAVU_P2P_SUCCESS;
}

// Returns the number of datagrams read, including skipped truncated ones. It returns 0 when the
// socket is not polled or has no descriptor.
int ravu_p2p_stun_sock_poll(ravu_p2p_stun_sock* sock)
{
    uv_os_fd_t fd = -1;
    if (sock == nullptr || !sock->polled ||
        uv_fileno(reinterpret_cast<const uv_handle_t*>(&sock->udp), &fd) != 0) {
        return 0;
    }
    ravu_p2p_udp_recv_space* shared = sock->cfg.recv_space;
    // A poll inside another poll would overwrite the shared space while it is being walked, so
    // this socket's own batch is used instead.
    if (shared != nullptr && shared->busy) {
        shared = nullptr; // a poll inside a poll: the loop's space is in use
    }
    if (shared == nullptr && !sock->batch) {
        sock->batch = std::make_unique<ravu_p2p_udp_recv_space>();
    }
    ravu_p2p_udp_recv_space& b = shared != nullptr ? *shared : *sock->batch;
    b.busy = true;
    int taken = 0;
    sock->in_poll = true;
    // Reads repeat while each call fills the whole batch. A short read means the socket is
    // drained, and so does a destroy request.
    for (bool more = true; more && !sock->destroy_wanted;) {
        // Headers are rebuilt each round because recvmmsg overwrites msg_namelen, msg_flags and
        // msg_len.
        for (unsigned i = 0; i < kBatch; ++i) {
            b.iov[i] = {b.data[i].data(), b.data[i].size()};
            b.msgs[i] = {};
            b.msgs[i].msg_hdr.msg_name = &b.from[i];
            b.msgs[i].msg_hdr.msg_namelen = sizeof(b.from[i]);
            b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
            b.msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_DONTWAIT keeps the call from blocking when no datagram is waiting.
        const int n = recvmmsg(fd, b.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            break; // nothing more (or an error the next poll meets again)
        }
        more = static_cast<unsigned>(n) == kBatch;
        taken += n;
        for (int i = 0; i < n && !sock->destroy_wanted; ++i) {
            if ((b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                continue; // larger than any datagram of ours: never half-read
            }
            const uv_buf_t buf = uv_buf_init(b.data[i].data(), b.msgs[i].msg_len);
            // Each datagram takes the same route as one read by the loop.
            stun_on_recv(&sock->udp, static_cast<ssize_t>(b.msgs[i].msg_len), &buf,
                         reinterpret_cast<const sockaddr*>(&b.from[i]), 0);
        }
    }
    // The space and flag are cleared before any deferred destroy, so that destroy is not deferred
    // again.
    b.busy = false;
    sock->in_poll = false;
    if (sock->destroy_wanted) {
        ravu_p2p_stun_sock_destroy(sock);
    }
    return taken;
}

void ravu_p2p_stun_sock_hold_sends(ravu_p2p_stun_sock* sock)
{
    if (sock != nullptr) {
        // From here on, sends gather in tx, using cfg.send_space, until release_sends.
        ravu_p2p_udp_batch_hold(&sock->tx, sock->cfg.send_space);
    }
}

int ravu_p2p_stun_sock_release_sends(ravu_p2p_stun_sock* sock)
{
    // Returns the batch release result, or 0 for a null socket.
    return sock != nullptr ? ravu_p2p_udp_batch_release(sock->tx.get(), &sock->udp) : 0;
}
