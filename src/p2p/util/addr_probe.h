// Address classification, the probe of which address families the host can
// use, and literal-address tests.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <uv.h>

enum : int32_t {
    RAVU_P2P_AI_LOOPBACK = 1,
    RAVU_P2P_AI_LINKLOCAL = 2,
    RAVU_P2P_AI_UNSPECIFIED = 3,
    RAVU_P2P_AI_NORMAL = 4, // any other, usable address
};

// Kind of an address: IPv4 by its own table; every other family as IPv6.
int32_t get_ai_type(const struct sockaddr* address);

// Sets each flag when some interface that is up holds a usable address of that
// family (loopback, link-local and unspecified addresses do not count). 0.
int ravu_p2p_check_system_ipv4_ipv6(int* has_ipv4, int* has_ipv6);

// The text need not be terminated; at most its first 63 characters are read.
int ravu_p2p_misc_is_ipv4(uv_buf_t text);
int ravu_p2p_misc_is_ipv6(uv_buf_t text);
int ravu_p2p_misc_is_ip(uv_buf_t text);

// Close callback for uv_close on handles allocated with the pool wrappers.
void ravu_p2p_misc_release_uv_handle(uv_handle_t* handle);
