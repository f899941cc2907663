// A STUN client transaction: sends one request, retransmits it on the RFC
// 5389 schedule, and completes once with a response or a time-out.
#pragma once

#include "p2p/stun/stun_msg.h"

#include <cstdint>
#include <uv.h>

struct ravu_p2p_stun_client_tsx;

struct ravu_p2p_stun_tsx_cb {
    // Called once: status 0 for a success response, the ERROR-CODE of an
    // error response, or 10004 (no response, response and source null). The
    // transaction may be destroyed from inside.
    void (*on_complete)(ravu_p2p_stun_client_tsx* tsx, int status, const ravu_p2p_stun_msg* response,
                        const ravu_p2p_sockaddr* source);
    // Sends the packet once.
    int (*on_send_msg)(ravu_p2p_stun_client_tsx* tsx, const uv_buf_t* packet);
};

// Initial RTO in ms (the session passes at least 20).
int ravu_p2p_stun_client_tsx_create(uint16_t rto, uv_loop_t* loop, const ravu_p2p_stun_tsx_cb* cb,
                                    ravu_p2p_stun_client_tsx** tsx);
// Starts the transaction with packet (kept by reference: it must live as long
// as the transaction). 1000 when a packet is already set.
int ravu_p2p_stun_client_tsx_send_msg(ravu_p2p_stun_client_tsx* tsx, int retransmit, const uv_buf_t* packet);
// 10003 when msg is not a response; ERROR-CODE below 201 is ignored.
int ravu_p2p_stun_client_tsx_on_rx_msg(ravu_p2p_stun_client_tsx* tsx, const ravu_p2p_stun_msg* msg,
                                       const ravu_p2p_sockaddr* source);
void ravu_p2p_stun_client_tsx_set_data(ravu_p2p_stun_client_tsx* tsx, void* data);
void* ravu_p2p_stun_client_tsx_get_data(const ravu_p2p_stun_client_tsx* tsx);
// Stops the timer; the record is released once the loop has closed it.
void ravu_p2p_stun_client_tsx_destroy(ravu_p2p_stun_client_tsx* tsx);
