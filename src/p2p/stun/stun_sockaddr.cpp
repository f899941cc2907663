/*
 * Converts between the library's address record and the platform sockaddr forms, parses IP
 * literals, and compares, prints and builds NAT64 addresses. Every function reads the record's
 * family field first. IPv4 and IPv6 are handled, and any other family counts as holding no
 * address, so has_addr and equal report 0 and get_port reports 65535. The helpers addr_bytes and
 * addr_size give the raw address bytes and their length, and the byte loops and comparisons below
 * rely on them.
 */
#include "p2p/stun/stun_sockaddr.h"

#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <uv.h>

namespace
{

// Points at the raw address inside the union. Any family other than IPv4 gets the IPv6 bytes, so
// callers bound the read with addr_size.
const uint8_t* addr_bytes(const ravu_p2p_sockaddr* a)
{
    if (a->family == AF_INET) {
        return reinterpret_cast<const uint8_t*>(&a->addr.ipv4.sin_addr);
    }
    return reinterpret_cast<const uint8_t*>(&a->addr.ipv6.sin6_addr);
}

size_t addr_size(uint16_t family)
{
    if (family == AF_INET) {
        return sizeof(in_addr);
    }
    // Returning 0 for unknown families makes the byte loop and memcmp below read nothing.
    return family == AF_INET6 ? sizeof(in6_addr) : 0;
}

} // namespace

void ravu_p2p_convert_sockaddr(ravu_p2p_sockaddr* out, const sockaddr* platform)
{
    if (out == nullptr || platform == nullptr) {
        return;
    }
    out->family = platform->sa_family;
    if (platform->sa_family == AF_INET) {
        // Copying the whole platform struct keeps the port, and for IPv6 the flow info and scope
        // id, along with the address.
        memcpy(&out->addr.ipv4, platform, sizeof(sockaddr_in));
    } else if (platform->sa_family == AF_INET6) {
        memcpy(&out->addr.ipv6, platform, sizeof(sockaddr_in6));
    } else {
        out->addr.sa.sa_family = platform->sa_family;
    }
}

void ravu_p2p_convert_sockaddr2(sockaddr* out, const ravu_p2p_sockaddr* address)
{
    if (out == nullptr || address == nullptr) {
        return;
    }
    if (address->family == AF_INET) {
        memcpy(out, &address->addr.ipv4, sizeof(sockaddr_in));
    } else if (address->family == AF_INET6) {
        memcpy(out, &address->addr.ipv6, sizeof(sockaddr_in6));
    }
    // Written after the copy so that the record's family overrides the one stored inside the
    // union. For other families this is the only field set.
    out->sa_family = address->family;
}

int ravu_p2p_convert_sockaddr3(ravu_p2p_sockaddr* out, const char* text, uint16_t port)
{
    if (out == nullptr || text == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    if (strchr(text, ':') != nullptr) {
        sockaddr_in6 sin6{};
        if (uv_ip6_addr(text, port, &sin6) != 0) {
            return RAVU_P2P_EINVAL;
        }
        out->family = AF_INET6;
        out->addr.ipv6 = sin6;
        return RAVU_P2P_SUCCESS;
    }
    if (strchr(text, '.') != nullptr) {
        sockaddr_in sin{};
        if (uv_ip4_addr(text, port, &sin) != 0) {
            return RAVU_P2P_EINVAL;
        }
        out->family = AF_INET;
        out->addr.ipv4 = sin;
        return RAVU_P2P_SUCCESS;
    }
    return RAVU_P2P_EINVAL;
}

int sockaddr_has_addr(const ravu_p2p_sockaddr* address)
{
    if (address == nullptr) {
        return 0;
    }
    const size_t n = addr_size(address->family);
    const uint8_t* bytes = addr_bytes(address);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return 1;
        }
    }
    return 0;
}

int sockaddr_get_addr_len(const ravu_p2p_sockaddr* address)
{
    if (address == nullptr) {
        return 0;
    }
    if (address->family == AF_INET) {
        return sizeof(sockaddr_in);
    }
    return address->family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : 0;
}

uint16_t sockaddr_get_port(const ravu_p2p_sockaddr* address)
{
    if (address == nullptr) {
        return 65535;
    }
    if (address->family == AF_INET) {
        return ntohs(address->addr.ipv4.sin_port);
    }
    return address->family == AF_INET6 ? ntohs(address->addr.ipv6.sin6_port) : 65535;
}

void sockaddr_set_port(ravu_p2p_sockaddr* address, uint16_t port)
{
    if (address == nullptr) {
        return;
    }
    if (address->family == AF_INET) {
        address->addr.ipv4.sin_port = htons(port);
    } else if (address->family == AF_INET6) {
        address->addr.ipv6.sin6_port = htons(port);
    }
}

int sockaddr_equal(const ravu_p2p_sockaddr* a, const ravu_p2p_sockaddr* b)
{
    if (a == nullptr || b == nullptr || a->family != b->family) {
        return 0;
    }
    const size_t n = addr_size(a->family);
    if (n == 0) {
        return 0;
    }
    // Ports are compared in host order after the address bytes, so ::1 port 3478 and ::1 port 3479
    // are unequal.
    return memcmp(addr_bytes(a), addr_bytes(b), n) == 0 && sockaddr_get_port(a) == sockaddr_get_port(b) ? 1
                                                                                                        : 0;
}

void sockaddr_cp(ravu_p2p_sockaddr* dst, const ravu_p2p_sockaddr* src)
{
    if (dst == nullptr || src == nullptr) {
        return;
    }
    // The copy goes through the platform form, so the union member's own sa_family decides how
    // many bytes are copied. The record's family is then taken from src.
    ravu_p2p_convert_sockaddr(dst, &src->addr.sa);
    dst->family = src->family;
}

void sockaddr_synthesize(ravu_p2p_sockaddr* out, const ravu_p2p_sockaddr* ipv4,
                         const ravu_p2p_sockaddr* prefix)
{
    if (out == nullptr || ipv4 == nullptr || prefix == nullptr || ipv4->family != AF_INET ||
        prefix->family != AF_INET6) {
        return;
    }
    ravu_p2p_sockaddr result = *prefix;
    memcpy(reinterpret_cast<uint8_t*>(&result.addr.ipv6.sin6_addr) + 12, &ipv4->addr.ipv4.sin_addr, 4);
    result.addr.ipv6.sin6_port = ipv4->addr.ipv4.sin_port;
    *out = result;
}

int sockaddr_is_synthesized(const ravu_p2p_sockaddr* ipv6, const ravu_p2p_sockaddr* ipv4)
{
    if (ipv6 == nullptr || ipv4 == nullptr || ipv6->family != AF_INET6 || ipv4->family != AF_INET) {
        return 0;
    }
    // Only the last 4 bytes are compared. The prefix and the ports are not checked.
    return memcmp(reinterpret_cast<const uint8_t*>(&ipv6->addr.ipv6.sin6_addr) + 12,
                  &ipv4->addr.ipv4.sin_addr, 4) == 0
               ? 1
               : 0;
}

const char* get_ip_from_sockaddr(const ravu_p2p_sockaddr* address)
{
    // The buffer is static, so each call overwrites the text returned by the previous one.
    static std::array<char, 100> text;
    if (address == nullptr) {
        return nullptr;
    }
    const int family = address->family == AF_INET ? AF_INET : AF_INET6;
    if (uv_inet_ntop(family, addr_bytes(address), text.data(), text.size()) != 0) {
        ravu_p2p_log_error("uv_inet_ntop failed\n");
        return nullptr;
    }
    return text.data();
}

char* ravu_p2p_sockaddr_print(const ravu_p2p_sockaddr* address, char* text, size_t size, int flags)
{
    if (text == nullptr || size == 0) {
        return text;
    }
    text[0] = '\0';
    if (address == nullptr) {
        return text;
    }
    const bool v4 = address->family == AF_INET;
    std::array<char, INET6_ADDRSTRLEN> ip{};
    if (uv_inet_ntop(v4 ? AF_INET : AF_INET6, addr_bytes(address), ip.data(), ip.size()) != 0) {
        return text;
    }
    std::array<char, 8> port{};
    if ((flags & RAVU_P2P_SOCKADDR_PRINT_PORT) != 0) {
        // ":65535" plus its terminator needs 7 bytes, which fits in the 8 of port.
        snprintf(port.data(), port.size(), ":%d", sockaddr_get_port(address));
    }
    const bool bracket = !v4 && (flags & RAVU_P2P_SOCKADDR_PRINT_BRACKET) != 0;
    // With both flags, ::1 port 3478 prints as "[::1]:3478". IPv4 never gets brackets, and
    // snprintf cuts the result to size.
    snprintf(text, size, "%s%s%s%s", bracket ? "[" : "", ip.data(), bracket ? "]" : "", port.data());
    return text;
}
