// The socket layer: thin IPv4 wrappers over BSD sockets with host-order
// addresses and ports, the SDK's own network error codes, and exact-size receives.
#pragma once

#include "base/types.h"

#include <sys/select.h>
#include <sys/socket.h>

typedef UINT_T UNW_IP_ADDR_T; // IPv4 address in host order (192.168.1.1 is 0xC0A80101)

typedef enum {
    PROTOCOL_TCP = 0,
    PROTOCOL_UDP = 1,
} UNW_PROTOCOL_TYPE;

typedef enum {
    TRANS_RECV = 0,
    TRANS_SEND = 1,
} UNW_TRANS_TYPE_E;

typedef fd_set UNW_FD_SET_T;

// Network codes of the thread's errno (unw_get_errno); any errno not listed
// gives UNW_ERRNO_BASE - errno.
typedef enum {
    UNW_SUCCESS = 0,
    UNW_FAIL = -1,
    UNW_EINTR = -2,
    UNW_EBADF = -3,
    UNW_EAGAIN = -4,
    UNW_EFAULT = -5,
    UNW_EBUSY = -6,
    UNW_EINVAL = -7,
    UNW_ENFILE = -8,
    UNW_EMFILE = -9,
    UNW_ENOSPC = -10,
    UNW_EPIPE = -11,
    UNW_EWOULDBLOCK = -12,
    UNW_ENOTSOCK = -13,
    UNW_ENOPROTOOPT = -14,
    UNW_EADDRINUSE = -15,
    UNW_EADDRNOTAVAIL = -16,
    UNW_ENETDOWN = -17,
    UNW_ENETUNREACH = -18,
    UNW_ENETRESET = -19,
    UNW_ECONNRESET = -20,
    UNW_ENOBUFS = -21,
    UNW_EISCONN = -22,
    UNW_ENOTCONN = -23,
    UNW_ETIMEDOUT = -24,
    UNW_ECONNREFUSED = -25,
    UNW_EHOSTDOWN = -26,
    UNW_EHOSTUNREACH = -27,
    UNW_ENOMEM = -28,
    UNW_EMSGSIZE = -29,
    UNW_ERRNO_BASE = -100,
} UNW_ERRNO_T;

// A negative descriptor is refused with fd + UNW_FD_REFUSED (no system call).
#define UNW_FD_REFUSED (-3000)
// unw_recv_nd_size gives up when no byte arrived for this long.
#define UNW_RECV_ND_STALL_MS 5000

INT_T unw_get_errno(VOID_T);

INT_T unw_socket_create(UNW_PROTOCOL_TYPE type);
INT_T unw_connect(INT_T fd, UNW_IP_ADDR_T addr, USHORT_T port);
INT_T unw_bind(INT_T fd, UNW_IP_ADDR_T addr, USHORT_T port);
INT_T unw_socket_bind(INT_T fd, const CHAR_T* ip);
INT_T unw_listen(INT_T fd, INT_T backlog);
INT_T unw_accept(INT_T fd, UNW_IP_ADDR_T* addr, USHORT_T* port);
INT_T unw_send(INT_T fd, const VOID_T* buf, UINT_T nbytes);
INT_T unw_recv(INT_T fd, VOID_T* buf, UINT_T nbytes);
INT_T unw_send_to(INT_T fd, const VOID_T* buf, UINT_T nbytes, UNW_IP_ADDR_T addr, USHORT_T port);
INT_T unw_recvfrom(INT_T fd, VOID_T* buf, UINT_T nbytes, UNW_IP_ADDR_T* addr, USHORT_T* port);
// Receives exactly nd_size bytes: nd_size, 0 for nd_size 0, -1 for a null
// buffer or buf_size < nd_size, -2 when the peer closed, failed or sent no byte
// for UNW_RECV_ND_STALL_MS before the data was complete.
INT_T unw_recv_nd_size(INT_T fd, VOID_T* buf, UINT_T buf_size, UINT_T nd_size);
INT_T unw_select(INT_T maxfd, UNW_FD_SET_T* readfds, UNW_FD_SET_T* writefds, UNW_FD_SET_T* errorfds,
                 UINT_T ms_timeout);
INT_T unw_set_block(INT_T fd, BOOL_T block);
INT_T unw_get_nonblock(INT_T fd);
INT_T unw_set_timeout(INT_T fd, INT_T ms_timeout, UNW_TRANS_TYPE_E type);
INT_T unw_set_bufsize(INT_T fd, INT_T buf_size, UNW_TRANS_TYPE_E type);
INT_T unw_set_reuse(INT_T fd);
INT_T unw_set_boardcast(INT_T fd);
INT_T unw_disable_nagle(INT_T fd);
INT_T unw_set_keepalive(INT_T fd, BOOL_T alive, UINT_T idle, UINT_T intr, UINT_T cnt);
INT_T unw_set_cloexec(INT_T fd);
INT_T unw_close(INT_T fd);
INT_T unw_shutdown(INT_T fd, INT_T how);
UNW_IP_ADDR_T unw_str2addr(const CHAR_T* ip_str);
