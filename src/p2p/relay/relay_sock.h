// Relay sockets: one connection to one relay server over TCP or UDP. Each
// connects, runs the relay handshake, then carries KCP datagrams (TCP: in
// data frames; UDP: bare) and keeps itself alive with heartbeats. Everything
// runs on the caller's libuv loop; the owner may destroy a socket from inside
// its own callbacks.
#pragma once

#include "base/util/ravu_list.h"

#include <cstdint>
#include <uv.h>

struct ravu_p2p_tcp_sock;
struct ravu_p2p_udp_sock;

// The configuration, copied by create.
template <class Sock> struct ravu_p2p_relay_sock_cfg {
    uv_loop_t* loop;
    // One received KCP datagram; the buffer is valid only during the call.
    void (*on_data)(Sock* sock, const uv_buf_t* buffer);
    // 1 once the handshake is complete, -1 once the socket has failed.
    void (*on_status)(Sock* sock, int status);
    uint32_t client_type; // 0 device end, 1 client end
    char own_id[128];
    char peer_id[128];
    char session_id[64];
    uint32_t ipv6; // 1: host is a name, resolved for IPv6 only
    char username[64];
    char credential[64];
    char host[128];
    int32_t port;
};
using ravu_p2p_tcp_sock_cfg = ravu_p2p_relay_sock_cfg<ravu_p2p_tcp_sock>;
using ravu_p2p_udp_sock_cfg = ravu_p2p_relay_sock_cfg<ravu_p2p_udp_sock>;

// Times of one socket's handshake, in library-clock milliseconds (0 until
// they happen). The links chain records in a session's list.
struct ravu_p2p_relay_hs_info {
    LIST_HEAD node;
    char server[128]; // "host:port"
    uint64_t connected_ms;
    uint64_t response_ms;
    uint64_t complete_ms;
};

int ravu_p2p_tcp_sock_create(const ravu_p2p_tcp_sock_cfg* cfg, ravu_p2p_tcp_sock** sock);
int ravu_p2p_tcp_sock_destroy(ravu_p2p_tcp_sock* sock);
// One KCP datagram of at most 2040 bytes in a data frame; the write result.
int ravu_p2p_tcp_sock_send(ravu_p2p_tcp_sock* sock, const uint8_t* data, uint32_t length);
int ravu_p2p_tcp_sock_set_user_data(ravu_p2p_tcp_sock* sock, void* data);
void* ravu_p2p_tcp_sock_get_user_data(const ravu_p2p_tcp_sock* sock);
void ravu_p2p_tcp_socket_get_handshake_info(ravu_p2p_tcp_sock* sock, ravu_p2p_relay_hs_info* info);
// Bytes handed to the stream and not yet written; -1 without connection.
int ravu_p2p_tcp_sock_wait_snd_bytes(ravu_p2p_tcp_sock* sock);

int ravu_p2p_udp_sock_create(const ravu_p2p_udp_sock_cfg* cfg, ravu_p2p_udp_sock** sock);
int ravu_p2p_udp_sock_destroy(ravu_p2p_udp_sock* sock);
// One bare datagram to the server; bytes sent or the loop's negative error.
int ravu_p2p_udp_sock_send(ravu_p2p_udp_sock* sock, const uint8_t* data, uint32_t length);
int ravu_p2p_udp_sock_set_user_data(ravu_p2p_udp_sock* sock, void* data);
void* ravu_p2p_udp_sock_get_user_data(const ravu_p2p_udp_sock* sock);
void ravu_p2p_udp_socket_get_handshake_info(ravu_p2p_udp_sock* sock, ravu_p2p_relay_hs_info* info);
