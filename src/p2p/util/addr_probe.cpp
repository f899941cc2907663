/*
 * Classifies socket addresses as loopback, link-local, unspecified or normal by matching them
 * against small masked tables, and uses that to decide from libuv's interface list whether the
 * host has usable IPv4 and IPv6 addresses. The literal-address tests copy the text into a
 * terminated buffer and run it through uv_inet_pton.
 */
#include "p2p/util/addr_probe.h"

#include "p2p/p2p_log.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

namespace
{

struct SpecialIpv4Row {
    uint32_t net;
    uint32_t mask;
    int32_t kind;
};

struct SpecialIpv6Row {
    std::array<uint8_t, 16> addr;
    std::array<uint8_t, 16> mask;
    int32_t kind;
};

constexpr SpecialIpv4Row spec_ipv4[] = {
    {0x7F000000u, 0xFF000000u, RAVU_P2P_AI_LOOPBACK},
    {0x00000000u, 0xFF000000u, RAVU_P2P_AI_UNSPECIFIED},
    {0xA9FE0000u, 0xFFFF0000u, RAVU_P2P_AI_LINKLOCAL},
};

constexpr uint8_t kFF = 0xFF;
// Bytes left out of a row's initializer are zero, so the link-local row is fe80::/10. For fe90::,
// 0xFE & 0xFF = 0xFE and 0x90 & 0xC0 = 0x80, a match. Only ::1 and :: themselves match the
// full-mask rows.
constexpr SpecialIpv6Row spec_ipv6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     {kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF},
     RAVU_P2P_AI_LOOPBACK},
    {{0xFE, 0x80}, {0xFF, 0xC0}, RAVU_P2P_AI_LINKLOCAL},
    {{},
     {kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF, kFF},
     RAVU_P2P_AI_UNSPECIFIED},
};

int32_t ipv4_kind(const sockaddr_in* sin)
{
    // Nets and masks are in host order, so the network-order address is converted first.
    const uint32_t host = ntohl(sin->sin_addr.s_addr);
    for (const SpecialIpv4Row& row : spec_ipv4) {
        if ((host & row.mask) == row.net) {
            return row.kind;
        }
    }
    return RAVU_P2P_AI_NORMAL;
}

int32_t ipv6_kind(const sockaddr_in6* sin6)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
    for (const SpecialIpv6Row& row : spec_ipv6) {
        bool match = true;
        for (size_t i = 0; i < row.addr.size() && match; ++i) {
            match = (bytes[i] & row.mask[i]) == row.addr[i];
        }
        if (match) {
            return row.kind;
        }
    }
    return RAVU_P2P_AI_NORMAL;
}

int parses_as(int family, uv_buf_t text)
{
    // The copy is zero-filled and snprintf always terminates it, so uv_inet_pton gets a string
    // even from an unterminated buffer. A null base is parsed as empty and fails. Text past 63
    // characters is cut, and an embedded NUL ends it early.
    std::array<char, 64> copy{};
    const int len = text.len > 63 ? 63 : static_cast<int>(text.len);
    snprintf(copy.data(), copy.size(), "%.*s", len, text.base != nullptr ? text.base : "");
    // Sized for an IPv6 address, so an IPv4 result fits as well.
    std::array<unsigned char, sizeof(in6_addr)> out{};
    return uv_inet_pton(family, copy.data(), out.data()) == 0 ? 1 : 0;
}

} // namespace

int32_t get_ai_type(const struct sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        return ipv4_kind(reinterpret_cast<const sockaddr_in*>(address));
    }
    return ipv6_kind(reinterpret_cast<const sockaddr_in6*>(address));
}

int ravu_p2p_check_system_ipv4_ipv6(int* has_ipv4, int* has_ipv6)
{
    if (has_ipv4 == nullptr || has_ipv6 == nullptr) {
        return -1;
    }
    ravu_p2p_log_debug("try check system support of ipv4/ipv6\n");
    *has_ipv4 = 0;
    *has_ipv6 = 0;
    uv_interface_address_t* list = nullptr;
    int count = 0;
    // When libuv cannot list the interfaces, both flags stay 0 and the function still returns 0.
    if (uv_interface_addresses(&list, &count) == 0) {
        for (int i = 0; i < count; ++i) {
            const auto* sa = reinterpret_cast<const sockaddr*>(&list[i].address);
            if (get_ai_type(sa) != RAVU_P2P_AI_NORMAL) {
                continue;
            }
            if (sa->sa_family == AF_INET) {
                *has_ipv4 = 1;
            } else if (sa->sa_family == AF_INET6) {
                *has_ipv6 = 1;
            }
        }
        uv_free_interface_addresses(list, count);
    }
    ravu_p2p_log_info("system has ipv4(%s), has ipv6(%s)\n", *has_ipv4 != 0 ? "yes" : "no",
                      *has_ipv6 != 0 ? "yes" : "no");
    return 0;
}

int ravu_p2p_misc_is_ipv4(uv_buf_t text)
{
    return parses_as(AF_INET, text);
}

int ravu_p2p_misc_is_ipv6(uv_buf_t text)
{
    return parses_as(AF_INET6, text);
}

int ravu_p2p_misc_is_ip(uv_buf_t text)
{
    return ravu_p2p_misc_is_ipv4(text) != 0 || ravu_p2p_misc_is_ipv6(text) != 0 ? 1 : 0;
}

void ravu_p2p_misc_release_uv_handle(uv_handle_t* handle)
{
    free(handle);
}
