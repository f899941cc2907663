// Bind and receive start of a client socket's UDP handle, with their error lines.
#include "p2p/stun/client_udp.h"

// The project address is first converted into a zeroed sockaddr_storage, which is large enough for
// either family, because uv_udp_bind takes a plain sockaddr. Flags 0 asks for no extra socket
// options. Every libuv failure is logged with its text and reported as RAVU_P2P_ENOMEM.
int ravu_p2p_client_udp_bind(uv_udp_t* udp, const ravu_p2p_sockaddr* local)
{
    sockaddr_storage addr{};
    ravu_p2p_convert_sockaddr2(reinterpret_cast<sockaddr*>(&addr), local);
    const int ret = uv_udp_bind(udp, reinterpret_cast<const sockaddr*>(&addr), 0);
    if (ret != 0) {
        ravu_p2p_log_error("uv_udp_bind failed, ret = %d, %s\n", ret, uv_strerror(ret));
        return RAVU_P2P_ENOMEM;
    }
    return RAVU_P2P_SUCCESS;
}

// with_text only changes the log line; the result is the same either way.
int ravu_p2p_client_udp_recv_start(uv_udp_t* udp, uv_alloc_cb on_alloc, uv_udp_recv_cb on_recv,
                                   bool with_text)
{
    const int ret = uv_udp_recv_start(udp, on_alloc, on_recv);
    if (ret == 0) {
        return RAVU_P2P_SUCCESS;
    }
    if (with_text) {
        ravu_p2p_log_error("uv_udp_recv_start failed, ret = %d, %s\n", ret, uv_strerror(ret));
    } else {
        ravu_p2p_log_error("uv_udp_recv_start failed, ret = %d\n", ret);
    }
    return RAVU_P2P_ENOMEM;
}
