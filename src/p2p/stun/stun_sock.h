// The STUN client socket: one UDP socket on the caller's loop that learns its
// mapped (server-reflexive) address from one STUN server with one Binding
// request, and hands every other datagram to its owner. Bound to IPv6 it
// resolves the server name for IPv6 only and reaches IPv4 destinations as
// NAT64 addresses synthesized with the server's prefix. Loop thread only.
#pragma once

#include "p2p/stun/stun_sockaddr.h"

#include <cstdint>
#include <uv.h>

struct ravu_p2p_udp_batch_space;
struct ravu_p2p_udp_recv_space;

struct ravu_p2p_stun_sock;

struct ravu_p2p_stun_sock_cfg {
    uv_loop_t* loop;
    ravu_p2p_udp_recv_space* recv_space;  // the loop's receive batch of polled mode; null: the socket's own
    ravu_p2p_udp_batch_space* send_space; // the loop's copy space of held sends; null: the socket's own
    char username[65];                    // non-empty: the Binding request is signed with password
    char password[65];
    char server[65]; // an IP literal on an IPv4 socket; a name or literal on IPv6
    uint16_t port;
    ravu_p2p_sockaddr local; // its family selects IPv4 or IPv6
    // Every datagram that is not the answer to the socket's Binding request.
    void (*on_rx_data)(ravu_p2p_stun_sock* sock, const uv_buf_t* packet, const ravu_p2p_sockaddr* source);
    // 0 discovery done, -1 name resolution failed, 10004 no answer, else the
    // server's ERROR-CODE. The socket may be destroyed from inside.
    void (*on_status)(ravu_p2p_stun_sock* sock, int status);
};

int ravu_p2p_stun_sock_cfg_default(ravu_p2p_stun_sock_cfg* cfg);
int ravu_p2p_stun_sock_create(const ravu_p2p_stun_sock_cfg* cfg, ravu_p2p_stun_sock** sock);
// One datagram (a send the platform refuses is dropped). Between hold and
// release it is copied and held; the release hands the held ones to the
// kernel together, in order.
int ravu_p2p_stun_sock_sendto(ravu_p2p_stun_sock* sock, const uv_buf_t* buffer,
                              const ravu_p2p_sockaddr* destination);
int ravu_p2p_stun_sock_get_srflx_address(ravu_p2p_stun_sock* sock, ravu_p2p_sockaddr* mapped,
                                         ravu_p2p_sockaddr* base);
// count: capacity on entry, addresses filled on return.
int ravu_p2p_stun_sock_get_alias_address(ravu_p2p_stun_sock* sock, ravu_p2p_sockaddr* addresses, int* count);
int ravu_p2p_stun_sock_set_user_data(ravu_p2p_stun_sock* sock, void* data);
void* ravu_p2p_stun_sock_get_user_data(const ravu_p2p_stun_sock* sock);
void ravu_p2p_stun_sock_destroy(ravu_p2p_stun_sock* sock);
// Polled mode (on): the loop no longer wakes for the socket's datagrams; the
// owner reads what has arrived with ravu_p2p_stun_sock_poll at its own rhythm.
// Off: every datagram is read as it comes again. 0 or an error.
int ravu_p2p_stun_sock_set_polled(ravu_p2p_stun_sock* sock, bool polled);
// In polled mode, hands every datagram waiting on the socket to the usual
// receive path, a batch per system call; their count (0 otherwise). The socket
// may be destroyed inside: the destroy then completes before the call returns.
int ravu_p2p_stun_sock_poll(ravu_p2p_stun_sock* sock);
// Holds the socket's datagrams until the release (see ravu_p2p_stun_sock_sendto).
void ravu_p2p_stun_sock_hold_sends(ravu_p2p_stun_sock* sock);
// Sends what is held, a batch per system call, and stops holding: the count
// the kernel took (the others are dropped, as a lone send would drop them).
int ravu_p2p_stun_sock_release_sends(ravu_p2p_stun_sock* sock);
