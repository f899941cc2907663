// The TURN client socket: one UDP socket on the caller's loop that allocates a
// relayed address on one TURN server (UDP, long-term credential), keeps the
// allocation, its permissions and the NAT binding alive, carries the owner's
// datagrams in Send and Data indications, and deallocates on close. Channels
// are not used. Bound to IPv6 it resolves the server name for IPv6 only (the
// NAT64 path). Only datagrams from the server's address and port are read.
// Loop thread only.
#pragma once

#include "p2p/stun/stun_session.h"
#include "p2p/stun/stun_sockaddr.h"

#include <cstdint>
#include <uv.h>

struct ravu_p2p_udp_batch_space;

struct ravu_p2p_turn_sock;

constexpr int RAVU_P2P_TURN_MAX_PERMISSIONS = 32;

struct ravu_p2p_turn_sock_cfg {
    uv_loop_t* loop;
    ravu_p2p_udp_batch_space* send_space; // the loop's copy space of held sends; null: the socket's own
    uint32_t refresh_interval;            // ms between Refresh requests
    uint32_t permission_interval;         // ms between CreatePermission requests
    uint32_t keepalive_interval;          // ms between NAT keep-alive Send indications
    uint32_t reserved;                    // 1500; not read
    ravu_p2p_sockaddr local;              // its family selects IPv4 or IPv6
    void (*on_rx_data)(ravu_p2p_turn_sock* sock, const uv_buf_t* data, const ravu_p2p_sockaddr* peer);
    // 0 once the relayed address is known, 1001 on failure (once). The socket
    // may be destroyed from inside.
    void (*on_status)(ravu_p2p_turn_sock* sock, int status);
    char username[64];
    char password[64];
    char server[64]; // an IP literal on an IPv4 socket; a name or literal on IPv6
    uint32_t port;
    // Empty at start; filled whole from the server's 401 or 438 answers.
    char realm[RAVU_P2P_STUN_MAX_REALM_NONCE + 1];
    char nonce[RAVU_P2P_STUN_MAX_REALM_NONCE + 1];
};

int ravu_p2p_turn_sock_cfg_default(ravu_p2p_turn_sock_cfg* cfg);
// 0 with the socket (allocation runs in the background), 1004 without a
// configuration or out pointer, 1001 for any set-up failure.
int ravu_p2p_turn_sock_create(const ravu_p2p_turn_sock_cfg* cfg, ravu_p2p_turn_sock** sock);
// Adds the peers not yet listed and sends a CreatePermission for the whole
// list. 1001 without socket or peers; 1010 when the list would pass 32 (the
// peers added before stay, nothing is sent).
int ravu_p2p_turn_sock_create_permission(ravu_p2p_turn_sock* sock, int count, const ravu_p2p_sockaddr* peers);
// One Send indication; 1004 for missing or empty arguments or more than 65535
// bytes, else 0 (a datagram that cannot be sent is dropped).
int ravu_p2p_turn_sock_sendto(ravu_p2p_turn_sock* sock, const uv_buf_t* buffer,
                              const ravu_p2p_sockaddr* peer);
// Holds what the socket sends until the release, which hands it to the kernel
// together, in order: the count the kernel took.
void ravu_p2p_turn_sock_hold_sends(ravu_p2p_turn_sock* sock);
int ravu_p2p_turn_sock_release_sends(ravu_p2p_turn_sock* sock);
// 1004 without socket or out pointer, 1001 until allocated.
int ravu_p2p_turn_sock_get_relay_addr(ravu_p2p_turn_sock* sock, ravu_p2p_sockaddr* address);
// Sends the deallocation (Refresh with LIFETIME 0) once.
void ravu_p2p_turn_sock_close(ravu_p2p_turn_sock* sock);
void ravu_p2p_turn_sock_destroy(ravu_p2p_turn_sock* sock);
int ravu_p2p_turn_sock_set_user_data(ravu_p2p_turn_sock* sock, void* data);
void* ravu_p2p_turn_sock_get_user_data(const ravu_p2p_turn_sock* sock);
