/*
 * A TURN client over one UDP socket. Creation binds the socket, opens a STUN session that sends
 * requests through turn_on_send_msg and signs them with turn_get_cred, and then finds the server
 * address. On an IPv6 socket the name is resolved with NAT64 synthesis; on an IPv4 socket the
 * server must be an IPv4 literal. The Allocate request follows; its success records the relayed
 * address and starts periodic Refresh, CreatePermission and keepalive timers. Payloads leave as
 * Send indications, and Data indications are accepted only from the server's address. Three slots
 * hold the outstanding requests, and completions are matched back to them by pointer. close
 * deallocates with a zero-lifetime Refresh.
 */
#include "p2p/turn/turn_sock.h"

#include "base/outside_text/log_esc.h"
#include "p2p/digest/md5.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/stun/client_udp.h"
#include "p2p/stun/nat64_resolve.h"
#include "p2p/stun/stun_msg.h"
#include "p2p/util/addr_probe.h"
#include "p2p/util/udp_send_batch.h"

#include <array>
#include <cstring>
#include <memory>

namespace
{

enum : uint16_t {
    kSendMethod = 0x0006,
    kDataIndication = 0x0017,
    kCreatePermissionRequest = 0x0008,
    // Clears the two class bits of a message type, leaving the method for the log.
    kMethodMask = 0xFEEF,
};
constexpr uint32_t kTransportUdp = 0x11000000u; // protocol 17 in the first byte

// Indexes into the timers array. kTimerCount is its size.
enum TimerId { kAllocateTimer, kRefreshTimer, kPermissionTimer, kKeepaliveTimer, kTimerCount };
// kAllocFailed is final: fail reports only the first move into it.
enum Status { kAllocating, kAllocated, kAllocFailed };
// Close progresses kOpen, then kCloseAsked, then kDeallocSent. Only one deallocating Refresh is
// ever sent.
enum Closing { kOpen, kCloseAsked, kDeallocSent };

} // namespace

struct ravu_p2p_turn_sock {
    uv_udp_t udp; // first: the close callback gets the record back
    int fd;
    ravu_p2p_turn_sock_cfg cfg;
    void* user_data;
    std::array<uv_timer_t*, kTimerCount> timers;
    // Outstanding requests, or null when none is pending. turn_on_request_complete identifies the
    // request by which slot holds its pointer.
    ravu_p2p_stun_req* allocate;
    ravu_p2p_stun_req* refresh;
    ravu_p2p_stun_req* permission;
    // The permission list. peer_count entries are in use, with no duplicates, and the whole list
    // is resent on each CreatePermission.
    std::array<ravu_p2p_sockaddr, RAVU_P2P_TURN_MAX_PERMISSIONS> peers;
    int peer_count;
    // Non-null only while name resolution is pending.
    ravu_p2p_nat64_resolve* resolve;
    ravu_p2p_stun_session* session;
    ravu_p2p_sockaddr relayed;
    // The server address. Its family stays neither IPv4 nor IPv6 until it is known, and sends and
    // the receive filter both depend on it.
    ravu_p2p_sockaddr server;
    int status;
    int closing;
    std::array<char, 2048> rx_buf;
    std::unique_ptr<ravu_p2p_udp_batch> tx; // the sends of a held stretch
};

namespace
{

// The one way a failure reaches the owner; the socket may be gone afterwards.
void fail(ravu_p2p_turn_sock* sock)
{
    // Because the check and the status change come before the callback, a failure is reported once
    // even if several paths fail. Every failure reaches the owner as ENOMEM.
    if (sock->status < kAllocFailed) {
        sock->status = kAllocFailed;
        if (sock->cfg.on_status != nullptr) {
            sock->cfg.on_status(sock, RAVU_P2P_ENOMEM);
        }
    }
}

ravu_p2p_stun_req* new_req(ravu_p2p_turn_sock* sock, uint16_t type)
{
    auto* req = ravu_p2p_new<ravu_p2p_stun_req>();
    if (req != nullptr) {
        req->msg.type = type;
        // Every request goes to the server address as it stands when the request is built.
        sockaddr_cp(&req->dst, &sock->server);
        req->dst.family = sock->server.family;
    }
    return req;
}

void turn_release_req(ravu_p2p_stun_req** slot)
{
    if (*slot != nullptr) {
        ravu_p2p_stun_msg_reset(&(*slot)->msg);
        ravu_p2p_delete(*slot);
        *slot = nullptr;
    }
}

void cancel_req(ravu_p2p_turn_sock* sock, ravu_p2p_stun_req** slot)
{
    if (*slot != nullptr && sock->session != nullptr) {
        // The session forgets the request first, so a late response finds no slot.
        ravu_p2p_stun_session_cancel_req(sock->session, &(*slot)->msg);
    }
    turn_release_req(slot);
}

// Sends req into slot; false (slot empty) when it could not be sent.
bool send_req(ravu_p2p_turn_sock* sock, ravu_p2p_stun_req** slot, ravu_p2p_stun_req* req)
{
    *slot = req;
    // The slot holds req before the send so that slot_of can match the completion. On failure the
    // slot is emptied again.
    if (ravu_p2p_stun_session_send_request(sock->session, sock, req) != RAVU_P2P_SUCCESS) {
        turn_release_req(slot);
        return false;
    }
    return true;
}

void start_timer(ravu_p2p_turn_sock* sock, TimerId id, uv_timer_cb cb, uint64_t first, uint64_t period)
{
    uv_timer_start(sock->timers[id], cb, first, period);
}

void send_allocate(ravu_p2p_turn_sock* sock)
{
    // At most one Allocate is in flight, and only while open and not yet allocated.
    if (sock->closing != kOpen || sock->allocate != nullptr || sock->status != kAllocating) {
        return;
    }
    ravu_p2p_stun_req* req = new_req(sock, RAVU_P2P_STUN_ALLOCATE_REQUEST);
    if (req == nullptr || ravu_p2p_stun_msg_add_uint_attr(&req->msg, RAVU_P2P_STUN_ATTR_REQ_TRANSPORT,
                                                          kTransportUdp) != RAVU_P2P_SUCCESS) {
        turn_release_req(&req);
        fail(sock);
        return;
    }
    if (!send_req(sock, &sock->allocate, req)) {
        fail(sock);
    }
}

void send_refresh(ravu_p2p_turn_sock* sock)
{
    if (sock->closing == kDeallocSent) {
        return;
    }
    // After close, the next Refresh is the deallocation, and the state moves to kDeallocSent so
    // that no later Refresh follows it.
    const bool dealloc = sock->closing == kCloseAsked;
    if (dealloc) {
        sock->closing = kDeallocSent;
    }
    // Any Refresh still in flight is dropped; only the newest one counts.
    cancel_req(sock, &sock->refresh);
    if (sock->server.family != AF_INET && sock->server.family != AF_INET6) {
        return; // the name is still being resolved: nothing is allocated yet
    }
    ravu_p2p_stun_req* req = new_req(sock, RAVU_P2P_STUN_REFRESH_REQUEST);
    if (req == nullptr ||
        (dealloc && ravu_p2p_stun_msg_add_uint_attr(&req->msg, RAVU_P2P_STUN_ATTR_LIFETIME, 0) != 0)) {
        turn_release_req(&req);
        return;
    }
    send_req(sock, &sock->refresh, req);
}

void send_permission(ravu_p2p_turn_sock* sock)
{
    // Before the allocation exists the server would refuse it: the list goes
    // out once the allocation is made.
    if (sock->closing != kOpen || sock->status != kAllocated) {
        return;
    }
    // The previous CreatePermission is cancelled because the new one carries the whole list.
    cancel_req(sock, &sock->permission);
    ravu_p2p_stun_req* req = new_req(sock, kCreatePermissionRequest);
    if (req == nullptr) {
        return;
    }
    for (int i = 0; i < sock->peer_count; ++i) {
        if (ravu_p2p_stun_msg_add_sockaddr_attr(&req->msg, RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, 1,
                                                &sock->peers[i]) != RAVU_P2P_SUCCESS) {
            // If any peer cannot be added, nothing is sent for this round; the timer retries
            // later.
            turn_release_req(&req);
            return;
        }
    }
    send_req(sock, &sock->permission, req);
}

void send_keepalive(ravu_p2p_turn_sock* sock)
{
    if (sock->closing != kOpen) {
        return;
    }
    // A stack record: the Send with empty DATA keeps the server path alive, and reset frees the
    // attributes once the session has sent it.
    ravu_p2p_stun_req ind{};
    ind.msg.type = kSendMethod;
    sockaddr_cp(&ind.dst, &sock->server);
    if (ravu_p2p_stun_msg_add_binary_attr(&ind.msg, RAVU_P2P_STUN_ATTR_DATA, nullptr, 0) ==
        RAVU_P2P_SUCCESS) {
        ravu_p2p_stun_session_send_indication(sock->session, sock, &ind);
    }
    ravu_p2p_stun_msg_reset(&ind.msg);
}

// open_timers stores the socket in each timer's data.
ravu_p2p_turn_sock* sock_of(uv_timer_t* timer)
{
    return static_cast<ravu_p2p_turn_sock*>(timer->data);
}

void on_allocate_timer(uv_timer_t* timer)
{
    send_allocate(sock_of(timer));
}

void on_refresh_timer(uv_timer_t* timer)
{
    send_refresh(sock_of(timer));
}

void on_permission_timer(uv_timer_t* timer)
{
    send_permission(sock_of(timer));
}

void on_keepalive_timer(uv_timer_t* timer)
{
    send_keepalive(sock_of(timer));
}

// ---- STUN session callbacks ------------------------------------------------

int turn_on_send_msg(ravu_p2p_stun_session* session, void*, const uv_buf_t* packet, const ravu_p2p_sockaddr*)
{
    // Everything goes to the server, whatever a descriptor names.
    auto* sock = static_cast<ravu_p2p_turn_sock*>(ravu_p2p_stun_session_get_user_data(session));
    // Until the server address is known, nothing can be sent.
    if (sock->server.family != AF_INET && sock->server.family != AF_INET6) {
        return RAVU_P2P_EINVAL;
    }
    sockaddr_storage to{};
    ravu_p2p_convert_sockaddr2(reinterpret_cast<sockaddr*>(&to), &sock->server);
    const int ret =
        ravu_p2p_udp_batch_send(sock->tx.get(), &sock->udp, packet, reinterpret_cast<const sockaddr*>(&to));
    // A negative libuv result means the datagram was dropped, and the session is told with ENOMEM.
    if (ret < 0) {
        ravu_p2p_log_debug("turn socket %d send dropped: %s\n", sock->fd, uv_strerror(ret));
        return RAVU_P2P_ENOMEM;
    }
    return RAVU_P2P_SUCCESS;
}

int sess_on_rx_request(ravu_p2p_stun_session*, void*, const ravu_p2p_stun_msg*, const ravu_p2p_sockaddr*)
{
    // Requests from the server are accepted and ignored.
    return RAVU_P2P_SUCCESS;
}

void sess_on_rx_indication(ravu_p2p_stun_session* session, void*, const ravu_p2p_stun_msg* indication,
                           const ravu_p2p_sockaddr*)
{
    auto* sock = static_cast<ravu_p2p_turn_sock*>(ravu_p2p_stun_session_get_user_data(session));
    // Only Data indications carry peer payload. The other types are dropped.
    if (indication->type != kDataIndication) {
        return;
    }
    const auto* peer = reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(
        ravu_p2p_stun_msg_find_attr(indication, RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, 0));
    const auto* data = reinterpret_cast<const ravu_p2p_stun_binary_attr*>(
        ravu_p2p_stun_msg_find_attr(indication, RAVU_P2P_STUN_ATTR_DATA, 0));
    if (peer == nullptr || data == nullptr || sock->cfg.on_rx_data == nullptr) {
        return;
    }
    // buf points into the parsed DATA attribute, not a copy, and is handed over with the peer
    // address from XOR-PEER-ADDRESS.
    const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(data->data), data->data_len);
    sock->cfg.on_rx_data(sock, &buf, &peer->sockaddr);
}

ravu_p2p_stun_req** slot_of(ravu_p2p_turn_sock* sock, const ravu_p2p_stun_req* req)
{
    for (ravu_p2p_stun_req** slot : {&sock->allocate, &sock->refresh, &sock->permission}) {
        // A null req never matches an empty slot, and a request already cancelled or released
        // matches none.
        if (*slot == req && req != nullptr) {
            return slot;
        }
    }
    return nullptr;
}

void turn_on_request_complete(ravu_p2p_stun_session* session, void*, ravu_p2p_stun_req* req, int status,
                              const ravu_p2p_stun_msg* response, const ravu_p2p_sockaddr*)
{
    auto* sock = static_cast<ravu_p2p_turn_sock*>(ravu_p2p_stun_session_get_user_data(session));
    ravu_p2p_stun_req** slot = slot_of(sock, req);
    if (slot == nullptr) {
        return;
    }
    ravu_p2p_log_debug("turn socket %d got response(%d) for request(%d)\n", sock->fd, status,
                       req->msg.type & kMethodMask);
    // A success without a usable relayed address is turned into a failure below.
    bool failed = status != 0;
    bool allocated_now = false;
    if (!failed && slot == &sock->allocate) {
        const auto* relayed = reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(
            response != nullptr
                ? ravu_p2p_stun_msg_find_attr(response, RAVU_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 0)
                : nullptr);
        if (relayed == nullptr || sockaddr_has_addr(&relayed->sockaddr) == 0) {
            // Without it there is nothing to offer: the allocation failed.
            ravu_p2p_log_error("turn socket %d allocate success without relayed address\n", sock->fd);
            failed = true;
        } else {
            sockaddr_cp(&sock->relayed, &relayed->sockaddr);
            // Only the first success moves the socket to allocated. A success that arrives after a
            // failure records the address but does not revive the socket.
            allocated_now = sock->status == kAllocating;
        }
    }
    // The slot is emptied before any callback, so the owner may send new requests or destroy the
    // socket from inside one.
    turn_release_req(slot);
    if (failed) {
        fail(sock);
        return;
    }
    // A successful Refresh or CreatePermission needs nothing more.
    if (!allocated_now) {
        return;
    }
    sock->status = kAllocated;
    const ravu_p2p_turn_sock_cfg& c = sock->cfg;
    // Each timer's first expiry comes one full interval after allocation. With the defaults,
    // permission expires at 280 s, refresh at 480 s and keepalive at 15 s, and each repeats at the
    // same period.
    start_timer(sock, kPermissionTimer, on_permission_timer, c.permission_interval, c.permission_interval);
    start_timer(sock, kRefreshTimer, on_refresh_timer, c.refresh_interval, c.refresh_interval);
    start_timer(sock, kKeepaliveTimer, on_keepalive_timer, c.keepalive_interval, c.keepalive_interval);
    if (sock->peer_count > 0) {
        send_permission(sock); // peers added while allocating
    }
    // Called last, because the owner may destroy the socket from inside.
    if (sock->cfg.on_status != nullptr) {
        sock->cfg.on_status(sock, RAVU_P2P_SUCCESS);
    }
}

int turn_get_cred(void* user_data, int, int, const char*, ravu_p2p_stun_cred* cred)
{
    const auto* sock = static_cast<const ravu_p2p_turn_sock*>(user_data);
    cred->type = RAVU_P2P_STUN_CRED_LONG_TERM;
    // Without a realm and nonce the long-term credential is left empty. Both are stored by
    // sock_set_cred.
    if (sock->cfg.realm[0] == '\0' || sock->cfg.nonce[0] == '\0') {
        return RAVU_P2P_SUCCESS; // the first Allocate goes without credentials
    }
    snprintf(cred->username, sizeof(cred->username), "%s", sock->cfg.username);
    snprintf(cred->realm, sizeof(cred->realm), "%s", sock->cfg.realm);
    snprintf(cred->nonce, sizeof(cred->nonce), "%s", sock->cfg.nonce);
    // MD5("user:realm:password") over the whole texts, without a cut.
    ravu_p2p_md5_context ctx;
    ravu_p2p_md5_init(&ctx);
    ravu_p2p_md5_update(&ctx, sock->cfg.username, strlen(sock->cfg.username));
    ravu_p2p_md5_update(&ctx, ":", 1);
    ravu_p2p_md5_update(&ctx, sock->cfg.realm, strlen(sock->cfg.realm));
    ravu_p2p_md5_update(&ctx, ":", 1);
    ravu_p2p_md5_update(&ctx, sock->cfg.password, strlen(sock->cfg.password));
    // The 16-byte MD5 digest becomes the long-term key. For "u", "r" and "p" it is taken over
    // "u:r:p".
    ravu_p2p_md5_final(&ctx, cred->key);
    cred->key_len = 16;
    return RAVU_P2P_SUCCESS;
}

int sock_set_cred(void* user_data, const char* realm, size_t realm_len, const char* nonce, size_t nonce_len)
{
    auto* sock = static_cast<ravu_p2p_turn_sock*>(user_data);
    if (sock == nullptr || realm == nullptr || nonce == nullptr) {
        return RAVU_P2P_EINVALIDOP;
    }
    // Longer values are refused whole, with no truncation. Each stored value gets a terminating
    // NUL after its length.
    if (realm_len > RAVU_P2P_STUN_MAX_REALM_NONCE || nonce_len > RAVU_P2P_STUN_MAX_REALM_NONCE) {
        ravu_p2p_log_error("set credential refused: realm(%u) or nonce(%u) too long\n",
                           static_cast<unsigned>(realm_len), static_cast<unsigned>(nonce_len));
        return RAVU_P2P_EINVAL;
    }
    memcpy(sock->cfg.realm, realm, realm_len);
    sock->cfg.realm[realm_len] = '\0';
    memcpy(sock->cfg.nonce, nonce, nonce_len);
    sock->cfg.nonce[nonce_len] = '\0';
    ravu_p2p_log_debug("set credential: realm(%s), nonce(%s)\n", log_esc_n(realm, realm_len).s,
                       log_esc_n(nonce, nonce_len).s);
    return RAVU_P2P_SUCCESS;
}

// ---- UDP and name resolution ----------------------------------------------

void turn_on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf)
{
    auto* sock = reinterpret_cast<ravu_p2p_turn_sock*>(handle);
    *buf = uv_buf_init(sock->rx_buf.data(), sock->rx_buf.size());
}

void turn_on_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned)
{
    auto* sock = reinterpret_cast<ravu_p2p_turn_sock*>(handle);
    // A receive error fails the whole socket.
    if (nread < 0) {
        ravu_p2p_log_error("turn socket %d recv eof or error: %d(%s)\n", sock->fd, static_cast<int>(nread),
                           uv_strerror(static_cast<int>(nread)));
        fail(sock);
        return;
    }
    // libuv reports "nothing more to read" as 0 bytes with no address.
    if (nread == 0 || addr == nullptr) {
        return;
    }
    ravu_p2p_sockaddr source{};
    ravu_p2p_convert_sockaddr(&source, addr);
    // Before the server address is known its family matches no source, so every datagram is
    // dropped.
    if (sockaddr_equal(&source, &sock->server) == 0) {
        // Only the server speaks TURN to us; anything else could forge peer data.
        std::array<char, 80> text{};
        ravu_p2p_log_debug(
            "turn socket %d drops %d bytes from %s\n", sock->fd, static_cast<int>(nread),
            ravu_p2p_sockaddr_print(&source, text.data(), text.size(),
                                    RAVU_P2P_SOCKADDR_PRINT_PORT | RAVU_P2P_SOCKADDR_PRINT_BRACKET));
        return;
    }
    const uv_buf_t packet = uv_buf_init(buf->base, static_cast<unsigned>(nread));
    // The socket may be destroyed inside: nothing touches it afterwards.
    ravu_p2p_stun_session_on_rx_pkt(sock->session, sock, &packet, nullptr, &source);
}

void turn_on_resolved(void* owner, int status, const ravu_p2p_sockaddr* server)
{
    auto* sock = static_cast<ravu_p2p_turn_sock*>(owner);
    // The resolver has finished, so destroy must no longer cancel it.
    sock->resolve = nullptr;
    if (status != 0) {
        fail(sock);
        return;
    }
    sock->server = *server;
    // A zero-delay one-shot timer sends the Allocate on a later turn of the loop, outside the
    // resolver's callback.
    start_timer(sock, kAllocateTimer, on_allocate_timer, 0, 0);
}

int turn_open_udp(ravu_p2p_turn_sock* sock)
{
    if (ravu_p2p_client_udp_bind(&sock->udp, &sock->cfg.local) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ENOMEM;
    }
    uv_os_fd_t fd = -1;
    const int ret = uv_fileno(reinterpret_cast<const uv_handle_t*>(&sock->udp), &fd);
    if (ret != 0 || fd < 0) {
        ravu_p2p_log_error("invalid udp fileno, ret = %d, %d\n", ret, static_cast<int>(fd));
        return RAVU_P2P_ENOMEM;
    }
    sock->fd = fd;
    ravu_p2p_log_debug("turn socket create, udp fd = %d\n", sock->fd);
    // Receiving starts at once. Datagrams from anyone but the server are dropped in turn_on_recv.
    return ravu_p2p_client_udp_recv_start(&sock->udp, turn_on_alloc, turn_on_recv, true);
}

int turn_open_session(ravu_p2p_turn_sock* sock)
{
    ravu_p2p_stun_session_cfg scfg;
    ravu_p2p_stun_session_cfg_default(&scfg);
    scfg.loop = sock->cfg.loop;
    // Every message the session builds carries a FINGERPRINT.
    scfg.use_fingerprint = 1;
    scfg.on_send_msg = turn_on_send_msg;
    scfg.on_rx_request = sess_on_rx_request;
    scfg.on_rx_indication = sess_on_rx_indication;
    scfg.on_request_complete = turn_on_request_complete;
    if (ravu_p2p_stun_session_create(&scfg, &sock->session) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ENOMEM;
    }
    ravu_p2p_stun_session_set_user_data(sock->session, sock);
    ravu_p2p_stun_cred_cb cb{};
    cb.user_data = sock;
    cb.get_cred = turn_get_cred;
    cb.set_cred = sock_set_cred;
    return ravu_p2p_stun_session_set_credential(sock->session, &cb);
}

int open_timers(ravu_p2p_turn_sock* sock)
{
    for (uv_timer_t*& timer : sock->timers) {
        // The timers come from the zeroed pool. If this loop stops part way, the timers already
        // made stay in the array, and destroy closes only the non-null ones.
        timer = static_cast<uv_timer_t*>(ravu_p2p_pool_zmalloc(sizeof(uv_timer_t)));
        if (timer == nullptr) {
            return RAVU_P2P_ENOMEM;
        }
        uv_timer_init(sock->cfg.loop, timer);
        // Lets the timer callbacks find the socket through sock_of.
        timer->data = sock;
    }
    return RAVU_P2P_SUCCESS;
}

int turn_start(ravu_p2p_turn_sock* sock)
{
    // Order matters: the session needs the UDP handle to send, and the allocate timer must exist
    // before start_timer.
    if (turn_open_udp(sock) != RAVU_P2P_SUCCESS || turn_open_session(sock) != RAVU_P2P_SUCCESS ||
        open_timers(sock) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ENOMEM;
    }
    if (sock->cfg.local.family == AF_INET6) {
        return ravu_p2p_nat64_resolve_start(sock->cfg.loop, sock->cfg.server,
                                            static_cast<uint16_t>(sock->cfg.port), "", turn_on_resolved, sock,
                                            &sock->resolve);
    }
    // An IPv4 socket takes the server only as an IPv4 literal. An IPv6 literal or a name is
    // refused here.
    if (ravu_p2p_convert_sockaddr3(&sock->server, sock->cfg.server, static_cast<uint16_t>(sock->cfg.port)) !=
            RAVU_P2P_SUCCESS ||
        sock->server.family != AF_INET) {
        ravu_p2p_log_error("turn server %s is not an IPv4 literal\n", log_esc(sock->cfg.server).s);
        return RAVU_P2P_ENOMEM;
    }
    start_timer(sock, kAllocateTimer, on_allocate_timer, 0, 0);
    return RAVU_P2P_SUCCESS;
}

} // namespace

int ravu_p2p_turn_sock_cfg_default(ravu_p2p_turn_sock_cfg* cfg)
{
    if (cfg == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    *cfg = ravu_p2p_turn_sock_cfg{};
    // Intervals in ms for uv_timer_start: refresh every 8 minutes, permissions every 280 s,
    // keepalive every 15 s.
    cfg->refresh_interval = 480000;
    cfg->permission_interval = 280000;
    cfg->keepalive_interval = 15000;
    cfg->reserved = 1500;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_turn_sock_create(const ravu_p2p_turn_sock_cfg* cfg, ravu_p2p_turn_sock** out)
{
    if (cfg == nullptr || out == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    ravu_p2p_log_debug("create turn sock, server:%.64s:%d\n", log_esc(cfg->server).s,
                       static_cast<int>(cfg->port));
    if (cfg->loop == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    auto* sock = ravu_p2p_new<ravu_p2p_turn_sock>();
    if (sock == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    sock->cfg = *cfg;
    // Each text is cut at its last byte, so a full, unterminated array still reads as a string.
    sock->cfg.username[sizeof(sock->cfg.username) - 1] = '\0';
    sock->cfg.password[sizeof(sock->cfg.password) - 1] = '\0';
    sock->cfg.server[sizeof(sock->cfg.server) - 1] = '\0';
    sock->cfg.realm[sizeof(sock->cfg.realm) - 1] = '\0';
    sock->cfg.nonce[sizeof(sock->cfg.nonce) - 1] = '\0';
    sock->fd = -1;
    if (ravu_p2p_client_udp_init(cfg->loop, sock) != RAVU_P2P_SUCCESS) {
        return RAVU_P2P_ENOMEM;
    }
    if (turn_start(sock) != RAVU_P2P_SUCCESS) {
        // Nothing of the partial socket may call the owner.
        sock->cfg.on_status = nullptr;
        sock->cfg.on_rx_data = nullptr;
        ravu_p2p_turn_sock_destroy(sock);
        return RAVU_P2P_ENOMEM;
    }
    *out = sock;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_turn_sock_create_permission(ravu_p2p_turn_sock* sock, int count, const ravu_p2p_sockaddr* peers)
{
    if (sock == nullptr || peers == nullptr || count <= 0) {
        return RAVU_P2P_ENOMEM;
    }
    for (int i = 0; i < count; ++i) {
        bool known = false;
        // Also checks the peers appended earlier in the same call, so a duplicate inside peers is
        // added once.
        for (int j = 0; j < sock->peer_count && !known; ++j) {
            known = sockaddr_equal(&sock->peers[j], &peers[i]) != 0;
        }
        if (known) {
            continue;
        }
        if (sock->peer_count >= RAVU_P2P_TURN_MAX_PERMISSIONS) {
            ravu_p2p_log_error("turn socket %d permission list full\n", sock->fd);
            // The peers added before the list filled stay in the list.
            return RAVU_P2P_ETOOMANY;
        }
        sockaddr_cp(&sock->peers[sock->peer_count], &peers[i]);
        ++sock->peer_count;
        std::array<char, 80> text{};
        ravu_p2p_log_debug(
            "turn socket %d create permission for peer: %s\n", sock->fd,
            ravu_p2p_sockaddr_print(&peers[i], text.data(), text.size(),
                                    RAVU_P2P_SOCKADDR_PRINT_PORT | RAVU_P2P_SOCKADDR_PRINT_BRACKET));
    }
    // Before allocation this only records the peers; turn_on_request_complete sends them once the
    // allocation exists.
    send_permission(sock);
    if (sock->status == kAllocated) {
        // Restarting the timer puts the next CreatePermission one full interval after this send.
        start_timer(sock, kPermissionTimer, on_permission_timer, sock->cfg.permission_interval,
                    sock->cfg.permission_interval);
    }
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_turn_sock_sendto(ravu_p2p_turn_sock* sock, const uv_buf_t* buffer, const ravu_p2p_sockaddr* peer)
{
    if (sock == nullptr || buffer == nullptr || peer == nullptr || buffer->base == nullptr ||
        buffer->len == 0 || sockaddr_has_addr(peer) == 0) {
        return RAVU_P2P_EINVAL;
    }
    // A longer buffer could not be represented in a DATA attribute's 16-bit length.
    if (buffer->len > UINT16_MAX) {
        return RAVU_P2P_EINVAL; // DATA holds at most 65535 bytes
    }
    ravu_p2p_stun_req ind{};
    ind.msg.type = kSendMethod;
    sockaddr_cp(&ind.dst, &sock->server);
    if (ravu_p2p_stun_msg_add_sockaddr_attr(&ind.msg, RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, peer) ==
            RAVU_P2P_SUCCESS &&
        ravu_p2p_stun_msg_add_binary_attr(&ind.msg, RAVU_P2P_STUN_ATTR_DATA,
                                          reinterpret_cast<const uint8_t*>(buffer->base),
                                          static_cast<uint16_t>(buffer->len)) == RAVU_P2P_SUCCESS) {
        // Returns success once the arguments are valid, whatever the attributes or the session
        // send yield.
        ravu_p2p_stun_session_send_indication(sock->session, sock, &ind);
    }
    ravu_p2p_stun_msg_reset(&ind.msg);
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_turn_sock_get_relay_addr(ravu_p2p_turn_sock* sock, ravu_p2p_sockaddr* address)
{
    if (sock == nullptr || address == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    // The relayed address is reported only after a successful Allocate.
    if (sock->status != kAllocated) {
        return RAVU_P2P_ENOMEM;
    }
    sockaddr_cp(address, &sock->relayed);
    return RAVU_P2P_SUCCESS;
}

void ravu_p2p_turn_sock_close(ravu_p2p_turn_sock* sock)
{
    // Repeated calls, and calls made after destroy, do nothing.
    if (sock == nullptr || sock->closing != kOpen || sock->session == nullptr) {
        return;
    }
    sock->closing = kCloseAsked;
    send_refresh(sock);
}

void ravu_p2p_turn_sock_destroy(ravu_p2p_turn_sock* sock)
{
    if (sock == nullptr) {
        return;
    }
    ravu_p2p_log_debug("turn socket close\n");
    ravu_p2p_udp_batch_release(sock->tx.get(), &sock->udp); // held data leaves before the close
    // Sends the deallocating Refresh, which leaves before the session is destroyed below.
    ravu_p2p_turn_sock_close(sock);
    ravu_p2p_nat64_resolve_cancel(sock->resolve);
    sock->resolve = nullptr;
    // Cancelling every slot, the deallocation included, means no completion can reach the socket
    // after this point.
    cancel_req(sock, &sock->allocate);
    cancel_req(sock, &sock->refresh);
    cancel_req(sock, &sock->permission);
    for (uv_timer_t*& timer : sock->timers) {
        if (timer != nullptr) {
            uv_timer_stop(timer);
            // The timers were taken from the pool, and ravu_p2p_misc_release_uv_handle receives
            // each one once the loop has closed it.
            uv_close(reinterpret_cast<uv_handle_t*>(timer), ravu_p2p_misc_release_uv_handle);
            timer = nullptr;
        }
    }
    ravu_p2p_stun_session_destroy(sock->session);
    sock->session = nullptr;
    // The UDP handle goes last: the session and the timers no longer refer to it.
    ravu_p2p_client_udp_close(sock);
}

int ravu_p2p_turn_sock_set_user_data(ravu_p2p_turn_sock* sock, void* data)
{
    if (sock == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    sock->user_data = data;
    return RAVU_P2P_SUCCESS;
}

void* ravu_p2p_turn_sock_get_user_data(const ravu_p2p_turn_sock* sock)
{
    return sock != nullptr ? sock->user_data : nullptr;
}

void ravu_p2p_turn_sock_hold_sends(ravu_p2p_turn_sock* sock)
{
    if (sock != nullptr) {
        // Between hold and release, sends are collected in tx, using the owner's copy space when
        // one was given.
        ravu_p2p_udp_batch_hold(&sock->tx, sock->cfg.send_space);
    }
}

int ravu_p2p_turn_sock_release_sends(ravu_p2p_turn_sock* sock)
{
    // Returns the count from ravu_p2p_udp_batch_release, and 0 for a null socket.
    return sock != nullptr ? ravu_p2p_udp_batch_release(sock->tx.get(), &sock->udp) : 0;
}
