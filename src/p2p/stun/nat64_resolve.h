// The NAT64 path of the STUN and TURN client sockets: a server name resolved
// for IPv6 only, so a host on an IPv6-only network reaches an IPv4 server
// through the address its DNS64 (or hosts file) synthesizes. Loop thread only.
#pragma once

#include "p2p/stun/stun_sockaddr.h"

#include <cstdint>
#include <uv.h>

struct ravu_p2p_nat64_resolve;

// status 0 with the first IPv6 address and the port; non-zero (no server)
// when the name did not resolve to one.
typedef void (*ravu_p2p_nat64_resolved_fn)(void* owner, int status, const ravu_p2p_sockaddr* server);

// log_tag starts the log lines ("" or "stun sock "). 0 with *request set, 1001
// when the look-up cannot start.
int ravu_p2p_nat64_resolve_start(uv_loop_t* loop, const char* name, uint16_t port, const char* log_tag,
                                 ravu_p2p_nat64_resolved_fn done, void* owner,
                                 ravu_p2p_nat64_resolve** request);
// The owner goes: a look-up already running cannot be stopped, so it is only
// detached; its completion then releases itself and calls nothing.
void ravu_p2p_nat64_resolve_cancel(ravu_p2p_nat64_resolve* request);
