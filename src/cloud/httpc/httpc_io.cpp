// Bytes in and out of a session: plain socket reads wait for readability
// first, TLS reads go through the TLS layer, whose socket callback makes the
// same wait and retries a would-block receive a few times.
#include "cloud/httpc/httpc_session.h"

#include "base/log/log.h"
#include "base/net/uni_network.h"
#include "base/sys/system.h"
#include "cloud/net_wait.h"
#include "platform/mono_clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <poll.h>
#include <sys/socket.h>

namespace
{

INT_T recv_tls(session_t* s, BYTE_T* buf, UINT_T len)
{
    // Only with a deadline is the socket's receive time-out shortened to the time left; a deadline
    // already passed gives a time-out without reading.
    if (s->deadline_ms != nullptr) {
        // The TLS layer waits as long as the socket's receive time-out.
        const INT_T wait = httpc_wait_ms(s);
        if (wait == 0) {
            return -WM_E_HTTPC_SOCKET_TIMEOUT;
        }
        unw_set_timeout(s->sockfd, wait, TRANS_RECV);
    }
    const INT_T r = ravu_tls_read(s->tls_hander, buf, len);
    if (r > 0) {
        return r;
    }
    // A zero return, close-notify and end of connection all mean the peer closed.
    if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
        return -WM_E_HTTPC_SOCKET_SHUTDOWN;
    }
    // httpc_tls_recv_cb returns WANT_READ when its readability wait runs out, so it surfaces here
    // as a time-out the caller may retry.
    if (r == MBEDTLS_ERR_SSL_WANT_READ) {
        PR_ERR("https recv time out");
        return -WM_E_HTTPC_SOCKET_TIMEOUT;
    }
    PR_ERR("https recv fail %d", r);
    // EIO makes retryable() in the body code treat this failure as fatal.
    errno = EIO;
    return -WM_E_HTTPC_SOCKET_ERROR;
}

INT_T recv_plain(session_t* s, BYTE_T* buf, UINT_T len, bool wait)
{
    // A would-block after a readable wait gets one more round when the caller waits.
    for (int round = 0;; ++round) {
        const INT_T wait_ms = httpc_wait_ms(s);
        // A wait of 0 means the deadline has passed, so the socket is not polled and the call
        // reports a time-out.
        const int ready = wait_ms > 0 ? cloud_wait_readable(s->sockfd, wait_ms) : 0;
        if (ready < 0) {
            PR_ERR("select fail %d err:%d", ready, errno);
            return -WM_E_HTTPC_SOCKET_ERROR;
        }
        if (ready == 0) {
            PR_ERR("http socket recv select time out. err:%d", errno);
            return -WM_E_HTTPC_SOCKET_TIMEOUT;
        }
        // MSG_DONTWAIT keeps the receive from blocking after the wait; it returns what is
        // available, up to len.
        const ssize_t r = recv(s->sockfd, buf, len, MSG_DONTWAIT);
        if (r > 0) {
            return static_cast<INT_T>(r);
        }
        if (r == 0) {
            return -WM_E_HTTPC_SOCKET_SHUTDOWN;
        }
        const int err = errno;
        if ((err == EAGAIN || err == EWOULDBLOCK) && wait && round == 0) {
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            PR_DEBUG("The recv data may larger than recv buff,you may need to set wait_for_to to true");
        }
        // Restored after logging so the caller's check of errno sees the recv error.
        errno = err;
        return -WM_E_HTTPC_SOCKET_ERROR;
    }
}

} // namespace

INT_T httpc_wait_ms(const session_t* s)
{
    if (s->deadline_ms == nullptr) {
        return HTTPC_RECV_WAIT_MS;
    }
    const uint64_t now = plat_monotonic_ms();
    const uint64_t end = *s->deadline_ms;
    // end <= now is tested first so the unsigned subtraction cannot wrap; a deadline 250 ms ahead
    // gives 250 when HTTPC_RECV_WAIT_MS is larger, and the cap otherwise.
    return end <= now ? 0 : static_cast<INT_T>(std::min<uint64_t>(end - now, HTTPC_RECV_WAIT_MS));
}

VOID_T http_session_set_deadline(http_session_t handle, const uint64_t* deadline_ms)
{
    if (handle != nullptr) {
        // Only the pointer is kept and read at each wait, so the value it points to must outlive
        // the setting; a NULL handle is ignored.
        handle->deadline_ms = deadline_ms;
    }
}

INT_T httpc_recv_socket(session_t* s, BYTE_T* buf, UINT_T len, bool wait)
{
    // Zero length is refused because a zero-byte recv would return 0 and be taken for a shutdown.
    if (len == 0) {
        return -WM_E_INVAL;
    }
    return s->tls_hander != nullptr ? recv_tls(s, buf, len) : recv_plain(s, buf, len, wait);
}

INT_T httpc_recv(session_t* s, BYTE_T* buf, UINT_T len, bool wait)
{
    if (len == 0) {
        return -WM_E_INVAL;
    }
    prefetch_t& p = s->pbuf;
    // Prefetched bytes are served first, and alone: a call that empties the buffer returns fewer
    // than len without reading the socket; size_read 100, offset 90 and len 32 give 10 bytes.
    if (p.offset < p.size_read) {
        const UINT_T n = std::min(len, static_cast<UINT_T>(p.size_read - p.offset));
        PR_TRACE("Using prefetch: %d %d %d %u", p.size_read, p.offset, len, n);
        std::memcpy(buf, p.buf + p.offset, n);
        p.offset += static_cast<INT_T>(n);
        return static_cast<INT_T>(n);
    }
    const INT_T r = httpc_recv_socket(s, buf, len, wait);
    PR_TRACE("Using actual read: %u %d", len, r);
    return r;
}

INT_T httpc_send_all(session_t* s, const VOID_T* buf, UINT_T len)
{
    if (len == 0) {
        return 0;
    }
    if (s->tls_hander != nullptr) {
        // A TLS write counts only when the whole buffer goes out in one call; anything else gives
        // -1.
        return ravu_tls_write(s->tls_hander, static_cast<const BYTE_T*>(buf), len) == static_cast<INT_T>(len)
                   ? 0
                   : -1;
    }
    const auto* p = static_cast<const BYTE_T*>(buf);
    UINT_T done = 0;
    while (done < len) {
        const INT_T r = unw_send(s->sockfd, p + done, len - done);
        // An interrupted send is repeated; a zero return counts as failure, so the loop cannot
        // spin on a connection that accepts nothing.
        if (r <= 0) {
            if (r < 0 && errno == EINTR) {
                continue;
            }
            PR_ERR("send fail %d err:%d", r, errno);
            return -1;
        }
        done += static_cast<UINT_T>(r);
    }
    return 0;
}

INT_T httpc_tls_send_cb(VOID_T* ctx, const BYTE_T* buf, size_t len)
{
    auto* s = static_cast<session_t*>(ctx);
    const INT_T r = unw_send(s->sockfd, buf, static_cast<UINT_T>(len));
    if (r < 0) {
        PR_ERR("tls http send fail.len:%zu err:%d", len, errno);
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    // The count, partial or not, goes back to the TLS layer unchanged.
    return r;
}

INT_T httpc_tls_recv_cb(VOID_T* ctx, BYTE_T* buf, size_t len)
{
    auto* s = static_cast<session_t*>(ctx);
    const INT_T wait = httpc_wait_ms(s);
    const int ready = wait > 0 ? cloud_wait_readable(s->sockfd, wait) : 0;
    if (ready < 0) {
        PR_ERR("select fail %d err:%d", ready, errno);
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    if (ready == 0) {
        PR_ERR("http socket recv select time out. err:%d", errno);
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    // Up to HTTPC_TLS_RECV_RETRIES non-blocking receives: out of memory sleeps 100 ms and
    // would-block or interruption 10 ms before the next try; any other error fails at once.
    for (int attempt = 0; attempt < HTTPC_TLS_RECV_RETRIES; ++attempt) {
        const ssize_t r = recv(s->sockfd, buf, len, MSG_DONTWAIT);
        // A return of 0, the peer's close, is passed on for the TLS layer to report as end of
        // connection.
        if (r >= 0) {
            return static_cast<INT_T>(r);
        }
        const int err = errno;
        if (err == ENOMEM) {
            PR_DEBUG("tls http recv no memory.len:%zu ret:%zd err:%d. try recv again %d", len, r, err,
                     attempt);
            SystemSleep(100);
        } else if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            PR_DEBUG("tls http recv again.len:%zu ret:%zd err:%d. try recv again %d", len, r, err, attempt);
            SystemSleep(10);
        } else {
            PR_ERR("tls http recv fail.len:%zu ret:%zd err:%d", len, r, err);
            return MBEDTLS_ERR_NET_RECV_FAILED;
        }
    }
    PR_ERR("tls http recv fail.len:%zu err:%d", len, errno);
    // Once all attempts are used the call gives -1 rather than an mbedtls code.
    return -1;
}
