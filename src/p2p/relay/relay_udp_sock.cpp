/*
 * Implements the UDP relay socket on a libuv datagram handle, plugged into the shared relay socket
 * core through an operation table. Connecting binds a wildcard local address and fixes the server
 * address, at once from an IPv4 literal or by resolution for IPv6. Receiving then starts and the
 * socket counts as connected. Each datagram from the server is checked for a whole root-TLV header
 * and routed to the core's handshake or heartbeat handler, or, after the handshake, to on_data
 * unchanged. Sends go out immediately through uv_udp_try_send without queueing.
 */
#include "base/outside_text/log_esc.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/relay/relay_sock.h"
#include "p2p/relay/relay_sock_core.h"
#include "p2p/relay/relay_udp_input.h"
#include "p2p/relay/root_tlv.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

// udp_send treats a zero family in server as not yet set. rx_area bounds each received datagram to
// 4096 bytes; a longer one arrives cut to that size, because udp_on_recv ignores the flags
// argument.
struct ravu_p2p_udp_sock {
    relay_sock_core core; // first: the ops get the record back from it
    ravu_p2p_udp_sock_cfg cfg;
    uv_udp_t udp;
    bool udp_ready;
    uv_getaddrinfo_t* resolve_req;
    sockaddr_storage server;
    std::array<char, 128> server_text;
    std::array<char, 4096> rx_area;
};

namespace
{

ravu_p2p_udp_sock* udp_of(relay_sock_core* core)
{
    return relay_sock_of<ravu_p2p_udp_sock>(core);
}

// Any cfg.ipv6 value above 1 refuses every send. uv_udp_try_send either sends at once or fails,
// for example with UV_EAGAIN, and returns the byte count on success, so nothing is queued and no
// completion follows.
int udp_send(ravu_p2p_udp_sock* sock, const uint8_t* data, uint32_t size)
{
    if (sock->cfg.ipv6 > 1) {
        return -1;
    }
    if (sock->server.ss_family == 0) {
        return RAVU_P2P_EINVAL; // not yet resolved
    }
    const uv_buf_t buf = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(data)), size);
    return uv_udp_try_send(&sock->udp, &buf, 1, reinterpret_cast<const sockaddr*>(&sock->server));
}

// Failed sends of the core's frames are logged at debug level and otherwise dropped.
void udp_send_frame(relay_sock_core* core, const uint8_t* data, uint32_t size)
{
    const int ret = udp_send(udp_of(core), data, size);
    if (ret < 0) {
        ravu_p2p_log_debug("udp socket send failed: %d\n", ret);
    }
}

// Only the server's own address and port count: anything else on the port is
// somebody else's.
bool from_server(const ravu_p2p_udp_sock* sock, const sockaddr* addr)
{
    // A family mismatch, such as an IPv4 datagram for an IPv6 server, is refused first. IPv6 scope
    // and flow info are not compared.
    if (addr->sa_family != sock->server.ss_family) {
        return false;
    }
    if (addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
        const auto* s = reinterpret_cast<const sockaddr_in*>(&sock->server);
        return a->sin_addr.s_addr == s->sin_addr.s_addr && a->sin_port == s->sin_port;
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&sock->server);
    return memcmp(&a->sin6_addr, &s->sin6_addr, sizeof(a->sin6_addr)) == 0 && a->sin6_port == s->sin6_port;
}

void udp_on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf)
{
    auto* sock = udp_of(relay_sock_core_of(handle));
    *buf = uv_buf_init(sock->rx_area.data(), sock->rx_area.size());
}

// A negative nread fails the whole socket. libuv gives 0 with a null addr when nothing more is to
// be read, and an empty datagram is dropped as well.
void udp_on_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned)
{
    auto* sock = udp_of(relay_sock_core_of(reinterpret_cast<uv_handle_t*>(handle)));
    if (nread < 0) {
        ravu_p2p_log_error("udp socket %d recv EOF or Error: %zd(%s)\n", sock->core.fd, nread,
                           uv_strerror(static_cast<int>(nread)));
        relay_sock_core_fail(&sock->core);
        return;
    }
    if (nread == 0 || addr == nullptr) {
        return;
    }
    relay_udp_sock_input(sock, reinterpret_cast<const uint8_t*>(buf->base), static_cast<uint32_t>(nread),
                         addr);
}

// There is no connection to wait for, so the socket is marked connected and its time recorded as
// soon as receiving starts.
int start_receiving(ravu_p2p_udp_sock* sock)
{
    uv_os_fd_t fd = -1;
    const int fr = uv_fileno(reinterpret_cast<uv_handle_t*>(&sock->udp), &fd);
    if (fr != 0) {
        ravu_p2p_log_error("invalid udp fileno, ret = %d, %d\n", fr, fd);
        return -1;
    }
    sock->core.fd = fd;
    ravu_p2p_log_debug("udp socket create, fd = %d\n", fd);
    if (uv_udp_recv_start(&sock->udp, udp_on_alloc, udp_on_recv) != 0) {
        ravu_p2p_log_error("failed to start udp read\n");
        return -1;
    }
    sock->core.reading = 1;
    sock->core.connect_status = 1;
    sock->core.info.connected_ms = ravu_p2p_misc_get_current_time_ms();
    return 0;
}

void udp_on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res)
{
    auto* sock = static_cast<ravu_p2p_udp_sock*>(req->data);
    free(req);
    if (sock == nullptr) {
        uv_freeaddrinfo(res);
        return; // the socket went first
    }
    sock->resolve_req = nullptr;
    // The resolved address is written straight into server, which is sized as sockaddr_storage, so
    // udp_send uses it from here on.
    auto* server = reinterpret_cast<sockaddr_in6*>(&sock->server);
    const bool found = relay_sock_core_first_ipv6(&sock->core, status, res, sock->cfg.port, server,
                                                  sock->server_text.data(), sock->server_text.size());
    uv_freeaddrinfo(res);
    // No usable address or a failed receive start marks connect_status -1; the core is kicked in
    // either case.
    if (!found || start_receiving(sock) != 0) {
        sock->core.connect_status = -1;
    }
    relay_sock_core_kick(&sock->core);
}

int udp_connect_entry(relay_sock_core* core)
{
    auto* sock = udp_of(core);
    if (uv_udp_init(core->loop, &sock->udp) != 0) {
        ravu_p2p_log_error("malloc & memset(0) uv_udp_t failed\n");
        return -1;
    }
    sock->udp.data = core;
    sock->udp_ready = true;
    ++core->open_handles;
    const bool v6 = sock->cfg.ipv6 != 0;
    sockaddr_storage local{};
    relay_sock_core_local_any(v6, &local);
    const int ret = uv_udp_bind(&sock->udp, reinterpret_cast<const sockaddr*>(&local), 0);
    if (ret != 0) {
        ravu_p2p_log_error("uv_udp_bind %s failed, ret = %d, %s\n", v6 ? "IPV6" : "IPV4", ret,
                           uv_strerror(ret));
        return -1;
    }
    if (v6) {
        return relay_sock_core_resolve(core, sock->cfg.host, SOCK_DGRAM, udp_on_resolved, sock,
                                       &sock->resolve_req);
    }
    // For IPv4 the host must be a numeric address. The whole connect then finishes inside this
    // call through start_receiving, and this path issues no kick.
    if (uv_ip4_addr(sock->cfg.host, sock->cfg.port, reinterpret_cast<sockaddr_in*>(&sock->server)) != 0) {
        ravu_p2p_log_error("udp server address %s refused\n", log_esc(sock->cfg.host).s);
        return -1;
    }
    // server_text keeps at most 127 characters of the host; longer hosts are cut.
    snprintf(sock->server_text.data(), sock->server_text.size(), "%s", sock->cfg.host);
    ravu_p2p_log_debug("connect to %s @ %llu\n", log_esc(sock->cfg.host).s,
                       static_cast<unsigned long long>(ravu_p2p_misc_get_current_time_ms()));
    return start_receiving(sock);
}

void udp_stop_read(relay_sock_core* core)
{
    auto* sock = udp_of(core);
    if (sock->udp_ready && core->reading != 0) {
        uv_udp_recv_stop(&sock->udp);
        core->reading = 0;
    }
}

constexpr relay_sock_ops kUdpOps = {"udp",
                                    true,
                                    udp_connect_entry,
                                    udp_send_frame,
                                    udp_stop_read,
                                    relay_sock_notify<ravu_p2p_udp_sock>,
                                    relay_sock_release<ravu_p2p_udp_sock>};

} // namespace

int ravu_p2p_udp_sock_create(const ravu_p2p_udp_sock_cfg* cfg, ravu_p2p_udp_sock** out)
{
    return relay_sock_create(cfg, out, &kUdpOps);
}

int ravu_p2p_udp_sock_destroy(ravu_p2p_udp_sock* sock)
{
    if (sock == nullptr || sock->core.destroyed != 0) {
        return RAVU_P2P_EINVAL;
    }
    ravu_p2p_log_debug("udp sock destroy\n");
    // Uses the same detach as TCP: the late resolve completion sees null data and only frees
    // itself. UDP has no connect request to detach.
    if (sock->resolve_req != nullptr) {
        sock->resolve_req->data = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t*>(sock->resolve_req));
        sock->resolve_req = nullptr;
    }
    if (sock->udp_ready) {
        udp_stop_read(&sock->core);
        uv_close(reinterpret_cast<uv_handle_t*>(&sock->udp), relay_sock_core_handle_closed);
    }
    relay_sock_core_destroy(&sock->core);
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_udp_sock_send(ravu_p2p_udp_sock* sock, const uint8_t* data, uint32_t length)
{
    // No framing is added: data goes out as given, and the result is the byte count or a negative
    // error from udp_send.
    if (sock == nullptr || !sock->udp_ready || data == nullptr || length == 0) {
        return RAVU_P2P_EINVAL;
    }
    return udp_send(sock, data, length);
}

int ravu_p2p_udp_sock_set_user_data(ravu_p2p_udp_sock* sock, void* data)
{
    return relay_sock_set_user_data(sock, data);
}

void* ravu_p2p_udp_sock_get_user_data(const ravu_p2p_udp_sock* sock)
{
    return relay_sock_get_user_data(sock);
}

void ravu_p2p_udp_socket_get_handshake_info(ravu_p2p_udp_sock* sock, ravu_p2p_relay_hs_info* info)
{
    relay_sock_get_info(sock, info);
}

void relay_udp_sock_input(ravu_p2p_udp_sock* sock, const uint8_t* data, uint32_t size, const sockaddr* source)
{
    relay_sock_core* core = &sock->core;
    // Datagrams from any other source are dropped without failing the socket, while a datagram
    // from the server shorter than the 4-byte header fails it.
    if (!from_server(sock, source)) {
        ravu_p2p_log_debug("udp datagram not from the server dropped\n");
        return;
    }
    ravu_p2p_log_debug("udp socket recv success [%4u] < ----------\n", size);
    if (size < ROOT_TLV_HEADER_SIZE) {
        ravu_p2p_log_error("invalid udp header [4B]\n");
        relay_sock_core_fail(core);
        return;
    }
    uint16_t type = 0;
    uint16_t length = 0;
    root_tlv_decode_tl(data, size, &type, &length);
    // A datagram shorter than its announced length is dropped: with size 10 and length 8, 4 + 8 =
    // 12 exceeds 10. Bytes beyond the announced length are kept and passed on.
    if (size < ROOT_TLV_HEADER_SIZE + length) {
        ravu_p2p_log_debug("not enough data for whole root TLV\n");
        return;
    }
    if (type == ROOT_TLV_TYPE_HANDSHAKE) {
        relay_sock_core_on_handshake(core, data, size);
    } else if (type == ROOT_TLV_TYPE_HEARTBEAT) {
        relay_sock_core_on_heartbeat(core);
    } else if (core->complete_status > 0 && sock->cfg.on_data != nullptr) {
        const uv_buf_t whole = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(data)), size);
        sock->cfg.on_data(sock, &whole);
    }
}
