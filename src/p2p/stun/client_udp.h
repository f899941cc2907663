// The UDP handle of a STUN or TURN client socket, the first member of its
// record: opened on the loop, bound, receiving, and closed with the record.
#pragma once

#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/stun/stun_sockaddr.h"

#include <uv.h>

// Opens the record's handle on the loop; on failure logs, deletes the record
// (nothing else of it is open yet) and gives RAVU_P2P_ENOMEM.
template <class Sock> int ravu_p2p_client_udp_init(uv_loop_t* loop, Sock* sock)
{
    const int ret = uv_udp_init(loop, &sock->udp);
    if (ret != 0) {
        ravu_p2p_log_error("uv_udp_init failed, ret = %d\n", ret);
        ravu_p2p_delete(sock);
        return RAVU_P2P_ENOMEM;
    }
    return RAVU_P2P_SUCCESS;
}

// Binds the handle to `local`; 0, or RAVU_P2P_ENOMEM logged.
int ravu_p2p_client_udp_bind(uv_udp_t* udp, const ravu_p2p_sockaddr* local);

// Starts receiving; 0, or RAVU_P2P_ENOMEM logged (with libuv's text when
// with_text is set).
int ravu_p2p_client_udp_recv_start(uv_udp_t* udp, uv_alloc_cb on_alloc, uv_udp_recv_cb on_recv,
                                   bool with_text);

// Stops receiving and closes the handle; the record is deleted once the loop
// lets go of it.
template <class Sock> void ravu_p2p_client_udp_close(Sock* sock)
{
    uv_udp_recv_stop(&sock->udp);
    uv_close(reinterpret_cast<uv_handle_t*>(&sock->udp),
             [](uv_handle_t* handle) { ravu_p2p_delete(reinterpret_cast<Sock*>(handle)); });
}
