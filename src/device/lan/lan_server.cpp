// "lpc_task": the TCP server of the LAN link. One reassembly buffer per
// client, filled by each readable round of poll; the client table is looked
// up under the mutex by every sender, and only this thread closes sockets.
// A flood of connections costs a bounded number of accepts a second, slots
// and log lines, and turns over only the clients without the key.
#include "device/lan/lan_server.h"

#include "base/log/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int kPollMs = 10000;

INT_T open_server()
{
    PR_DEBUG("Setup TCP Server On Port:%d", LAN_TCP_PORT);
    const INT_T fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PR_ERR("Socket creation failed: Port:%d errno:%d", LAN_TCP_PORT, errno);
        return -1;
    }
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LAN_TCP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        PR_ERR("Failed to set reuse socket on port:%d errno:%d", LAN_TCP_PORT, errno);
    } else if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        PR_ERR("Failed to bind socket on port:%d errno:%d", LAN_TCP_PORT, errno);
    } else if (listen(fd, LAN_LISTEN_BACKLOG) != 0) {
        PR_ERR("Failed to listen on port:%d,errno:%d.", LAN_TCP_PORT, errno);
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

// The new client's fd, or -1 when none took a slot.
INT_T accept_client(LAN_PRO_CNTL_S* ctx)
{
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    const INT_T fd =
        accept4(ctx->serv_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    lan_accept_gate_count(&ctx->gate); // a failing accept counts too: it cannot spin the loop
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && lan_churn_line(ctx)) {
            PR_ERR("net_accept client socket failed %d (errno: %d).", fd, errno);
        }
        return -1;
    }
    return lan_ctx_admit(ctx, fd, ntohl(peer.sin_addr.s_addr)) ? fd : -1;
}

VOID_T read_client(LAN_PRO_CNTL_S* ctx, INT_T fd)
{
    BYTE_T buf[512];
    const ssize_t n = ctx->io.recv(ctx->io.user, fd, buf, sizeof(buf));
    if (n > 0) {
        lan_ctx_received(ctx, fd, buf, static_cast<UINT_T>(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    std::lock_guard<std::mutex> lock(ctx->mutex);
    LAN_CLIENT_S* c = lan_find_client_locked(ctx, fd);
    if (c == nullptr) {
        return;
    }
    if (lan_churn_line(ctx)) {
        PR_NOTICE("close socket,errno:%d", errno);
    }
    c->fault = 1;
}

VOID_T close_all(LAN_PRO_CNTL_S* ctx)
{
    lan_ctx_close_all(ctx);
    if (ctx->serv_fd >= 0) {
        close(ctx->serv_fd);
        ctx->serv_fd = -1;
    }
}

} // namespace

long long lan_slot_deadline_in(const LAN_CLIENT_S* c, long long now_ms)
{
    long long at = c->framed ? -1 : c->since_ms + LAN_FIRST_FRAME_MS;
    if (c->partial_ms != 0) {
        const long long p = c->partial_ms + LAN_PARTIAL_FRAME_MS;
        at = at < 0 || p < at ? p : at;
    }
    if (at < 0) {
        return -1;
    }
    return at > now_ms ? at - now_ms : 0;
}

BOOL_T lan_accept_gate_open(LAN_ACCEPT_GATE_S* g, long long now_ms)
{
    if (now_ms - g->window_ms >= 1000) {
        g->window_ms = now_ms;
        g->accepts = 0;
    }
    if (g->accepts < g->per_s) {
        return TRUE;
    }
    if (g->accepts == g->per_s) {
        ++g->held_back;
        ++g->accepts; // counted once a second
    }
    return FALSE;
}

VOID_T lan_accept_gate_count(LAN_ACCEPT_GATE_S* g)
{
    ++g->accepts;
}

long long lan_accept_gate_wait(const LAN_ACCEPT_GATE_S* g, long long now_ms)
{
    if (g->accepts < g->per_s) {
        return 0;
    }
    const long long rest = g->window_ms + 1000 - now_ms;
    return rest > 0 ? rest : 0;
}

VOID_T lan_server_task(void* arg)
{
    LAN_PRO_CNTL_S& lan = *static_cast<LAN_PRO_CNTL_S*>(arg);
    PR_DEBUG("begint to execute __lpc_task");
    while (!lan.stop) {
        if (lan.serv_fd < 0) {
            lan.serv_fd = open_server();
            if (lan.serv_fd < 0) {
                PR_ERR("create server socket err");
                pollfd w{lan.wake[0], POLLIN, 0};
                poll(&w, 1, 1500);
                continue;
            }
        }
        int wait_ms = static_cast<int>(lan_ctx_sweep(&lan, kPollMs));
        const long long now_ms = lan_mono_ms(&lan);
        // Past the second's accepts the listening socket is left unwatched
        // until the next second; the connections wait in the backlog.
        const bool may_accept = lan_accept_gate_open(&lan.gate, now_ms) != FALSE;
        if (!may_accept) {
            const long long rest = lan_accept_gate_wait(&lan.gate, now_ms);
            wait_ms = rest < wait_ms ? static_cast<int>(rest) : wait_ms;
            std::lock_guard<std::mutex> lock(lan.mutex);
            lan.stats.held_back = lan.gate.held_back;
        }
        pollfd fds[2 + LAN_SLOT_MAX];
        INT_T nfds = 0;
        fds[nfds++] = pollfd{lan.wake[0], POLLIN, 0};
        fds[nfds++] = pollfd{may_accept ? lan.serv_fd : -1, POLLIN, 0};
        {
            std::lock_guard<std::mutex> lock(lan.mutex);
            for (INT_T i = 0; i < lan.c_fd_cnt; ++i) {
                fds[nfds++] = pollfd{lan.clients[i].fd, POLLIN, 0};
            }
        }
        const int n = poll(fds, static_cast<nfds_t>(nfds), wait_ms);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            PR_ERR("Select failed: %d,errno:%d", n, errno);
            close_all(&lan);
            continue;
        }
        if (n == 0) {
            PR_DEBUG("lan listen select timeout");
            continue;
        }
        if (fds[0].revents != 0) {
            break;
        }
        // Clients first: what a client sent before newer connections came is
        // handled before any of them can push it out. One accept a round.
        for (INT_T i = 2; i < nfds; ++i) {
            if (fds[i].revents != 0) {
                read_client(&lan, fds[i].fd);
            }
        }
        if (fds[1].revents & POLLIN) {
            // What the new client sent while it waited in the backlog is read
            // at once: a phone whose first frame came with its connection is
            // then never the oldest without a frame under a flood.
            const INT_T fd = accept_client(&lan);
            if (fd >= 0) {
                read_client(&lan, fd);
            }
        }
    }
    close_all(&lan);
    PR_NOTICE("thread __lpc_task quit");
    lan.done = true;
}
