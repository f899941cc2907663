// Relay sessions: one relayed path to a peer through the cloud's relay
// servers. A session opens one relay socket per server address of its relay
// token at once, keeps the first to complete the handshake, drops the others
// and then carries KCP datagrams through it. TCP and UDP sessions share one
// design. Loop thread only; the owner may destroy a session from inside its
// callbacks.
#pragma once

#include "base/util/ravu_list.h"
#include "p2p/relay/relay_sock.h"

#include <cstdint>
#include <uv.h>

struct ravu_p2p_tcp_session;
struct ravu_p2p_udp_session;

template <class Session> struct ravu_p2p_relay_session_cfg {
    uv_loop_t* loop;
    // 1 once a server is selected, -1 when the session fails.
    void (*on_status)(Session* session, int status);
    // One received KCP datagram, valid only during the call.
    void (*on_data)(Session* session, const uv_buf_t* buffer);
    uint32_t device_role; // nonzero: this end plays the device
    char own_id[128];
    char peer_id[128];
    char third_id[128]; // the engine's; not read here
    // {"urls":["tcp4:host:port","tcp6::port",...],"domain":..,"sessionId":..,
    //  "username":..,"credential":..}
    char token[2048];
};
using ravu_p2p_tcp_session_cfg = ravu_p2p_relay_session_cfg<ravu_p2p_tcp_session>;
using ravu_p2p_udp_session_cfg = ravu_p2p_relay_session_cfg<ravu_p2p_udp_session>;

// The caller initialises socks before the call and frees its records (free())
// afterwards.
struct ravu_p2p_relay_session_info {
    uint64_t connected_ms;
    char selected[128]; // "host:port" of the selected server
    LIST_HEAD socks;    // ravu_p2p_relay_hs_info records, linked by node
};

int ravu_p2p_tcp_session_create(const ravu_p2p_tcp_session_cfg* cfg, ravu_p2p_tcp_session** session);
int ravu_p2p_tcp_session_destroy(ravu_p2p_tcp_session* session);
int ravu_p2p_tcp_session_send(ravu_p2p_tcp_session* session, const uint8_t* data, uint32_t length);
int ravu_p2p_tcp_session_set_user_data(ravu_p2p_tcp_session* session, void* data);
void* ravu_p2p_tcp_session_get_user_data(const ravu_p2p_tcp_session* session);
void ravu_p2p_tcp_session_get_handshake_info(ravu_p2p_tcp_session* session,
                                             ravu_p2p_relay_session_info* info);

int ravu_p2p_udp_session_create(const ravu_p2p_udp_session_cfg* cfg, ravu_p2p_udp_session** session);
int ravu_p2p_udp_session_destroy(ravu_p2p_udp_session* session);
int ravu_p2p_udp_session_send(ravu_p2p_udp_session* session, const uint8_t* data, uint32_t length);
int ravu_p2p_udp_session_set_user_data(ravu_p2p_udp_session* session, void* data);
void* ravu_p2p_udp_session_get_user_data(const ravu_p2p_udp_session* session);
void ravu_p2p_udp_session_get_handshake_info(ravu_p2p_udp_session* session,
                                             ravu_p2p_relay_session_info* info);
