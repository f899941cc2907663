// "lpc_task": the TCP server of the LAN link. One reassembly buffer per
// client, filled by each readable round of poll; the client table is looked
// up under the mutex by every sender, and only this thread closes sockets.
// A flood of connections costs a bounded number of accepts a second, slots
// and log lines, and turns over only the clients without the key.
#include "device/lan/lan_server.h"

#include "base/log/log.h"
#include "base/time/uni_time.h"
#include "device/lan/lan_keyholder.h"
#include "device/lan/lan_sess_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int kPollMs = 10000;
// Lines about clients coming and going, per 10 s at most; the rest are counted.
constexpr int kChurnLinesPer10s = 20;

// TRUE when a line about a client coming or going may be written now.
bool churn_line()
{
    LAN_CHURN_LOG_S& churn = lan_link().churn;
    const long long now = lan_mono_ms();
    if (now - churn.window_ms >= 10000) {
        if (churn.suppressed > 0) {
            PR_NOTICE("%u lines about LAN clients left out in 10 s", churn.suppressed);
        }
        churn = LAN_CHURN_LOG_S{now, 0, 0};
    }
    if (churn.lines >= kChurnLinesPer10s) {
        ++churn.suppressed;
        return false;
    }
    ++churn.lines;
    return true;
}

struct FrameCtx {
    INT_T fd;
    LAN_CLIENT_S* client;
};

VOID_T on_frame(const LAN_APP_FRAME_S* f, VOID_T* ctx)
{
    auto* fc = static_cast<FrameCtx*>(ctx);
    {
        std::lock_guard<std::mutex> lock(lan_link().mutex);
        if (fc->client->fault) {
            return; // refused: nothing more of it is read
        }
        fc->client->c_time = uni_time_get_posix();
        fc->client->last_ms = lan_mono_ms();
        fc->client->framed = TRUE;
    }
    PR_DEBUG("up_socket_time %d", fc->fd);
    if (!lan_link().sessions) {
        lan_pro_dispatch(fc->fd, f);
        return;
    }
    LAN_APP_FRAME_S inner{};
    if (lan_sess_receive(fc->fd, f, &inner, lan_link().opened)) {
        lan_pro_dispatch(fc->fd, &inner);
    }
}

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

// Removes entry i from the table (mutex held), the last entry moving into it.
VOID_T drop_client_locked(INT_T i)
{
    LAN_PRO_CNTL_S& lan = lan_link();
    close(lan.clients[i].fd);
    lan_sess_clear(&lan.clients[i].sess);
    // The last entry takes its place: one copy, not a shift of the table
    // (order means nothing: age is since_ms), which a flood pays per accept.
    if (i != lan.c_fd_cnt - 1) {
        lan.clients[i] = lan.clients[lan.c_fd_cnt - 1];
    }
    --lan.c_fd_cnt;
}

// Closes faulty clients, those idle 30 s (a gap of 30 days or more, or a
// negative one, is a clock change: kept), those without a whole frame 5 s
// after connecting and those whose frame has been incomplete for 5 s.
// Returns the milliseconds until the next such limit, at most kPollMs.
int idle_check()
{
    LAN_PRO_CNTL_S& lan = lan_link();
    std::lock_guard<std::mutex> lock(lan.mutex);
    const TIME_T now = uni_time_get_posix();
    const long long now_ms = lan_mono_ms();
    long long wait = kPollMs;
    for (INT_T i = 0; i < lan.c_fd_cnt;) {
        LAN_CLIENT_S& c = lan.clients[i];
        const long long gap = static_cast<long long>(now) - static_cast<long long>(c.c_time);
        const long long slot_in = lan_slot_deadline_in(&c, now_ms);
        if (c.fault || (gap >= LAN_IDLE_CLOSE_S && gap < LAN_CLOCK_JUMP_S) || slot_in == 0) {
            if (churn_line()) {
                PR_NOTICE("time out close socket:%d%s", c.fd, slot_in == 0 ? " (no whole frame in 5 s)" : "");
            }
            drop_client_locked(i);
            continue;
        }
        wait = slot_in > 0 && slot_in < wait ? slot_in : wait;
        ++i;
    }
    return static_cast<int>(wait);
}

// The new client's fd, or -1 when none took a slot.
INT_T accept_client()
{
    LAN_PRO_CNTL_S& lan = lan_link();
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    const INT_T fd =
        accept4(lan.serv_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    lan_accept_gate_count(&lan.gate); // a failing accept counts too: it cannot spin the loop
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && churn_line()) {
            PR_ERR("net_accept client socket failed %d (errno: %d).", fd, errno);
        }
        return -1;
    }
    std::lock_guard<std::mutex> lock(lan.mutex);
    ++lan.stats.accepted;
    const INT_T give_way = lan_kh_slot_for_new(lan.clients, lan.c_fd_cnt, LAN_SLOT_MAX,
                                               ntohl(peer.sin_addr.s_addr), lan.sessions);
    if (give_way == LAN_KH_NO_SLOT) {
        ++lan.stats.refused;
        if (churn_line()) {
            PR_NOTICE("out of client limit:0x%x", ntohl(peer.sin_addr.s_addr));
        }
        close(fd);
        return -1;
    }
    if (give_way >= 0) {
        ++lan.stats.gave_way;
        if (churn_line()) {
            PR_NOTICE("client %d without the key gives way to a new one", lan.clients[give_way].fd);
        }
        drop_client_locked(give_way);
    }
    LAN_CLIENT_S& c = lan.clients[lan.c_fd_cnt++];
    c.fd = fd;
    c.addr = ntohl(peer.sin_addr.s_addr);
    c.c_time = uni_time_get_posix();
    c.fault = 0;
    c.keyed = FALSE;
    c.framed = FALSE;
    c.since_ms = lan_mono_ms();
    c.partial_ms = 0;
    c.last_ms = c.since_ms;
    lan_sess_clear(&c.sess);
    lan_rx_reset(&c.rx);
    if (churn_line()) {
        PR_NOTICE("new client connect. nums:%d cfd:%d ip:0x%x", lan.c_fd_cnt, fd,
                  ntohl(peer.sin_addr.s_addr));
    }
    return fd;
}

VOID_T read_client(INT_T fd)
{
    LAN_PRO_CNTL_S& lan = lan_link();
    LAN_CLIENT_S* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(lan.mutex);
        c = lan_find_client_locked(fd);
    }
    if (c == nullptr) {
        return;
    }
    BYTE_T buf[512];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        std::lock_guard<std::mutex> lock(lan.mutex);
        if (churn_line()) {
            PR_NOTICE("close socket,errno:%d", errno);
        }
        c->fault = 1;
        return;
    }
    // Only this thread moves table entries, so c stays valid here.
    FrameCtx ctx{fd, c};
    const UINT_T frames = lan_rx_feed(&c->rx, buf, static_cast<UINT_T>(n), on_frame, &ctx);
    std::lock_guard<std::mutex> lock(lan.mutex);
    if (c->rx.used == 0) {
        c->partial_ms = 0;
    } else if (frames > 0 || c->partial_ms == 0) {
        c->partial_ms = lan_mono_ms(); // a frame begun in this read
    }
}

VOID_T close_all()
{
    LAN_PRO_CNTL_S& lan = lan_link();
    std::lock_guard<std::mutex> lock(lan.mutex);
    for (INT_T i = 0; i < lan.c_fd_cnt; ++i) {
        close(lan.clients[i].fd);
    }
    lan.c_fd_cnt = 0;
    if (lan.serv_fd >= 0) {
        close(lan.serv_fd);
        lan.serv_fd = -1;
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
    if (g->accepts < LAN_ACCEPTS_PER_S) {
        return TRUE;
    }
    if (g->accepts == LAN_ACCEPTS_PER_S) {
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
    if (g->accepts < LAN_ACCEPTS_PER_S) {
        return 0;
    }
    const long long rest = g->window_ms + 1000 - now_ms;
    return rest > 0 ? rest : 0;
}

VOID_T lan_server_task(void*)
{
    LAN_PRO_CNTL_S& lan = lan_link();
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
        int wait_ms = idle_check();
        const long long now_ms = lan_mono_ms();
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
            close_all();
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
                read_client(fds[i].fd);
            }
        }
        if (fds[1].revents & POLLIN) {
            // What the new client sent while it waited in the backlog is read
            // at once: a phone whose first frame came with its connection is
            // then never the oldest without a frame under a flood.
            const INT_T fd = accept_client();
            if (fd >= 0) {
                read_client(fd);
            }
        }
    }
    close_all();
    PR_NOTICE("thread __lpc_task quit");
    lan.done = true;
}
