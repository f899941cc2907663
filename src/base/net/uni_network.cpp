// BSD socket wrappers with host-order IPv4 addresses and the SDK's error codes.
#include "base/net/uni_network.h"

#include "base/sys/sys_calls.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
// One row of the translation: a system errno value and the SDK code unw_get_errno returns for it.
struct ErrnoCode {
    int sys;
    INT_T code;
};

// Searched in order, first match wins: where EWOULDBLOCK equals EAGAIN the
// would-block case always reads as UNW_EAGAIN.
constexpr std::array<ErrnoCode, 28> kErrnoTrans{{
    {EINTR, UNW_EINTR},
    {EBADF, UNW_EBADF},
    {EAGAIN, UNW_EAGAIN},
    {EFAULT, UNW_EFAULT},
    {EBUSY, UNW_EBUSY},
    {EINVAL, UNW_EINVAL},
    {ENFILE, UNW_ENFILE},
    {EMFILE, UNW_EMFILE},
    {ENOSPC, UNW_ENOSPC},
    {EPIPE, UNW_EPIPE},
    {EWOULDBLOCK, UNW_EWOULDBLOCK},
    {ENOTSOCK, UNW_ENOTSOCK},
    {ENOPROTOOPT, UNW_ENOPROTOOPT},
    {EADDRINUSE, UNW_EADDRINUSE},
    {EADDRNOTAVAIL, UNW_EADDRNOTAVAIL},
    {ENETDOWN, UNW_ENETDOWN},
    {ENETUNREACH, UNW_ENETUNREACH},
    {ENETRESET, UNW_ENETRESET},
    {ECONNRESET, UNW_ECONNRESET},
    {ENOBUFS, UNW_ENOBUFS},
    {EISCONN, UNW_EISCONN},
    {ENOTCONN, UNW_ENOTCONN},
    {ETIMEDOUT, UNW_ETIMEDOUT},
    {ECONNREFUSED, UNW_ECONNREFUSED},
    {EHOSTDOWN, UNW_EHOSTDOWN},
    {EHOSTUNREACH, UNW_EHOSTUNREACH},
    {ENOMEM, UNW_ENOMEM},
    {EMSGSIZE, UNW_EMSGSIZE},
}};

// Zero initialisation leaves the padding zero; htonl and htons turn host-order values such as
// 0xC0A80101 and port 80 into network order.
sockaddr_in make_addr(UNW_IP_ADDR_T addr, USHORT_T port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return sa;
}

// The value is passed as an int, the size setsockopt expects for these options; any failure
// becomes -1.
INT_T set_int_opt(INT_T fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
}

// Codes on which unw_recv_nd_size sleeps briefly and calls recv again instead of failing.
bool retry_code(INT_T code)
{
    return code == UNW_EINTR || code == UNW_EAGAIN || code == UNW_EWOULDBLOCK;
}
} // namespace

INT_T unw_get_errno(VOID_T)
{
    // Linear scan of kErrnoTrans. An errno missing from the table is offset from the base, so
    // errno 2 gives -100 - 2 = -102, apart from the table's -1 to -29.
    const int e = errno;
    for (const ErrnoCode& m : kErrnoTrans) {
        if (m.sys == e) {
            return m.code;
        }
    }
    return UNW_ERRNO_BASE - e;
}

INT_T unw_socket_create(UNW_PROTOCOL_TYPE type)
{
    // Any type other than PROTOCOL_TCP gives a datagram socket; the result is socket()'s
    // descriptor or -1.
    if (type == PROTOCOL_TCP) {
        return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    }
    return socket(AF_INET, SOCK_DGRAM, 0);
}

INT_T unw_connect(INT_T fd, UNW_IP_ADDR_T addr, USHORT_T port)
{
    // No check on fd here: a negative descriptor reaches connect() and fails there with its errno.
    const sockaddr_in sa = make_addr(addr, port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

INT_T unw_bind(INT_T fd, UNW_IP_ADDR_T addr, USHORT_T port)
{
    // A negative fd comes back offset: -1 gives -1 + (-3000) = -3001, which the caller can tell
    // apart from bind's own -1.
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    const sockaddr_in sa = make_addr(addr, port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

// Binds to port 0, so the system picks the local port; null ip gives UNW_FD_REFUSED, an unparsable
// address -1, and a failed bind -1.
INT_T unw_socket_bind(INT_T fd, const CHAR_T* ip)
{
    if (ip == nullptr) {
        return UNW_FD_REFUSED;
    }
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1) {
        return -1;
    }
    return unw_bind(fd, ntohl(a.s_addr), 0) == 0 ? 0 : -1;
}

INT_T unw_listen(INT_T fd, INT_T backlog)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    return listen(fd, backlog);
}

// addr and port are optional and written only when accept succeeds; any failure is -1 with the
// reason left in errno.
INT_T unw_accept(INT_T fd, UNW_IP_ADDR_T* addr, USHORT_T* port)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    const int cfd = accept(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (cfd < 0) {
        return -1;
    }
    if (addr != nullptr) {
        *addr = ntohl(sa.sin_addr.s_addr);
    }
    if (port != nullptr) {
        *port = ntohs(sa.sin_port);
    }
    return cfd;
}

// MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the process.
INT_T unw_send(INT_T fd, const VOID_T* buf, UINT_T nbytes)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    return static_cast<INT_T>(send(fd, buf, nbytes, MSG_NOSIGNAL));
}

INT_T unw_recv(INT_T fd, VOID_T* buf, UINT_T nbytes)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    // 0 means the peer closed the stream; -1 leaves the reason in errno for unw_get_errno.
    return static_cast<INT_T>(recv(fd, buf, nbytes, 0));
}

INT_T unw_send_to(INT_T fd, const VOID_T* buf, UINT_T nbytes, UNW_IP_ADDR_T addr, USHORT_T port)
{
    const sockaddr_in sa = make_addr(addr, port);
    return static_cast<INT_T>(
        sendto(fd, buf, nbytes, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)));
}

INT_T unw_recvfrom(INT_T fd, VOID_T* buf, UINT_T nbytes, UNW_IP_ADDR_T* addr, USHORT_T* port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    const auto n = static_cast<INT_T>(recvfrom(fd, buf, nbytes, 0, reinterpret_cast<sockaddr*>(&sa), &len));
    // The sender is reported only for a positive count, so an error or empty datagram leaves *addr
    // and *port as they were.
    if (n > 0) {
        if (addr != nullptr) {
            *addr = ntohl(sa.sin_addr.s_addr);
        }
        if (port != nullptr) {
            *port = ntohs(sa.sin_port);
        }
    }
    return n;
}

INT_T unw_recv_nd_size(INT_T fd, VOID_T* buf, UINT_T buf_size, UINT_T nd_size)
{
    // Checked before the descriptor, so a null buffer is -1 even with a bad fd; nd_size 0 with a
    // bad fd skips the loop and returns 0.
    if (buf == nullptr || buf_size < nd_size) {
        return -1;
    }
    if (fd < 0 && nd_size > 0) {
        return -2;
    }
    using Clock = std::chrono::steady_clock;
    auto* dst = static_cast<BYTE_T*>(buf);
    UINT_T got = 0;
    // A peer may trickle, but one that stops sending must not hold the caller
    // (a server thread) for ever: give up after a stall without progress.
    auto stall_end = Clock::now() + std::chrono::milliseconds(UNW_RECV_ND_STALL_MS);
    while (got < nd_size) {
        // Time left before the stall deadline: 3 s after the last byte, poll waits at most 2 s
        // more.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stall_end - Clock::now()).count();
        if (left <= 0) {
            return -2;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready == 0) {
            return -2;
        }
        if (ready < 0 && errno != EINTR) {
            return -2;
        }
        // A poll interrupted by a signal is retried against the same deadline, so signals do not
        // extend the stall limit.
        if (ready < 0) {
            continue;
        }
        // Asks only for the bytes still missing, so no more than nd_size bytes are taken even when
        // more are queued.
        const ssize_t n = recv(fd, dst + got, nd_size - got, 0);
        if (n > 0) {
            got += static_cast<UINT_T>(n);
            // Each chunk restarts the window, so the total time has no bound while bytes keep
            // arriving within 5 s of each other.
            stall_end = Clock::now() + std::chrono::milliseconds(UNW_RECV_ND_STALL_MS);
            continue;
        }
        // n == 0 is a close before the data was complete; EINTR, EAGAIN or EWOULDBLOCK sleep 10 ms
        // and retry.
        if (n == 0 || !retry_code(unw_get_errno())) {
            return -2;
        }
        SystemSleep(10);
    }
    return static_cast<INT_T>(nd_size);
}

INT_T unw_select(INT_T maxfd, UNW_FD_SET_T* readfds, UNW_FD_SET_T* writefds, UNW_FD_SET_T* errorfds,
                 UINT_T ms_timeout)
{
    // maxfd is select's count, highest descriptor plus one, so below 1 nothing could be watched.
    if (maxfd < 1) {
        return maxfd + UNW_FD_REFUSED;
    }
    timeval tv{};
    timeval* ptv = nullptr;
    // 0 ms passes no timeval, so select waits with no limit; 2500 ms becomes 2 s and 500000 us.
    if (ms_timeout != 0) {
        tv.tv_sec = static_cast<time_t>(ms_timeout / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms_timeout % 1000) * 1000);
        ptv = &tv;
    }
    return select(maxfd, readfds, writefds, errorfds, ptv);
}

INT_T unw_set_block(INT_T fd, BOOL_T block)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    // Read-modify-write, so only O_NONBLOCK changes and the other status flags stay.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    const int want = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, want) == 0 ? 0 : -1;
}

// Non-zero only for a non-blocking socket whose last call would have blocked.
INT_T unw_get_nonblock(INT_T fd)
{
    if (fd < 0) {
        return -1;
    }
    // errno is saved first because fcntl could overwrite what the caller's last socket call left.
    const int e = errno;
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) {
        return 0;
    }
    return e == EAGAIN ? 1 : 0;
}

INT_T unw_set_timeout(INT_T fd, INT_T ms_timeout, UNW_TRANS_TYPE_E type)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    timeval tv{};
    // 1500 ms gives tv_sec 1 and tv_usec 500000; any type but TRANS_SEND sets the receive
    // time-out.
    tv.tv_sec = ms_timeout / 1000;
    tv.tv_usec = (ms_timeout % 1000) * 1000;
    const int opt = type == TRANS_SEND ? SO_SNDTIMEO : SO_RCVTIMEO;
    return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

INT_T unw_set_bufsize(INT_T fd, INT_T buf_size, UNW_TRANS_TYPE_E type)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    return set_int_opt(fd, SOL_SOCKET, type == TRANS_SEND ? SO_SNDBUF : SO_RCVBUF, buf_size);
}

INT_T unw_set_reuse(INT_T fd)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    return set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

INT_T unw_set_boardcast(INT_T fd)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    return set_int_opt(fd, SOL_SOCKET, SO_BROADCAST, 1);
}

INT_T unw_disable_nagle(INT_T fd)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

INT_T unw_set_keepalive(INT_T fd, BOOL_T alive, UINT_T idle, UINT_T intr, UINT_T cnt)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    // All four options are tried even after one fails; each gives 0 or -1, so the OR is -1 if any
    // failed.
    INT_T ret = 0;
    ret |= set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, alive ? 1 : 0);
    ret |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle));
    ret |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(intr));
    ret |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(cnt));
    return ret == 0 ? 0 : -1;
}

INT_T unw_set_cloexec(INT_T fd)
{
    if (fd < 0) {
        return fd + UNW_FD_REFUSED;
    }
    // Descriptor flags, read first so any other flag already set is kept.
    const int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0) {
        return -1;
    }
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 ? 0 : -1;
}

// Unlike most wrappers, close and shutdown do not refuse a negative fd and return the system
// result unchanged.
INT_T unw_close(INT_T fd)
{
    return close(fd);
}

INT_T unw_shutdown(INT_T fd, INT_T how)
{
    return shutdown(fd, how);
}

UNW_IP_ADDR_T unw_str2addr(const CHAR_T* ip_str)
{
    // Null gives 0xFFFFFFFF, the same host-order value inet_addr yields for a string it cannot
    // parse.
    if (ip_str == nullptr) {
        return 0xFFFFFFFFu;
    }
    return ntohl(inet_addr(ip_str));
}
