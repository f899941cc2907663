/*
 * Binds the shared relay session templates to the TCP relay socket. TcpTraits gathers the socket
 * types, name strings, flags and forwarding wrappers that relay_session_impl is instantiated with,
 * and the session record is that template's record for these traits. Create, destroy, send and
 * handshake-info calls go straight to the matching templates, while user data is read and written
 * on the record itself.
 */
#include "p2p/relay/relay_session_impl.h"

namespace
{

struct TcpTraits {
    using sock_t = ravu_p2p_tcp_sock;
    using sock_cfg_t = ravu_p2p_tcp_sock_cfg;
    using session_t = ravu_p2p_tcp_session;
    using cfg_t = ravu_p2p_tcp_session_cfg;
    static constexpr const char* kind = "tcp";
    static constexpr const char* kKindUpper = "TCP";
    static constexpr std::string_view kPrefix4 = "tcp4:";
    static constexpr std::string_view kPrefix6 = "tcp6:";
    static constexpr bool kNoteTls = true;
    static constexpr bool kNoteNoIpv6 = true;
    static int create(const sock_cfg_t* cfg, sock_t** sock) { return ravu_p2p_tcp_sock_create(cfg, sock); }
    static void destroy(sock_t* sock) { ravu_p2p_tcp_sock_destroy(sock); }
    static int send(sock_t* sock, const uint8_t* data, uint32_t length)
    {
        return ravu_p2p_tcp_sock_send(sock, data, length);
    }
    static void* get_user_data(const sock_t* sock) { return ravu_p2p_tcp_sock_get_user_data(sock); }
    static void set_user_data(sock_t* sock, void* data) { ravu_p2p_tcp_sock_set_user_data(sock, data); }
    static void get_info(sock_t* sock, ravu_p2p_relay_hs_info* info)
    {
        ravu_p2p_tcp_socket_get_handshake_info(sock, info);
    }
    // Yields 1 on the first call, then 2, 3 and so on. The counter is a single static shared by
    // all TCP sessions.
    static int next_number()
    {
        static int counter = 0; // loop thread only
        return ++counter;
    }
};

} // namespace

struct ravu_p2p_tcp_session : relay_session_impl::record<TcpTraits> {
};

namespace impl = relay_session_impl;

int ravu_p2p_tcp_session_create(const ravu_p2p_tcp_session_cfg* cfg, ravu_p2p_tcp_session** session)
{
    return impl::create<TcpTraits>(cfg, session);
}

int ravu_p2p_tcp_session_destroy(ravu_p2p_tcp_session* session)
{
    return impl::destroy<TcpTraits>(session);
}

int ravu_p2p_tcp_session_send(ravu_p2p_tcp_session* session, const uint8_t* data, uint32_t length)
{
    return impl::send<TcpTraits>(session, data, length);
}

// A null session is refused with EINVAL; any other session stores the pointer as given, null
// included.
int ravu_p2p_tcp_session_set_user_data(ravu_p2p_tcp_session* session, void* data)
{
    if (session == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    session->user_data = data;
    return RAVU_P2P_SUCCESS;
}

// Gives nullptr both for a null session and for a session that stored nullptr, so the two cases
// cannot be told apart here.
void* ravu_p2p_tcp_session_get_user_data(const ravu_p2p_tcp_session* session)
{
    return session != nullptr ? session->user_data : nullptr;
}

void ravu_p2p_tcp_session_get_handshake_info(ravu_p2p_tcp_session* session, ravu_p2p_relay_session_info* info)
{
    impl::get_handshake_info<TcpTraits>(session, info);
}
