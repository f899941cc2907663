// TCP connection to a host given by name or dotted address, for services that
// need one call: resolve, create the socket with retries, set the send
// time-out (which also bounds the connect) and connect.
#include "base/net/connect_domain.h"

#include "base/log/log.h"
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/sys_calls.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace
{
void net_print_failed(const CHAR_T* host, USHORT_T port)
{
    PR_ERR("Socket creation for %s:%d failed", log_esc(host).s, port);
    std::fflush(stdout);
}

bool resolve_host(const CHAR_T* host, UNW_IP_ADDR_T* addr)
{
    if (std::isalpha(static_cast<unsigned char>(host[0])) != 0) {
        return unw_gethostbyname(host, addr) == 0;
    }
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) != 1) {
        return false;
    }
    *addr = ntohl(a.s_addr);
    return true;
}

INT_T create_with_retries(UINT_T retry_cnt)
{
    for (UINT_T attempt = 0;; ++attempt) {
        const INT_T fd = unw_socket_create(PROTOCOL_TCP);
        if (fd >= 0 || attempt >= retry_cnt) {
            return fd;
        }
        SystemSleep(1000);
    }
}
} // namespace

OPERATE_RET unw_connect_to_domain(INT_T* fd, const CHAR_T* host, USHORT_T port, UINT_T retry_cnt,
                                  UINT_T timeout_ms)
{
    if (fd == nullptr) {
        return -1;
    }
    // -1, never 0: descriptor 0 is standard input, which a close-if-open
    // check of the caller would otherwise close.
    *fd = -1;
    if (host == nullptr) {
        return -1;
    }
    UNW_IP_ADDR_T addr = 0;
    if (!resolve_host(host, &addr)) {
        unw_clear_dns_cache(host);
        net_print_failed(host, port);
        return -1;
    }
    const INT_T sock = create_with_retries(retry_cnt);
    if (sock < 0) {
        PR_ERR("Unable to create socket");
        unw_clear_dns_cache(host);
        net_print_failed(host, port);
        return -1;
    }
    unw_set_timeout(sock, static_cast<INT_T>(timeout_ms), TRANS_SEND);
    PR_DEBUG("Connecting .. %s:%d", log_esc(host).s, port);
    std::fflush(stdout);
    if (unw_connect(sock, addr, port) != 0) {
        const int err = errno;
        PR_ERR("tcp connect failed %s:%d errno=%d", log_esc(host).s, port, err);
        std::fflush(stdout);
        unw_close(sock);
        unw_clear_dns_cache(host);
        return -1;
    }
    PR_DEBUG("Connected .. sockfd: %d", sock);
    std::fflush(stdout);
    *fd = sock;
    return 0;
}
