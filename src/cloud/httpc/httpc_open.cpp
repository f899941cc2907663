// Opening and closing sessions: URL, name resolution through the DNS cache,
// the TCP connect (bounded by the send time-out) and the TLS handshake.
#include "cloud/httpc/httpc_session.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/system.h"
#include "platform/mono_clock.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace
{

constexpr INT_T kDefaultSocketTries = 3;
constexpr UINT_T kHttpsPort = 443;

session_t* alloc_session()
{
    auto* s = static_cast<session_t*>(Malloc(sizeof(session_t)));
    if (s == nullptr) {
        PR_ERR("Could not allocate session object");
        return nullptr;
    }
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->sockfd = -1;
    s->pbuf.buf = static_cast<CHAR_T*>(Malloc(HTTPC_BUF_SIZE));
    if (s->pbuf.buf == nullptr) {
        PR_ERR("Could not allocate prefetch buffer");
        Free(s);
        return nullptr;
    }
    std::memset(s->pbuf.buf, 0, HTTPC_BUF_SIZE);
    s->pbuf.hdr_fields_start_offset = -1;
    return s;
}

void free_session(session_t* s)
{
    if (s->tls_hander != nullptr) {
        ravu_tls_disconnect(s->tls_hander);
        s->tls_hander = nullptr;
    }
    if (s->sockfd >= 0) {
        unw_close(s->sockfd);
    }
    Free(s->pbuf.buf);
    Free(s);
}

// A name goes through the DNS cache, anything else must be a dotted address.
bool resolve(const CHAR_T* host, UNW_IP_ADDR_T* addr)
{
    if (std::isalpha(static_cast<unsigned char>(host[0])) != 0) {
        if (unw_gethostbyname(host, addr) != 0) {
            PR_ERR("No entry for host %s found", log_esc(host).s);
            return false;
        }
        return true;
    }
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) != 1) {
        return false;
    }
    *addr = ntohl(a.s_addr);
    return true;
}

INT_T create_socket(INT_T tries)
{
    for (INT_T attempt = 1;; ++attempt) {
        const INT_T fd = unw_socket_create(PROTOCOL_TCP);
        if (fd >= 0 || attempt >= tries) {
            return fd;
        }
        SystemSleep(1000);
    }
}

// Resolves the host, makes the socket with its time-outs and connects it;
// 0, -2 or -7.
INT_T connect_tcp(session_t* s, const CHAR_T* host, UINT_T port, INT_T retry_cnt)
{
    UNW_IP_ADDR_T addr = 0;
    if (!resolve(host, &addr)) {
        unw_clear_dns_cache(host);
        PR_ERR("Socket creation for %s:%u failed", log_esc(host).s, port);
        return -WM_FAIL;
    }
    const INT_T fd = create_socket(retry_cnt > 0 ? retry_cnt : kDefaultSocketTries);
    if (fd < 0) {
        PR_ERR("Unable to create socket");
        unw_clear_dns_cache(host);
        PR_ERR("Socket creation for %s:%u failed", log_esc(host).s, port);
        return -WM_FAIL;
    }
    // The send time-out also bounds the blocking connect.
    unw_set_timeout(fd, HTTPC_SEND_TIMEOUT_MS, TRANS_SEND);
    // TLS reads wait on the socket's receive time-out.
    unw_set_timeout(fd, HTTPC_RECV_WAIT_MS, TRANS_RECV);
    // The header and the body go out in separate writes: without this the
    // body waits for the peer's delayed acknowledgement of the header.
    unw_disable_nagle(fd);
    PR_DEBUG("Connecting .. %s:%u", log_esc(host).s, port);
    if (unw_connect(fd, addr, static_cast<USHORT_T>(port)) != 0) {
        PR_ERR("tcp connect failed %s:%u errno=%d", log_esc(host).s, port, errno);
        unw_close(fd);
        unw_clear_dns_cache(host);
        return -WM_E_HTTPC_TCP_CONNECT_FAIL;
    }
    s->sockfd = fd;
    return WM_SUCCESS;
}

} // namespace

INT_T http_open_session(http_session_t* handle, const CHAR_T* url, INT_T flags, INT_T retry_cnt)
{
    if (handle == nullptr || url == nullptr) {
        PR_ERR("Cannot create session.");
        return -WM_E_INVAL;
    }
    *handle = nullptr;
    session_t* s = alloc_session();
    if (s == nullptr) {
        return -WM_FAIL;
    }
    if (std::strlen(url) >= HTTPC_BUF_SIZE) {
        PR_ERR("Host name corrupt");
        free_session(s);
        return -WM_FAIL;
    }
    parsed_url_t parsed{};
    INT_T ret = http_parse_URL(url, s->pbuf.buf, HTTPC_BUF_SIZE, &parsed);
    if (ret != WM_SUCCESS) {
        free_session(s);
        return -WM_FAIL;
    }
    UINT_T port = parsed.portno;
    if (std::strcmp(parsed.scheme, "https") == 0) {
        PR_TRACE("Force enable TLS flag");
        flags |= HTTPC_FLAG_TLS;
        // Only the default port changes; an explicit one (":80" too) stays.
        const CHAR_T* after_host = url + std::strlen(parsed.scheme) + 3 + std::strlen(parsed.hostname);
        if (*after_host != ':') {
            port = kHttpsPort;
        }
    }
    if (!httpc_host_valid(parsed.hostname)) {
        PR_ERR("Host name invalid");
        free_session(s);
        return -WM_FAIL;
    }
    std::strncpy(s->hostname, parsed.hostname, HTTPC_HOST_MAX);
    s->hostname[HTTPC_HOST_MAX] = '\0';

    const uint64_t t0 = plat_monotonic_ms();
    ret = connect_tcp(s, s->hostname, port, retry_cnt);
    if (ret != WM_SUCCESS) {
        free_session(s);
        return ret;
    }
    const uint64_t t1 = plat_monotonic_ms();
    if ((flags & HTTPC_FLAG_TLS) != 0) {
        ret = ravu_tls_connect(&s->tls_hander, s->hostname, static_cast<INT_T>(port), TRUE, s,
                               httpc_tls_send_cb, httpc_tls_recv_cb, s->sockfd, HTTPC_TLS_HANDSHAKE_S);
        if (ret != OPRT_OK) {
            PR_ERR("tls connect %s:%u failed %d", log_esc(s->hostname).s, port, ret);
            // An address that does not speak for the name (moved, or a lying
            // answer) is not kept: the next open looks the name up afresh.
            unw_clear_dns_cache(s->hostname);
            free_session(s);
            return ret;
        }
    }
    const uint64_t t2 = plat_monotonic_ms();
    PR_DEBUG("Connect: %s Port: %u cost %llu(tcp)%llu(tls)", log_esc(s->hostname).s, port,
             static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1));
    std::memset(s->pbuf.buf, 0, HTTPC_BUF_SIZE);
    s->state = SESSION_INIT_DONE;
    *handle = s;
    return WM_SUCCESS;
}

INT_T httpc_session_over_socket(http_session_t* handle, INT_T sockfd, const CHAR_T* host)
{
    if (handle == nullptr || sockfd < 0 || host == nullptr) {
        return -WM_E_INVAL;
    }
    *handle = nullptr;
    session_t* s = alloc_session();
    if (s == nullptr) {
        return -WM_FAIL;
    }
    std::strncpy(s->hostname, host, HTTPC_HOST_MAX);
    s->sockfd = sockfd;
    s->state = SESSION_INIT_DONE;
    *handle = s;
    return WM_SUCCESS;
}

VOID_T http_close_session(http_session_t* handle)
{
    if (handle == nullptr || *handle == nullptr) {
        return;
    }
    free_session(*handle);
    *handle = nullptr;
}

INT_T http_session_state(http_session_t handle)
{
    return handle != nullptr ? handle->state : -WM_E_INVAL;
}

INT_T http_session_chunk_state(http_session_t handle)
{
    return handle != nullptr ? handle->chunk.state : -WM_E_INVAL;
}
