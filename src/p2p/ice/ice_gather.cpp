// Gathering: one STUN socket per "stun:" entry (host candidates from its
// addresses, then the server-reflexive one), one TURN socket per "turn:"
// entry (the relayed candidate), the NAT detectors of two "nat:" entries; and
// the sockets' traffic into the agent.
#include "p2p/ice/ice_internal.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"

#include <cstdio>

namespace ice
{
namespace
{

// At most this many alias addresses per STUN socket become host candidates.
constexpr int kMaxAliases = 4;

ravu_p2p_sockaddr bind_address(const Server& server)
{
    // Wildcard address of the family ipv6_bind picks, with port 0 for any free port.
    ravu_p2p_sockaddr local{};
    ravu_p2p_convert_sockaddr3(&local, server.ipv6_bind ? "::" : "0.0.0.0", 0);
    return local;
}

// A failed, zero-address candidate that only marks the server as finished for
// announce_end_of_gathering. pairable and announce_candidate skip it because it is not usable.
void placeholder(ravu_p2p_ice_session* s, Server* server, int type)
{
    const ravu_p2p_sockaddr none{};
    server->result = add_local_candidate(s, type, kFailedPlaceholder, server, none, none);
}

void found(ravu_p2p_ice_session* s, Server* server, int type, const ravu_p2p_sockaddr& address,
           const ravu_p2p_sockaddr& base)
{
    // A usable result is paired at once with every remote candidate known so far, then announced.
    Candidate* c = add_local_candidate(s, type, kUsable, server, address, base);
    server->result = c;
    pair_local(s, c);
    announce_candidate(s, *c);
}

void on_stun_rx(ravu_p2p_stun_sock* sock, const uv_buf_t* packet, const ravu_p2p_sockaddr* source)
{
    on_rx(static_cast<Server*>(ravu_p2p_stun_sock_get_user_data(sock)), packet, source);
}

void on_turn_rx(ravu_p2p_turn_sock* sock, const uv_buf_t* packet, const ravu_p2p_sockaddr* source)
{
    on_rx(static_cast<Server*>(ravu_p2p_turn_sock_get_user_data(sock)), packet, source);
}

void on_stun_status(ravu_p2p_stun_sock* sock, int status)
{
    auto* server = static_cast<Server*>(ravu_p2p_stun_sock_get_user_data(sock));
    ravu_p2p_ice_session* s = server->session;
    ravu_p2p_log_debug("ice %d on stun sock status: %d\n", static_cast<int>(s->index), status);
    // Only the first status report makes the server's candidate; later reports are ignored.
    if (server->result != nullptr) {
        return; // the first answer made the candidate
    }
    ravu_p2p_sockaddr mapped{};
    ravu_p2p_sockaddr base{};
    // Success needs status 0, a readable mapped address and a non-empty one. Anything else leaves
    // a placeholder.
    if (status == 0 && ravu_p2p_stun_sock_get_srflx_address(sock, &mapped, &base) == 0 &&
        sockaddr_has_addr(&mapped) != 0) {
        found(s, server, kSrflx, mapped, base);
    } else {
        placeholder(s, server, kSrflx);
    }
    restart_timer(s);
}

void on_turn_status(ravu_p2p_turn_sock* sock, int status)
{
    auto* server = static_cast<Server*>(ravu_p2p_turn_sock_get_user_data(sock));
    ravu_p2p_ice_session* s = server->session;
    ravu_p2p_log_debug("ice %d on turn sock status: %d\n", static_cast<int>(s->index), status);
    if (server->result != nullptr) {
        return;
    }
    ravu_p2p_sockaddr relayed{};
    if (status == 0 && ravu_p2p_turn_sock_get_relay_addr(sock, &relayed) == 0) {
        // The relayed address serves as both address and base.
        found(s, server, kRelay, relayed, relayed);
    } else {
        placeholder(s, server, kRelay);
    }
    restart_timer(s);
}

void open_stun(ravu_p2p_ice_session* s, Server* server)
{
    ravu_p2p_stun_sock_cfg cfg;
    ravu_p2p_stun_sock_cfg_default(&cfg);
    cfg.loop = s->cfg.loop;
    cfg.send_space = s->cfg.send_space;
    cfg.recv_space = s->cfg.recv_space;
    snprintf(cfg.server, sizeof(cfg.server), "%s", server->host.c_str());
    cfg.port = server->port;
    cfg.local = bind_address(*server);
    cfg.on_rx_data = on_stun_rx;
    cfg.on_status = on_stun_status;
    // A socket that cannot be created still gets a placeholder, so gathering can end.
    if (ravu_p2p_stun_sock_create(&cfg, &server->stun) != RAVU_P2P_SUCCESS) {
        server->stun = nullptr;
        placeholder(s, server, kSrflx);
        return;
    }
    ravu_p2p_stun_sock_set_user_data(server->stun, server);
    std::array<ravu_p2p_sockaddr, kMaxAliases> aliases{};
    int count = kMaxAliases;
    // count goes in as the array size and comes back as the number of entries filled. A failed
    // query gives no host candidates.
    if (ravu_p2p_stun_sock_get_alias_address(server->stun, aliases.data(), &count) != RAVU_P2P_SUCCESS) {
        count = 0;
    }
    // Host candidates come from the socket's own addresses right away, before the server-reflexive
    // answer arrives.
    for (int i = 0; i < count; ++i) {
        Candidate* c = add_local_candidate(s, kHost, kUsable, server, aliases[i], aliases[i]);
        pair_local(s, c);
        announce_candidate(s, *c);
    }
}

void open_turn(ravu_p2p_ice_session* s, Server* server)
{
    ravu_p2p_turn_sock_cfg cfg;
    ravu_p2p_turn_sock_cfg_default(&cfg);
    cfg.loop = s->cfg.loop;
    cfg.send_space = s->cfg.send_space;
    cfg.local = bind_address(*server);
    snprintf(cfg.server, sizeof(cfg.server), "%s", server->host.c_str());
    snprintf(cfg.username, sizeof(cfg.username), "%s", server->username.c_str());
    snprintf(cfg.password, sizeof(cfg.password), "%s", server->credential.c_str());
    cfg.port = server->port;
    cfg.on_rx_data = on_turn_rx;
    cfg.on_status = on_turn_status;
    // As for STUN, a creation failure leaves a relay placeholder.
    if (ravu_p2p_turn_sock_create(&cfg, &server->turn) != RAVU_P2P_SUCCESS) {
        server->turn = nullptr;
        placeholder(s, server, kRelay);
        return;
    }
    ravu_p2p_turn_sock_set_user_data(server->turn, server);
}

void on_nat_detected(ravu_p2p_nat_detector* detector, int ip_type, int nat_type)
{
    auto* s = static_cast<ravu_p2p_ice_session*>(ravu_p2p_nat_detector_get_user_data(detector));
    ravu_p2p_log_debug("on nat type detector: ip_type %d, nat_type %d\n", ip_type, nat_type);
    if (s->cfg.on_ice_nat_detected != nullptr) {
        s->cfg.on_ice_nat_detected(s, ip_type, nat_type);
    }
}

// Reads nat[0] and nat[1], which gather guarantees by calling it only when exactly two nat entries
// exist. Returns null if the detector cannot be made.
ravu_p2p_nat_detector* start_nat_detector(ravu_p2p_ice_session* s, const char* local)
{
    ravu_p2p_nat_detector_cfg cfg{};
    cfg.loop = s->cfg.loop;
    const NatServer& one = s->servers.nat[0];
    const NatServer& two = s->servers.nat[1];
    snprintf(cfg.server1, sizeof(cfg.server1), "%s", one.host.c_str());
    snprintf(cfg.server2, sizeof(cfg.server2), "%s", two.host.c_str());
    cfg.port1 = one.port;
    cfg.port2 = two.port;
    ravu_p2p_convert_sockaddr3(&cfg.local, local, 0);
    cfg.on_nat_detected = on_nat_detected;
    ravu_p2p_nat_detector* detector = nullptr;
    if (ravu_p2p_nat_detector_create(&cfg, &detector) != RAVU_P2P_SUCCESS) {
        return nullptr;
    }
    ravu_p2p_nat_detector_set_user_data(detector, s);
    return detector;
}

} // namespace

int gather(ravu_p2p_ice_session* s)
{
    if (s->servers.nat.size() == 2) {
        s->nat4 = start_nat_detector(s, "0.0.0.0");
        // Without IPv6, no second detector runs, and the callback gets AF_INET6 with -4 at once.
        if (s->has_ipv6 != 0) {
            s->nat6 = start_nat_detector(s, "::");
        } else if (s->cfg.on_ice_nat_detected != nullptr) {
            s->cfg.on_ice_nat_detected(s, AF_INET6, -4);
        }
    }
    for (auto& server : s->servers.servers) {
        // Each server gets its session before its socket opens, because the status and receive
        // callbacks read server->session.
        server->session = s;
        if (server->kind == kStunServer) {
            open_stun(s, server.get());
        } else {
            open_turn(s, server.get());
        }
    }
    return kDone;
}

void announce_end_of_gathering(ravu_p2p_ice_session* s)
{
    // Waits until every server has a candidate or placeholder, or was closed, then fires once with
    // an empty line. That is the form add_remote_candidate takes as the end of candidates. With no
    // servers, it fires at the first call.
    if (s->end_announced) {
        return;
    }
    for (const auto& server : s->servers.servers) {
        if (server->result == nullptr && !server->closed) {
            return;
        }
    }
    s->end_announced = true;
    s->local_gathering_done = true;
    if (s->cfg.on_ice_candidate != nullptr) {
        s->cfg.on_ice_candidate(s, 0, "");
    }
}

void close_unselected_turn(ravu_p2p_ice_session* s)
{
    // Keeps only the TURN socket of the nominated pair's local server; with no nomination, every
    // TURN socket closes. closed prevents a second close and lets announce_end_of_gathering count
    // the server.
    const Server* keep = s->nominated != nullptr ? s->nominated->local->server : nullptr;
    for (auto& server : s->servers.servers) {
        if (server->kind == kTurnServer && server->turn != nullptr && server.get() != keep &&
            !server->closed) {
            ravu_p2p_turn_sock_close(server->turn);
            server->closed = true;
        }
    }
}

void destroy_servers(ravu_p2p_ice_session* s)
{
    // Pending sends are released and polled cleared before the sockets go; the Server objects are
    // then destroyed with the list.
    ravu_p2p_ice_session_release_sends(s);
    s->polled = nullptr;
    for (auto& server : s->servers.servers) {
        ravu_p2p_stun_sock_destroy(server->stun);
        server->stun = nullptr;
        ravu_p2p_turn_sock_destroy(server->turn);
        server->turn = nullptr;
    }
    s->servers.servers.clear();
}

int send_through(Server* server, const uv_buf_t* packet, const ravu_p2p_sockaddr* destination)
{
    // Sends through the socket matching the server's kind, and returns EINVALIDOP once that socket
    // is gone.
    if (server->kind == kStunServer && server->stun != nullptr) {
        return ravu_p2p_stun_sock_sendto(server->stun, packet, destination);
    }
    if (server->kind == kTurnServer && server->turn != nullptr) {
        return ravu_p2p_turn_sock_sendto(server->turn, packet, destination);
    }
    return RAVU_P2P_EINVALIDOP;
}

void on_rx(Server* server, const uv_buf_t* packet, const ravu_p2p_sockaddr* source)
{
    ravu_p2p_ice_session* s = server->session;
    // Without a STUN session, every packet is dropped.
    if (s->stun_session == nullptr) {
        if (server->kind == kTurnServer) {
            ravu_p2p_log_debug("recv from stun sock while stun_sess == NULL\n");
        }
        return;
    }
    // Anything that parses as a STUN datagram, with the fingerprint unchecked, goes to the STUN
    // session with the server as token, which on_rx_request then receives. None of it reaches
    // on_ice_data.
    if (ravu_p2p_stun_msg_check(packet, RAVU_P2P_STUN_IS_DATAGRAM | RAVU_P2P_STUN_NO_FINGERPRINT_CHECK) ==
        RAVU_P2P_SUCCESS) {
        size_t parsed = 0;
        ravu_p2p_stun_session_on_rx_pkt(s->stun_session, server, packet, &parsed, source);
        return;
    }
    const Check* n = s->nominated;
    // Other data is delivered when connected and coming from the nominated remote on the receiving
    // socket, or from any valid-list remote address on any socket. The rest is dropped.
    bool from_peer = s->state == kConnected && n != nullptr && n->local->server == server &&
                     sockaddr_equal(&n->remote->address, source) != 0;
    for (size_t i = 0; !from_peer && i < s->valid.size(); ++i) {
        from_peer = sockaddr_equal(&s->valid[i]->remote->address, source) != 0;
    }
    if (from_peer && s->cfg.on_ice_data != nullptr) {
        s->cfg.on_ice_data(s, packet, source);
    }
}

} // namespace ice
