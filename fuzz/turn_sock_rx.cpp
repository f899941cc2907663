// links: p2p
// Whatever the TURN server sends reaches the TURN socket's receive path: Data
// indications, odd and truncated responses, challenges. The first byte picks
// the socket's state (allocating, allocated, closing); the second whether the
// datagram takes the pending request's transaction id (so it reaches the
// transaction) and the RFC 5389 cookie. The rest is sent from the server's
// own address and port to a real socket on loopback.
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_msg.h"
#include "p2p/turn/turn_sock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

// The fake TURN server's state: the UDP handle, the client address that each accepted request came
// from (send_to answers there), a fixed receive buffer, and the last status that on_status
// reported, which stays -1 until the socket reports one.
struct Server {
    uv_udp_t udp{};
    std::vector<uint8_t> last; // the last request received
    ravu_p2p_sockaddr client{};
    char buf[2048];
    int status = -1;
};

// Turns the loop without blocking until done is set or 2 seconds pass. done is a reference, so the
// receive callback's write through loop.data shows up here.
void run_until(uv_loop_t* loop, const bool& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        uv_run(loop, UV_RUN_NOWAIT);
    }
}

// The client address recorded by the receive callback is converted back to a sockaddr.
// uv_udp_try_send either sends at once or fails, and its result is ignored.
void send_to(Server* s, const uint8_t* data, size_t len)
{
    sockaddr_storage to{};
    ravu_p2p_convert_sockaddr2(reinterpret_cast<sockaddr*>(&to), &s->client);
    uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<unsigned>(len));
    uv_udp_try_send(&s->udp, &b, 1, reinterpret_cast<const sockaddr*>(&to));
}

// The first Allocate carries no credentials, so an unsigned success answers it.
void answer_allocate(Server* s)
{
    uint8_t id[12];
    // The transaction id sits at bytes 8 to 19 of the STUN header. It is copied from the pending
    // Allocate so the socket can match the answer to it. last always holds at least 20 bytes
    // because the receive callback drops shorter datagrams.
    memcpy(id, s->last.data() + 8, sizeof(id));
    ravu_p2p_stun_msg* msg = nullptr;
    // 0x0103 is the Allocate success response type, built around the request's id.
    ravu_p2p_stun_msg_create(0x0103, RAVU_P2P_STUN_MAGIC, id, &msg);
    ravu_p2p_sockaddr relayed{};
    ravu_p2p_convert_sockaddr3(&relayed, "127.0.0.1", 49999);
    ravu_p2p_stun_msg_add_sockaddr_attr(msg, RAVU_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 1, &relayed);
    uint8_t out[256];
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(out), sizeof(out));
    // Only a successful encode is sent, with buf.len as the length. The message is destroyed
    // either way.
    if (ravu_p2p_stun_msg_encode(msg, &buf, 0, nullptr) == 0) {
        send_to(s, out, buf.len);
    }
    ravu_p2p_stun_msg_destroy(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static makes quieting the log run once per process, not once per input.
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    if (size < 2) {
        return 0;
    }
    // The state is 0 to 2. Byte 5, for example, gives 5 % 3 = 2: allocate, then close. The flags
    // byte is used only after the exchange, and the remaining bytes (possibly none) form the
    // datagram.
    const int state = data[0] % 3;
    const uint8_t flags = data[1];
    std::vector<uint8_t> datagram(data + 2, data + size);

    uv_loop_t loop;
    uv_loop_init(&loop);
    Server server;
    uv_udp_init(&loop, &server.udp);
    server.udp.data = &server;
    sockaddr_in any{};
    uv_ip4_addr("127.0.0.1", 0, &any);
    // Port 0 lets the system pick a free port. getsockname reads it back so cfg.port can point the
    // socket at this server.
    uv_udp_bind(&server.udp, reinterpret_cast<const sockaddr*>(&any), 0);
    sockaddr_storage bound{};
    int len = sizeof(bound);
    uv_udp_getsockname(&server.udp, reinterpret_cast<sockaddr*>(&bound), &len);
    bool got = false;
    uv_udp_recv_start(
        &server.udp,
        [](uv_handle_t* h, size_t, uv_buf_t* b) {
            auto* s = static_cast<Server*>(h->data);
            *b = uv_buf_init(s->buf, sizeof(s->buf));
        },
        [](uv_udp_t* h, ssize_t n, const uv_buf_t* b, const sockaddr* from, unsigned) {
            // Fewer than 20 bytes cannot hold a STUN header, and a null sender comes with an empty
            // read. Dropping both keeps last long enough for the 12-byte id copies.
            if (n < 20 || from == nullptr) {
                return;
            }
            auto* s = static_cast<Server*>(h->data);
            s->last.assign(b->base, b->base + n);
            ravu_p2p_convert_sockaddr(&s->client, from);
            *static_cast<bool*>(s->udp.loop->data) = true;
        });
    // This has to be set before the loop first runs, since the receive callback writes through
    // loop.data.
    loop.data = &got;

    ravu_p2p_turn_sock_cfg cfg;
    ravu_p2p_turn_sock_cfg_default(&cfg);
    cfg.loop = &loop;
    ravu_p2p_convert_sockaddr3(&cfg.local, "127.0.0.1", 0);
    snprintf(cfg.server, sizeof(cfg.server), "127.0.0.1");
    // sin_port is in network order, and cfg.port takes host order.
    cfg.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    snprintf(cfg.username, sizeof(cfg.username), "alice");
    snprintf(cfg.password, sizeof(cfg.password), "wonderland");
    // Reaches the Server through the socket's user data, which is set right after creation.
    cfg.on_status = [](ravu_p2p_turn_sock* sock, int st) {
        static_cast<Server*>(ravu_p2p_turn_sock_get_user_data(sock))->status = st;
    };
    cfg.on_rx_data = [](ravu_p2p_turn_sock*, const uv_buf_t* d, const ravu_p2p_sockaddr*) {
        // Touch every byte handed over, so a bad length shows.
        volatile uint8_t sum = 0;
        // The volatile sum keeps the loop from being dropped, so every byte in d->len is read.
        for (size_t i = 0; i < d->len; ++i) {
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(d->base[i]));
        }
    };
    ravu_p2p_turn_sock* sock = nullptr;
    if (ravu_p2p_turn_sock_create(&cfg, &sock) == 0) {
        ravu_p2p_turn_sock_set_user_data(sock, &server);
        // Waits for the first Allocate, which the socket sends without any prompt.
        run_until(&loop, got); // the first Allocate
        if (got && state >= 1) {
            // got is cleared so that the later wait for the Refresh needs a new datagram.
            got = false;
            answer_allocate(&server);
            bool allocated = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // Waits until on_status reports 0, or for up to 2 seconds.
            while (!allocated && std::chrono::steady_clock::now() < deadline) {
                uv_run(&loop, UV_RUN_NOWAIT);
                allocated = server.status == 0;
            }
            if (state == 2) {
                // After allocation, closing makes the socket send a Refresh, and last then holds
                // that request's id and cookie.
                ravu_p2p_turn_sock_close(sock);
                run_until(&loop, got); // the deallocation Refresh
            }
        }
        // If the server heard nothing, there is no client address to send the datagram to.
        if (!server.last.empty()) {
            if ((flags & 1) != 0 && datagram.size() >= 20) {
                // Flag bit 0 copies the last request's transaction id (bytes 8 to 19), which lets
                // the datagram reach the pending transaction.
                memcpy(datagram.data() + 8, server.last.data() + 8, 12);
            }
            if ((flags & 2) != 0 && datagram.size() >= 8) {
                // Flag bit 1 copies bytes 4 to 7, the magic cookie. With flags = 3 both are
                // copied.
                memcpy(datagram.data() + 4, server.last.data() + 4, 4);
            }
            send_to(&server, datagram.data(), datagram.size());
            // Four non-blocking turns give the socket a chance to receive and handle the datagram.
            for (int i = 0; i < 4 && sock != nullptr; ++i) {
                uv_run(&loop, UV_RUN_NOWAIT);
            }
        }
        ravu_p2p_turn_sock_destroy(sock);
    }
    // The server handle is closed, then the loop runs until the close completes, and only then can
    // it be closed itself.
    uv_close(reinterpret_cast<uv_handle_t*>(&server.udp), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    return 0;
}
