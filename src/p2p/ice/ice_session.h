// The ICE agent: connects the device to one peer over UDP, directly or through
// a TURN relay, with one component. It gathers host, server-reflexive and
// relayed candidates from an ICE-server list, pairs them with the peer's,
// runs connectivity checks with short-term credentials, nominates a pair as
// the controlling side, keeps it alive and hands every datagram that is not
// STUN to its owner. Everything runs on cfg.loop; every callback is called on
// that loop's thread. The session must not be destroyed from inside one of
// its callbacks: the owner tears it down from its own loop turn.
#pragma once

#include "p2p/stun/stun_sockaddr.h"

#include <cstdint>
#include <uv.h>

struct ravu_p2p_udp_batch_space;
struct ravu_p2p_udp_recv_space;

struct ravu_p2p_ice_session;

enum : int {
    RAVU_P2P_ICE_ROLE_CONTROLLED = 1,
    RAVU_P2P_ICE_ROLE_CONTROLLING = 2,
};

struct ravu_p2p_ice_session_cfg {
    // A new local candidate as one SDP attribute line, or "" once gathering is complete.
    void (*on_ice_candidate)(ravu_p2p_ice_session* session, int component, const char* text);
    // 1 connected, -1 failed (each once).
    void (*on_ice_status)(ravu_p2p_ice_session* session, int status);
    // A datagram that is not STUN, from the peer.
    void (*on_ice_data)(ravu_p2p_ice_session* session, const uv_buf_t* packet,
                        const ravu_p2p_sockaddr* source);
    // A NAT detector's result, or (10, -4) when the host has no IPv6.
    void (*on_ice_nat_detected)(ravu_p2p_ice_session* session, int ip_type, int nat_type);
    int role; // RAVU_P2P_ICE_ROLE_*
    uv_loop_t* loop;
    ravu_p2p_udp_recv_space* recv_space;  // its polled socket's receive batch; null: the socket's own
    ravu_p2p_udp_batch_space* send_space; // its sockets' held sends; null: each socket its own
    char ufrag[8];                        // local user fragment, at most 7 characters
    char pwd[32];                         // local password, at most 31 characters
    uint32_t nomination_wait_ms;
    char ice_servers[2048]; // JSON array of {"urls", "username", "credential"}
};

// Copied out by ravu_p2p_ice_session_get_handshake_info.
struct ravu_p2p_ice_handshake_info {
    uint64_t connected_time;    // ms
    uint64_t first_direct_time; // ms the first direct pair succeeded, 0 if none
    uint64_t first_relay_time;  // ms the first relayed pair succeeded, 0 if none
    uint32_t mode;              // 0 not yet known, 1 direct, 2 relayed
    char local_addr[64];
    char remote_addr[64];
    uint32_t reserved;
};
static_assert(sizeof(ravu_p2p_ice_handshake_info) == 160, "the record's size is part of the interface");

// 0 with the session, 1004 for missing arguments, 1001 when memory, the
// server list (not a JSON array) or the timer fails.
int ravu_p2p_ice_session_create(const ravu_p2p_ice_session_cfg* config, ravu_p2p_ice_session** session);
int ravu_p2p_ice_session_destroy(ravu_p2p_ice_session* session);
// The peer's user fragment and password (at most 63 characters each; longer
// ones are refused with 1004, since a cut one can never authenticate).
int ravu_p2p_ice_session_add_remote_userinfo(ravu_p2p_ice_session* session, const char* ufrag,
                                             const char* pwd);
// One "a=candidate:" line of the peer; a text without it marks the end of the
// peer's candidates. 0, -1 for a line that is refused, 1004 for null arguments.
int ravu_p2p_ice_session_add_remote_candidate(ravu_p2p_ice_session* session, const char* line);
// One datagram to the peer over the nominated pair: 1004 before CONNECTED.
// Polled mode (on): the nominated pair's socket stops waking the loop; the
// owner reads it with ravu_p2p_ice_session_poll at its own rhythm (a changed
// nomination moves the mode when it is set again). Off: read as datagrams come.
// True when a socket is now read by the owner.
bool ravu_p2p_ice_session_set_polled(ravu_p2p_ice_session* session, bool polled);
// Reads what has arrived on the polled socket, in batches: the count of datagrams.
int ravu_p2p_ice_session_poll(ravu_p2p_ice_session* session);
int ravu_p2p_ice_session_sendto(ravu_p2p_ice_session* session, const uint8_t* data, uint32_t length);
// From the hold to the release, the nominated pair's datagrams are held (in
// order, copied) and the release hands them to the kernel together, up to 32
// a system call: a frame's datagrams in one call. A datagram the kernel
// refuses is dropped, as a lone send would drop it. Without a connected pair
// the hold does nothing. The release gives the count the kernel took.
void ravu_p2p_ice_session_hold_sends(ravu_p2p_ice_session* session);
int ravu_p2p_ice_session_release_sends(ravu_p2p_ice_session* session);
int ravu_p2p_ice_session_set_user_data(ravu_p2p_ice_session* session, void* data);
void* ravu_p2p_ice_session_get_user_data(const ravu_p2p_ice_session* session);
void ravu_p2p_ice_session_get_handshake_info(const ravu_p2p_ice_session* session,
                                             ravu_p2p_ice_handshake_info* out);

// Holds the session's sends for the scope of the record (see hold/release).
class ravu_p2p_ice_send_batch
{
public:
    explicit ravu_p2p_ice_send_batch(ravu_p2p_ice_session* session) : session_(session)
    {
        ravu_p2p_ice_session_hold_sends(session_);
    }
    ~ravu_p2p_ice_send_batch() { ravu_p2p_ice_session_release_sends(session_); }
    ravu_p2p_ice_send_batch(const ravu_p2p_ice_send_batch&) = delete;
    ravu_p2p_ice_send_batch& operator=(const ravu_p2p_ice_send_batch&) = delete;

private:
    ravu_p2p_ice_session* session_;
};
