/*
 * Implements the TCP relay socket on a libuv stream and plugs it into the shared relay socket core
 * through an operation table. Connecting binds a local wildcard address, then connects either to
 * an IPv4 literal directly or, for IPv6, to an address resolved from the host; reading starts once
 * the connect succeeds. Received bytes pass through the reassembly buffer, whose whole root-TLV
 * frames go to the core's handshake and heartbeat handlers or, after the handshake, are decoded
 * and handed to on_data. Each outgoing write gets its own heap copy, and destroy detaches pending
 * requests before closing the handle.
 */
#include "base/outside_text/log_esc.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/relay/relay_sock.h"
#include "p2p/relay/relay_sock_core.h"
#include "p2p/relay/relay_tcp_reasm.h"
#include "p2p/relay/root_tlv.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <vector>

// tcp_ready turns true once uv_tcp_init succeeded and gates every later use of tcp, including the
// close in destroy. connect_req and resolve_req are non-null only while that request is pending.
// queued rises with each accepted write and falls when a write completes without error while the
// handle is open.
struct ravu_p2p_tcp_sock {
    relay_sock_core core; // first: the ops get the record back from it
    ravu_p2p_tcp_sock_cfg cfg;
    uv_tcp_t tcp;
    bool tcp_ready;
    uv_connect_t* connect_req;
    uv_getaddrinfo_t* resolve_req;
    std::array<char, 1024> read_area;
    uint32_t queued;
    relay_tcp_reasm reasm;
};

namespace
{

// Owns a copy of the outgoing bytes, so the caller's buffer, such as the stack frame in
// ravu_p2p_tcp_sock_send, may go away before libuv finishes the write; req.data points back to
// this wrapper.
struct write_req {
    uv_write_t req;
    ravu_p2p_tcp_sock* sock;
    std::vector<uint8_t> bytes;
};

ravu_p2p_tcp_sock* tcp_of(relay_sock_core* core)
{
    return relay_sock_of<ravu_p2p_tcp_sock>(core);
}

// The socket is touched only while its handle is not closing, since destroy closes the handle with
// writes still pending; the wrapper is freed on every path.
void on_write(uv_write_t* req, int status)
{
    auto* w = static_cast<write_req*>(req->data);
    if (uv_is_closing(reinterpret_cast<uv_handle_t*>(req->handle)) == 0) {
        if (status < 0) {
            ravu_p2p_log_error("tcp socket write failed\n");
        } else {
            ravu_p2p_log_debug("tcp socket >>> [%4zu]\n", w->bytes.size());
            w->sock->queued -= static_cast<uint32_t>(w->bytes.size());
        }
    }
    ravu_p2p_delete(w);
}

// Counts size into queued before uv_write and takes it back if uv_write refuses, so a failed call
// leaves the counter unchanged. With 100 queued, a 40-byte write makes 140, and its successful
// completion brings it back to 100.
int tcp_write(ravu_p2p_tcp_sock* sock, const uint8_t* data, uint32_t size)
{
    if (!sock->tcp_ready) {
        return RAVU_P2P_EINVAL;
    }
    auto* w = ravu_p2p_new<write_req>();
    if (w == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    w->sock = sock;
    w->bytes.assign(data, data + size);
    w->req.data = w;
    const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(w->bytes.data()), size);
    sock->queued += size;
    const int ret = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&sock->tcp), &buf, 1, on_write);
    if (ret != 0) {
        sock->queued -= size;
        ravu_p2p_log_error("tcp socket write failed\n");
        ravu_p2p_delete(w);
    }
    return ret;
}

void tcp_send_frame(relay_sock_core* core, const uint8_t* data, uint32_t size)
{
    tcp_write(tcp_of(core), data, size);
}

// Ignores the suggested size and hands out the same 1024-byte area every time. This works because
// on_read copies all of it into the reassembly buffer before returning.
void tcp_on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf)
{
    auto* sock = tcp_of(relay_sock_core_of(handle));
    *buf = uv_buf_init(sock->read_area.data(), sock->read_area.size());
}

// Handles one whole frame; false when the owner destroyed the socket.
bool handle_frame(ravu_p2p_tcp_sock* sock, const uint8_t* frame, uint32_t size)
{
    relay_sock_core* core = &sock->core;
    uint16_t type = 0;
    uint16_t length = 0;
    root_tlv_decode_tl(frame, size, &type, &length);
    if (type == ROOT_TLV_TYPE_HANDSHAKE) {
        relay_sock_core_on_handshake(core, frame, size);
    } else if (type == ROOT_TLV_TYPE_HEARTBEAT) {
        relay_sock_core_on_heartbeat(core);
    } else if (core->complete_status > 0) {
        uint32_t len = 0;
        const uint8_t* value = relay_session_decode_tcp_in_kcp(&core->hs, frame, size, &len);
        // On a decode failure on_data is still called, with a null base and zero length.
        if (value == nullptr) {
            ravu_p2p_log_error("decode tcp in kcp fail\n");
            len = 0;
        }
        // Points into the receive buffer: valid only during the call.
        const uv_buf_t buf = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(value)), len);
        if (sock->cfg.on_data != nullptr) {
            sock->cfg.on_data(sock, &buf);
        }
    }
    // The flag is read after the calls because any handler or on_data above may destroy the socket
    // in the middle of a frame.
    return core->destroyed == 0;
}

// Each chunk is pushed into the reassembly buffer as far as it fits, then every whole frame is
// handled and popped, and the rest of the chunk is pushed on the next turn. A frame is popped only
// after it is handled, because it points into the buffer.
void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf)
{
    auto* sock = tcp_of(relay_sock_core_of(reinterpret_cast<uv_handle_t*>(stream)));
    relay_sock_core* core = &sock->core;
    if (nread == 0) {
        return;
    }
    if (nread < 0) {
        ravu_p2p_log_error("tcp socket %d recv EOF or Error: %zd(%s)\n", core->fd, nread,
                           uv_strerror(static_cast<int>(nread)));
        uv_read_stop(stream);
        // Cleared so that tcp_stop_read, called again from destroy, does not stop the stream a
        // second time.
        core->reading = 0;
        relay_sock_core_fail(core);
        return;
    }
    ravu_p2p_log_debug("tcp socket <<< [%4zd]\n", nread);
    const auto* data = reinterpret_cast<const uint8_t*>(buf->base);
    uint32_t left = static_cast<uint32_t>(nread);
    while (left > 0) {
        const uint32_t took = relay_tcp_reasm_push(&sock->reasm, data, left);
        data += took;
        left -= took;
        const uint8_t* frame = nullptr;
        uint32_t size = 0;
        int got = 0;
        while ((got = relay_tcp_reasm_next(&sock->reasm, &frame, &size)) == 1) {
            if (!handle_frame(sock, frame, size)) {
                return;
            }
            relay_tcp_reasm_pop(&sock->reasm, size);
        }
        // Fails when a header announces more than 4096 bytes, or when the buffer fills without
        // holding a whole frame. For example, with 3500 bytes buffered, a 1024-byte read gives up
        // 596 bytes; if no frame then completes, the next push takes 0 while 428 bytes remain.
        if (got < 0 || (took == 0 && left > 0)) {
            ravu_p2p_log_error("tcp frame longer than the %u-byte receive buffer\n", RELAY_TCP_REASM_SIZE);
            uv_read_stop(stream);
            core->reading = 0;
            relay_sock_core_fail(core);
            return;
        }
    }
}

void start_read(ravu_p2p_tcp_sock* sock)
{
    const int ret = uv_read_start(reinterpret_cast<uv_stream_t*>(&sock->tcp), tcp_on_alloc, on_read);
    if (ret != 0) {
        ravu_p2p_log_error("start tcp read failed: , %d\n", ret);
    }
    sock->core.reading = 1;
}

void on_connect(uv_connect_t* req, int status)
{
    // A null data means destroy detached this request, so the request is only freed.
    auto* sock = static_cast<ravu_p2p_tcp_sock*>(req->data);
    free(req);
    if (sock == nullptr) {
        return; // the socket went first
    }
    sock->connect_req = nullptr;
    relay_sock_core* core = &sock->core;
    if (status < 0) {
        ravu_p2p_log_error("connect to tcp server failed: %d, %s\n", status, uv_strerror(status));
        core->connect_status = -1;
    } else {
        ravu_p2p_log_info("connect to tcp server [%s:%d] success\n", log_esc(sock->cfg.host).s,
                          sock->cfg.port);
        core->connect_status = 1;
        core->info.connected_ms = ravu_p2p_misc_get_current_time_ms();
        start_read(sock);
    }
    // The core is kicked after failure and success alike; connected_ms and reading are set only on
    // success.
    relay_sock_core_kick(core);
}

// The request goes into connect_req only after uv_tcp_connect accepted it, so destroy never
// detaches a request that libuv does not hold.
int connect_to(ravu_p2p_tcp_sock* sock, const sockaddr* address)
{
    auto* req = static_cast<uv_connect_t*>(ravu_p2p_pool_zmalloc(sizeof(uv_connect_t)));
    if (req == nullptr) {
        return -1;
    }
    req->data = sock;
    const int ret = uv_tcp_connect(req, &sock->tcp, address, on_connect);
    if (ret != 0) {
        ravu_p2p_log_error("connect to tcp server failed: %d, %s\n", ret, uv_strerror(ret));
        free(req);
        return -1;
    }
    sock->connect_req = req;
    uv_os_fd_t fd = -1;
    const int fr = uv_fileno(reinterpret_cast<uv_handle_t*>(&sock->tcp), &fd);
    if (fr != 0) {
        ravu_p2p_log_error("invalid tcp fileno, ret = %d, %d\n", fr, fd);
        return -1;
    }
    sock->core.fd = fd;
    ravu_p2p_log_debug("tcp socket create, fd = %d\n", fd);
    return 0;
}

void tcp_on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res)
{
    // Follows the same detach rule as on_connect, except that the address list must still be
    // released.
    auto* sock = static_cast<ravu_p2p_tcp_sock*>(req->data);
    free(req);
    if (sock == nullptr) {
        uv_freeaddrinfo(res);
        return; // the socket went first
    }
    sock->resolve_req = nullptr;
    sockaddr_in6 server{};
    std::array<char, 64> text{};
    const bool found = relay_sock_core_first_ipv6(&sock->core, status, res, sock->cfg.port, &server,
                                                  text.data(), text.size());
    uv_freeaddrinfo(res);
    // Either no usable address from the core helper or a connect that cannot start marks
    // connect_status -1 before the core is kicked.
    if (!found || connect_to(sock, reinterpret_cast<const sockaddr*>(&server)) != 0) {
        sock->core.connect_status = -1;
    }
    relay_sock_core_kick(&sock->core);
}

// Every failure path returns -1, but tcp_ready stays set once init succeeded, so destroy still
// closes the initialised handle.
int tcp_connect_entry(relay_sock_core* core)
{
    auto* sock = relay_sock_of<ravu_p2p_tcp_sock>(core);
    if (uv_tcp_init(core->loop, &sock->tcp) != 0) {
        ravu_p2p_log_error("malloc & memset(0) uv_tcp_t failed\n");
        return -1;
    }
    sock->tcp.data = core;
    sock->tcp_ready = true;
    ++core->open_handles;
    const bool v6 = sock->cfg.ipv6 != 0;
    sockaddr_storage local{};
    relay_sock_core_local_any(v6, &local);
    const int ret = uv_tcp_bind(&sock->tcp, reinterpret_cast<const sockaddr*>(&local), 0);
    if (ret != 0) {
        ravu_p2p_log_error("uv_tcp_bind %s failed, ret = %d, %s\n", v6 ? "IPV6" : "IPV4", ret,
                           uv_strerror(ret));
        return -1;
    }
    uv_tcp_nodelay(&sock->tcp, 1);
    // IPv6 goes through asynchronous resolution and connects from tcp_on_resolved. IPv4 needs a
    // numeric host, since uv_ip4_addr does no name lookup.
    if (v6) {
        return relay_sock_core_resolve(core, sock->cfg.host, SOCK_STREAM, tcp_on_resolved, sock,
                                       &sock->resolve_req);
    }
    sockaddr_in server{};
    if (uv_ip4_addr(sock->cfg.host, sock->cfg.port, &server) != 0) {
        ravu_p2p_log_error("connect to tcp server failed: bad address %s\n", log_esc(sock->cfg.host).s);
        return -1;
    }
    ravu_p2p_log_debug("connect to %s @ %llu\n", log_esc(sock->cfg.host).s,
                       static_cast<unsigned long long>(ravu_p2p_misc_get_current_time_ms()));
    return connect_to(sock, reinterpret_cast<const sockaddr*>(&server));
}

void tcp_stop_read(relay_sock_core* core)
{
    auto* sock = tcp_of(core);
    if (sock->tcp_ready && core->reading != 0) {
        uv_read_stop(reinterpret_cast<uv_stream_t*>(&sock->tcp));
        core->reading = 0;
    }
}

constexpr relay_sock_ops kTcpOps = {"tcp",
                                    false,
                                    tcp_connect_entry,
                                    tcp_send_frame,
                                    tcp_stop_read,
                                    relay_sock_notify<ravu_p2p_tcp_sock>,
                                    relay_sock_release<ravu_p2p_tcp_sock>};

} // namespace

int ravu_p2p_tcp_sock_create(const ravu_p2p_tcp_sock_cfg* cfg, ravu_p2p_tcp_sock** out)
{
    return relay_sock_create(cfg, out, &kTcpOps);
}

int ravu_p2p_tcp_sock_destroy(ravu_p2p_tcp_sock* sock)
{
    if (sock == nullptr || sock->core.destroyed != 0) {
        return RAVU_P2P_EINVAL;
    }
    ravu_p2p_log_debug("tcp sock destroy\n");
    if (sock->resolve_req != nullptr) {
        // Its completion still comes, and then only releases itself.
        sock->resolve_req->data = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t*>(sock->resolve_req));
        sock->resolve_req = nullptr;
    }
    // A connect cannot be cancelled. Closing the handle below makes libuv complete it with an
    // error, and on_connect then only frees it.
    if (sock->connect_req != nullptr) {
        sock->connect_req->data = nullptr;
        sock->connect_req = nullptr;
    }
    if (sock->tcp_ready) {
        tcp_stop_read(&sock->core);
        uv_close(reinterpret_cast<uv_handle_t*>(&sock->tcp), relay_sock_core_handle_closed);
    }
    relay_sock_core_destroy(&sock->core);
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_tcp_sock_send(ravu_p2p_tcp_sock* sock, const uint8_t* data, uint32_t length)
{
    // length must lie between 1 and RELAY_MAX_PAYLOAD bytes, and the encoded frame must fit
    // RELAY_DATA_BUFFER_SIZE, or EINVAL is returned.
    if (sock == nullptr || !sock->tcp_ready || data == nullptr || length == 0 || length > RELAY_MAX_PAYLOAD) {
        return RAVU_P2P_EINVAL;
    }
    std::array<uint8_t, RELAY_DATA_BUFFER_SIZE> frame{};
    uint32_t pos = 0;
    if (relay_session_encode_tcp_in_kcp(&sock->core.hs, data, length, frame.data(), frame.size(), &pos) !=
        0) {
        ravu_p2p_log_error("encode tcp in kcp fail\n");
        return RAVU_P2P_EINVAL;
    }
    // tcp_write copies pos bytes, so the stack frame may end with this call. The result is 0 or a
    // libuv error, not a byte count.
    return tcp_write(sock, frame.data(), pos);
}

int ravu_p2p_tcp_sock_set_user_data(ravu_p2p_tcp_sock* sock, void* data)
{
    return relay_sock_set_user_data(sock, data);
}

void* ravu_p2p_tcp_sock_get_user_data(const ravu_p2p_tcp_sock* sock)
{
    return relay_sock_get_user_data(sock);
}

void ravu_p2p_tcp_socket_get_handshake_info(ravu_p2p_tcp_sock* sock, ravu_p2p_relay_hs_info* info)
{
    relay_sock_get_info(sock, info);
}

// Counts bytes accepted by tcp_write whose writes have not completed successfully; returns -1
// before the handle exists.
int ravu_p2p_tcp_sock_wait_snd_bytes(ravu_p2p_tcp_sock* sock)
{
    if (sock == nullptr || !sock->tcp_ready) {
        return -1;
    }
    return static_cast<int>(sock->queued);
}
