// The agent's public operations: create, destroy, the peer's user
// information and candidates, sending over the nominated pair.
#include "p2p/ice/ice_internal.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/util/addr_probe.h"
#include "p2p/util/rand_text.h"

#include <atomic>
#include <cstring>

namespace
{

// Starts at 1 and is atomic, so sessions created on different threads still get distinct indexes
// for their log lines.
std::atomic<uint32_t> g_next_index{1};

// Each pending request is cancelled before clear() frees the Check records it belongs to.
void destroy_checks(ice::CheckList* list)
{
    for (auto& c : *list) {
        ice::check_cancel(c.get());
    }
    list->clear();
}

} // namespace

namespace ice
{

void restart_timer(ravu_p2p_ice_session* s)
{
    // Null while create has not set the timer up and after destroy has handed it away. A zero
    // timeout runs on_tick on the next loop turn, then every 50 ms.
    if (s->timer != nullptr) {
        uv_timer_start(s->timer, on_tick, 0, kTickMs);
    }
}

} // namespace ice

int ravu_p2p_ice_session_create(const ravu_p2p_ice_session_cfg* config, ravu_p2p_ice_session** session)
{
    if (config == nullptr || session == nullptr || config->loop == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    ravu_p2p_log_debug("create ice session: %d, time: %llu\n", static_cast<int>(g_next_index.load()),
                       static_cast<unsigned long long>(ravu_p2p_misc_get_current_time_ms()));
    auto* s = ravu_p2p_new<ravu_p2p_ice_session>();
    if (s == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    s->index = g_next_index++;
    s->cfg = *config;
    // The caller's fixed arrays may arrive unterminated; forcing the last byte to NUL caps ufrag
    // at 7, pwd at 31 and the server list at 2047 characters.
    s->cfg.ufrag[sizeof(s->cfg.ufrag) - 1] = '\0';
    s->cfg.pwd[sizeof(s->cfg.pwd) - 1] = '\0';
    s->cfg.ice_servers[sizeof(s->cfg.ice_servers) - 1] = '\0';
    // The high word makes the device win every role conflict it can.
    uint32_t low = 0;
    ravu_p2p_misc_rand_hex(reinterpret_cast<uint8_t*>(&low), sizeof(low));
    // Only the low 32 bits are random, so against a peer with the same high word the comparison
    // rests on them.
    s->tie_breaker = (uint64_t{0xFFFFFFFFu} << 32) | low;
    // Read before parsing, since parse_server_list keeps host names only when the system has IPv6.
    ravu_p2p_check_system_ipv4_ipv6(&s->has_ipv4, &s->has_ipv6);
    s->local.ufrag = s->cfg.ufrag;
    s->local.pwd = s->cfg.pwd;
    if (!ice::parse_server_list(s->cfg.ice_servers, s->has_ipv6 != 0, &s->servers)) {
        // Destroy accepts this half-built session: the timer is still null, so only what was
        // parsed is freed.
        ravu_p2p_ice_session_destroy(s);
        return RAVU_P2P_ENOMEM;
    }
    s->timer = static_cast<uv_timer_t*>(ravu_p2p_pool_zmalloc(sizeof(uv_timer_t)));
    if (s->timer == nullptr || uv_timer_init(s->cfg.loop, s->timer) != 0) {
        free(s->timer);
        s->timer = nullptr;
        ravu_p2p_ice_session_destroy(s);
        return RAVU_P2P_ENOMEM;
    }
    // on_tick recovers the session from this field.
    s->timer->data = s;
    ice::restart_timer(s);
    *session = s;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_ice_session_destroy(ravu_p2p_ice_session* session)
{
    if (session == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    if (session->timer != nullptr) {
        uv_timer_stop(session->timer);
        // The handle goes to uv_close with its release callback, which libuv runs on a later loop
        // turn; the pointer is cleared now so restart_timer does nothing afterwards.
        uv_close(reinterpret_cast<uv_handle_t*>(session->timer), ravu_p2p_misc_release_uv_handle);
        session->timer = nullptr;
    }
    ravu_p2p_nat_detector_destroy(session->nat4);
    ravu_p2p_nat_detector_destroy(session->nat6);
    // Cleared first because it points into the valid list freed just below.
    session->nominated = nullptr;
    // Checks go before candidates and candidates before servers, since a check holds raw pointers
    // to candidates and a candidate to its server entry.
    destroy_checks(&session->checks);
    destroy_checks(&session->valid);
    session->incoming.clear();
    session->local.list.clear();
    session->remote.list.clear();
    ice::destroy_servers(session);
    ravu_p2p_stun_session_destroy(session->stun_session);
    ravu_p2p_delete(session);
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_ice_session_add_remote_userinfo(ravu_p2p_ice_session* session, const char* ufrag,
                                             const char* pwd)
{
    if (session == nullptr || ufrag == nullptr || pwd == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    // USERNAME "remote:local" must fit the credential's 63 characters whole.
    const size_t ufrag_len = strlen(ufrag);
    // Example: a 7-character local ufrag leaves room for a remote one of at most 55, as 55 + 1 + 7
    // = 63.
    if (ufrag_len > ice::kMaxUserInfo || strlen(pwd) > ice::kMaxUserInfo ||
        ufrag_len + 1 + session->local.ufrag.size() > ice::kMaxUserInfo) {
        ravu_p2p_log_error("ice %u remote user information too long, refused\n", session->index);
        return RAVU_P2P_EINVAL;
    }
    session->remote.ufrag = ufrag;
    session->remote.pwd = pwd;
    // The tick may have been slowed or stopped; the new credentials can let waiting checks start,
    // so it runs again at once.
    ice::restart_timer(session);
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_ice_session_add_remote_candidate(ravu_p2p_ice_session* session, const char* line)
{
    if (session == nullptr || line == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    return ice::add_remote_candidate(session, line);
}

int ravu_p2p_ice_session_sendto(ravu_p2p_ice_session* session, const uint8_t* data, uint32_t length)
{
    // A keep-alive in flight leaves the nominated pair in progress, so sends go on meanwhile; a
    // zero length with null data is accepted.
    if (session == nullptr || session->state != ice::kConnected || session->nominated == nullptr ||
        (session->nominated->status != ice::kInProgress && session->nominated->status != ice::kSucceeded) ||
        (data == nullptr && length != 0)) {
        return RAVU_P2P_EINVAL;
    }
    const uv_buf_t packet = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data)), length);
    const ice::Check* n = session->nominated;
    return ice::send_through(n->local->server, &packet, &n->remote->address);
}

bool ravu_p2p_ice_session_set_polled(ravu_p2p_ice_session* session, bool polled)
{
    if (session == nullptr) {
        return false;
    }
    ravu_p2p_stun_sock* target = nullptr;
    const ice::Check* n = session->nominated;
    // The target is the STUN socket of the nominated pair's local server entry; switching off, or
    // any state but CONNECTED, makes it null.
    if (polled && session->state == ice::kConnected && n != nullptr && n->local->server != nullptr) {
        target = n->local->server->stun;
    }
    // Nothing changes: report whether a socket is polled without touching it again.
    if (target == session->polled) {
        return target != nullptr;
    }
    // The old socket returns to normal reading before another is taken, so at most one socket is
    // polled.
    if (session->polled != nullptr) {
        ravu_p2p_stun_sock_set_polled(session->polled, false);
        session->polled = nullptr;
    }
    // If the socket refuses, polled stays null and the result is false.
    if (target != nullptr && ravu_p2p_stun_sock_set_polled(target, true) == RAVU_P2P_SUCCESS) {
        session->polled = target;
    }
    return session->polled != nullptr;
}

int ravu_p2p_ice_session_poll(ravu_p2p_ice_session* session)
{
    return session != nullptr ? ravu_p2p_stun_sock_poll(session->polled) : 0;
}

void ravu_p2p_ice_session_hold_sends(ravu_p2p_ice_session* session)
{
    // One hold at a time: a second hold before the release does nothing, as does one with no
    // connected nominated pair.
    if (session == nullptr || session->held != nullptr || session->state != ice::kConnected ||
        session->nominated == nullptr || session->nominated->local->server == nullptr) {
        return;
    }
    ice::Server* server = session->nominated->local->server;
    // The socket is chosen by the entry's kind; an entry without that socket is not held.
    if (server->kind == ice::kStunServer && server->stun != nullptr) {
        ravu_p2p_stun_sock_hold_sends(server->stun);
    } else if (server->kind == ice::kTurnServer && server->turn != nullptr) {
        ravu_p2p_turn_sock_hold_sends(server->turn);
    } else {
        return;
    }
    // Set only after a socket was actually held, so a release after a refused hold returns 0.
    session->held = server;
}

int ravu_p2p_ice_session_release_sends(ravu_p2p_ice_session* session)
{
    if (session == nullptr || session->held == nullptr) {
        return 0;
    }
    // The held socket, even if the nomination moved meanwhile: nothing stays held.
    ice::Server* server = session->held;
    session->held = nullptr;
    return server->kind == ice::kStunServer ? ravu_p2p_stun_sock_release_sends(server->stun)
                                            : ravu_p2p_turn_sock_release_sends(server->turn);
}

int ravu_p2p_ice_session_set_user_data(ravu_p2p_ice_session* session, void* data)
{
    if (session == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    session->user_data = data;
    return RAVU_P2P_SUCCESS;
}

void* ravu_p2p_ice_session_get_user_data(const ravu_p2p_ice_session* session)
{
    return session != nullptr ? session->user_data : nullptr;
}

void ravu_p2p_ice_session_get_handshake_info(const ravu_p2p_ice_session* session,
                                             ravu_p2p_ice_handshake_info* out)
{
    if (session != nullptr && out != nullptr) {
        *out = session->info;
    }
}
