// links: p2p
// Datagrams reaching a UDP relay socket in each of its states. Input: one
// byte of state (low 3 bits) and statuses (bits 3-5: response, complete,
// keep-alive failed or achieved), one byte choosing the source (bit 2: the
// server or another port) and the kind of datagram (bit 3), then the
// datagram. Of the second kind the datagram is a handshake frame the harness
// seals under the socket's own keys: a byte of step (low 2 bits) and pad
// (bit 7: PKCS#7, else zeros), then the text, so that the server's answers
// reach the socket's state machine.
#include "p2p/p2p_log.h"
#include "p2p/relay/relay_sock_core.h"
#include "p2p/relay/relay_udp_input.h"
#include "relay_sealed_frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

struct Harness {
    uv_loop_t loop{};
    ravu_p2p_udp_sock* sock = nullptr;
    int server_fd = -1;
    sockaddr_in server{};

    Harness()
    {
        ravu_p2p_log_set_quiet(1);
        uv_loop_init(&loop);
        // A bound server socket, so the socket's own sends have somewhere to go.
        server_fd = socket(AF_INET, SOCK_DGRAM, 0);
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(server_fd, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        socklen_t len = sizeof(server);
        getsockname(server_fd, reinterpret_cast<sockaddr*>(&server), &len);
        ravu_p2p_udp_sock_cfg cfg{};
        cfg.loop = &loop;
        cfg.on_data = [](ravu_p2p_udp_sock*, const uv_buf_t*) {};
        cfg.on_status = [](ravu_p2p_udp_sock*, int) {};
        strcpy(cfg.own_id, "device-1");
        strcpy(cfg.peer_id, "client-1");
        strcpy(cfg.session_id, "sess");
        strcpy(cfg.username, "user");
        strcpy(cfg.credential, "fuzz-relay-credential");
        strcpy(cfg.host, "127.0.0.1");
        cfg.port = ntohs(server.sin_port);
        ravu_p2p_udp_sock_create(&cfg, &sock);
        uv_run(&loop, UV_RUN_NOWAIT); // CONNECT, then REQUEST with its keys
    }
};

int32_t status_of(int bit_set, int achieved)
{
    return bit_set != 0 ? (achieved != 0 ? 1 : -1) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    if (size < 2 || h.sock == nullptr) {
        return 0;
    }
    auto* core = reinterpret_cast<relay_sock_core*>(h.sock);
    core->state = data[0] & 7;
    if (core->state > RELAY_SOCK_FAILED) {
        core->state = RELAY_SOCK_STREAM;
    }
    core->entered = 1;
    core->response_status = status_of(data[0] & 0x08, data[1] & 1);
    core->complete_status = status_of(data[0] & 0x10, data[1] & 2);
    core->keepalive_status = (data[0] & 0x20) != 0 ? -1 : 0;
    core->connect_status = 1;
    core->hs.response_seen = 0;
    core->hs.complete_seen = 0;
    sockaddr_in source = h.server;
    if ((data[1] & 4) != 0) {
        source.sin_port = htons(static_cast<uint16_t>(ntohs(source.sin_port) + 1));
    }
    std::vector<uint8_t> datagram(data + 2, data + size);
    if ((data[1] & 8) != 0) {
        if (size < 3) {
            return 0;
        }
        datagram = relayfuzz::sealed_frame(&core->hs, static_cast<uint16_t>(data[2] & 3), data + 3, size - 3,
                                           (data[2] & 0x80) != 0);
        if (datagram.empty()) {
            return 0;
        }
    }
    relay_udp_sock_input(h.sock, datagram.data(), static_cast<uint32_t>(datagram.size()),
                         reinterpret_cast<const sockaddr*>(&source));
    return 0;
}
