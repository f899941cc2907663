// The one design behind the TCP and the UDP relay session, instantiated by
// relay_tcp_session.cpp and relay_udp_session.cpp with the traits of their
// sockets.
#pragma once

#include "base/outside_text/log_esc.h"
#include "base/util/json_ptr.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/relay/relay_session.h"
#include "p2p/util/addr_probe.h"

#include <cJSON.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <string_view>

namespace relay_session_impl
{

// State numbers double as indexes into kStateNames.
enum : int { HANDSHAKE = 0, CONNECTED = 1, FAILED = 2 };
constexpr std::array<const char*, 3> kStateNames = {"HANDSHAKE", "CONNECTED", "FAILED"};
// Time from entering HANDSHAKE until the session fails if no server has answered.
constexpr uint32_t kHandshakeMs = 10000;
// The timer reruns the machine at this period, which is how the handshake timeout gets noticed.
constexpr uint32_t kTickMs = 50;

// A state handler's result: 0 moves on, 1 fails, 2 stays.
struct transition {
    int state;
    int result;
    int next;
};
// A state and result with no row keep the state, e.g. result 0 in CONNECTED.
constexpr std::array<transition, 6> kTransitions = {{
    {HANDSHAKE, 0, CONNECTED},
    {HANDSHAKE, 1, FAILED},
    {HANDSHAKE, 2, HANDSHAKE},
    {CONNECTED, 1, FAILED},
    {CONNECTED, 2, CONNECTED},
    {FAILED, 2, FAILED},
}};

template <class T> struct record;

// One server address from the token; owner lets socket callbacks reach the session, and sock is
// null when creation failed or after release.
template <class T> struct server_entry {
    std::string session_id;
    std::string username;
    std::string credential;
    std::string host;
    int port = 0;
    typename T::sock_t* sock = nullptr;
    record<T>* owner = nullptr;
};

// The session types are built on this record: create converts a session_t pointer to it and
// session_of converts back.
template <class T> struct record {
    typename T::cfg_t cfg{};
    int number = 0;
    uv_timer_t timer{};
    bool timer_ready = false;
    int has_ipv4 = 0;
    int has_ipv6 = 0;
    // A std::list keeps every entry at a fixed address while others are added or erased, as the
    // sockets' user data and selected point into it.
    std::list<server_entry<T>> entries;
    server_entry<T>* selected = nullptr;
    // Set by socket status: 1 once a server is chosen, -1 when the chosen one fails.
    int result = 0;
    int state = HANDSHAKE;
    // Zero on entering a state, so the handler runs its entry work once.
    uint8_t entered = 0;
    uint64_t state_start = 0;
    uint32_t timeout = 0;
    void* user_data = nullptr;
    uint64_t connected_ms = 0;
    std::array<char, 128> selected_text{};
    // Set by destroy; checked after callbacks that may have destroyed the session.
    bool destroyed = false;
};

template <class T> typename T::session_t* session_of(record<T>* r)
{
    return static_cast<typename T::session_t*>(r);
}

// Null when the member is missing, not a string or empty.
inline const char* text_member(const cJSON* root, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0') {
        return nullptr;
    }
    return item->valuestring;
}

// Decimal port 1-65535, else 0.
inline int parse_port(std::string_view text)
{
    if (text.empty() || text.size() > 5) {
        return 0;
    }
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

// parse_token has already checked sessionId, username and credential, so text_member returns
// non-null here.
template <class T> void add_entry(record<T>* r, const cJSON* root, std::string host, int port)
{
    // A port of 0 here means parse_port rejected the text.
    if (host.empty() || host.size() > 127 || port == 0) {
        ravu_p2p_log_debug("%s address without host or port skipped\n", T::kind);
        return;
    }
    server_entry<T> e;
    e.session_id = text_member(root, "sessionId");
    e.username = text_member(root, "username");
    e.credential = text_member(root, "credential");
    e.host = std::move(host);
    e.port = port;
    e.owner = r;
    ravu_p2p_log_debug("%s addr %s, port %d\n", T::kind, log_esc(e.host.c_str()).s, port);
    r->entries.push_back(std::move(e));
}

// Turns one url into at most one entry; an IPv6 url keeps only its port and uses the token's
// domain as host.
template <class T> void add_url(record<T>* r, const cJSON* root, std::string_view url, const char* domain)
{
    if (url.substr(0, 3) == "tls" && T::kNoteTls && url.size() >= 5 && url[4] == ':' &&
        (url[3] == '4' || url[3] == '6')) {
        ravu_p2p_log_info("currently tls%c not supported\n", url[3]);
        return;
    }
    const bool v4 = url.substr(0, 5) == T::kPrefix4;
    const bool v6 = url.substr(0, 5) == T::kPrefix6;
    if (!v4 && !v6) {
        return;
    }
    const std::string_view rest = url.substr(5);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
        ravu_p2p_log_debug("%s address without port skipped\n", T::kind);
        return;
    }
    const int port = parse_port(rest.substr(colon + 1));
    if (v4) {
        add_entry(r, root, std::string(rest.substr(0, colon)), port);
        return;
    }
    // Without system IPv6 the IPv6 url is dropped entirely.
    if (r->has_ipv6 == 0) {
        if (T::kNoteNoIpv6) {
            ravu_p2p_log_debug("client no ipv6 address, ignore domain connect\n");
        }
        return;
    }
    add_entry(r, root, domain, port);
}

// 0, or 1001 when the token is not usable at all.
template <class T> int parse_token(record<T>* r)
{
    // The token field need not be terminated; at most its full size is parsed.
    const size_t len = strnlen(r->cfg.token, sizeof(r->cfg.token));
    CjsonPtr root(cJSON_ParseWithLength(r->cfg.token, len));
    if (!cJSON_IsObject(root.get())) {
        ravu_p2p_log_error("%sRelay token is not a JSON object\n", T::kind);
        return RAVU_P2P_ENOMEM;
    }
    const cJSON* urls = cJSON_GetObjectItemCaseSensitive(root.get(), "urls");
    if (!cJSON_IsArray(urls)) {
        ravu_p2p_log_error("%sRelay token without urls\n", T::kind);
        return RAVU_P2P_ENOMEM;
    }
    const char* domain = text_member(root.get(), "domain");
    if (domain == nullptr || text_member(root.get(), "sessionId") == nullptr ||
        text_member(root.get(), "username") == nullptr || text_member(root.get(), "credential") == nullptr) {
        ravu_p2p_log_error("%sRelay token invalid\n", T::kind);
        return RAVU_P2P_ENOMEM;
    }
    // A token whose urls give no entries still succeeds: no socket is opened and the handshake
    // later times out.
    const cJSON* url = nullptr;
    cJSON_ArrayForEach(url, urls)
    {
        if (cJSON_IsString(url) && url->valuestring != nullptr && url->valuestring[0] != '\0') {
            add_url(r, root.get(), url->valuestring, domain);
        }
    }
    return RAVU_P2P_SUCCESS;
}

template <class T> void run_machine(record<T>* r);

// The first socket to report success during HANDSHAKE becomes the selected one; a failing socket
// before selection is ignored, leaving the others or the timeout to decide.
template <class T> void on_sock_status(typename T::sock_t* sock, int status)
{
    auto* e = static_cast<server_entry<T>*>(T::get_user_data(sock));
    record<T>* r = e->owner;
    if (r->selected != nullptr && r->selected != e) {
        ravu_p2p_log_debug("%s status not from selected network source\n", T::kKindUpper);
        return;
    }
    ravu_p2p_log_debug("%s %d on %s sock status: %d\n", T::kind, r->number, T::kind, status);
    if (r->state == HANDSHAKE && status == 1 && r->selected == nullptr) {
        r->selected = e;
        r->result = 1;
    } else if (r->state == CONNECTED && status == -1) {
        r->result = -1;
    }
    // Runs the machine at once instead of waiting for the next tick.
    run_machine(r);
}

template <class T> void on_sock_data(typename T::sock_t* sock, const uv_buf_t* buffer)
{
    auto* e = static_cast<server_entry<T>*>(T::get_user_data(sock));
    record<T>* r = e->owner;
    // Before a server is selected, data from any socket is passed on.
    if (r->selected != nullptr && r->selected != e) {
        ravu_p2p_log_debug("%s data not from selected network source\n", T::kKindUpper);
        return;
    }
    if (r->cfg.on_data != nullptr) {
        r->cfg.on_data(session_of(r), buffer);
    }
}

// Opens one relay socket per entry; an entry whose socket fails to open keeps a null sock and
// takes no part.
template <class T> void open_sockets(record<T>* r)
{
    for (server_entry<T>& e : r->entries) {
        typename T::sock_cfg_t sc{};
        sc.loop = r->cfg.loop;
        sc.on_data = on_sock_data<T>;
        sc.on_status = on_sock_status<T>;
        // The socket takes the handshake's end type: 0 device end when this side plays the device,
        // else 1 client end.
        sc.client_type = r->cfg.device_role == 0 ? 1 : 0;
        snprintf(sc.own_id, sizeof(sc.own_id), "%.127s", r->cfg.own_id);
        snprintf(sc.peer_id, sizeof(sc.peer_id), "%.127s", r->cfg.peer_id);
        snprintf(sc.session_id, sizeof(sc.session_id), "%.*s", 63, e.session_id.c_str());
        snprintf(sc.username, sizeof(sc.username), "%.*s", 63, e.username.c_str());
        snprintf(sc.credential, sizeof(sc.credential), "%.*s", 63, e.credential.c_str());
        snprintf(sc.host, sizeof(sc.host), "%s", e.host.c_str());
        // A host that does not parse as IPv4, such as the domain, is opened as IPv6.
        sc.ipv6 = ravu_p2p_misc_is_ipv4(uv_buf_init(sc.host, static_cast<unsigned>(strlen(sc.host)))) ? 0 : 1;
        sc.port = e.port;
        if (T::create(&sc, &e.sock) != RAVU_P2P_SUCCESS) {
            ravu_p2p_log_error("failed to create %s_socket on %s:%d\n", T::kind, log_esc(sc.host).s, sc.port);
            e.sock = nullptr;
            continue;
        }
        T::set_user_data(e.sock, &e);
    }
}

// On entry stamps the start time and opens every socket; afterwards it advances on a selection,
// fails on a negative result or the timeout, and otherwise stays.
template <class T> int on_handshake(record<T>* r)
{
    if (r->entered == 0) {
        r->entered = 1;
        r->state_start = ravu_p2p_misc_get_current_time_ms();
        r->timeout = kHandshakeMs;
        open_sockets(r);
    }
    if (r->result > 0) {
        return 0;
    }
    if (r->result < 0) {
        return 1;
    }
    if (ravu_p2p_misc_check_timeout(r->state_start, r->timeout) != 0) {
        ravu_p2p_log_error("%s handshake timeout\n", T::kind);
        return 1;
    }
    return 2;
}

// On entry records the time and server text, tells the owner, then drops every other socket; the
// owner may destroy the session in the callback, which stops the rest.
template <class T> int on_connected(record<T>* r)
{
    if (r->entered == 0) {
        r->entered = 1;
        r->connected_ms = ravu_p2p_misc_get_current_time_ms();
        snprintf(r->selected_text.data(), r->selected_text.size(), "%s:%d", r->selected->host.c_str(),
                 r->selected->port);
        if (r->cfg.on_status != nullptr) {
            r->cfg.on_status(session_of(r), 1);
            if (r->destroyed) {
                return 2;
            }
        }
        ravu_p2p_log_info("select server [%s]\n", log_esc(r->selected_text.data()).s);
        // Erasing leaves the selected entry at its address, so selected stays valid.
        for (auto it = r->entries.begin(); it != r->entries.end();) {
            if (&*it == r->selected) {
                ++it;
                continue;
            }
            if (it->sock != nullptr) {
                T::destroy(it->sock);
            }
            it = r->entries.erase(it);
        }
    }
    return r->result < 0 ? 1 : 2;
}

// Tells the owner once; FAILED has no way out, so later ticks do nothing more.
template <class T> int on_failed(record<T>* r)
{
    if (r->entered == 0) {
        r->entered = 1;
        if (r->cfg.on_status != nullptr) {
            r->cfg.on_status(session_of(r), -1);
        }
    }
    return 2;
}

// Loops so a state change runs the new state's handler in the same call, e.g. a success status
// runs on_handshake (0), moves to CONNECTED, and on_connected's entry work runs at once.
template <class T> void run_machine(record<T>* r)
{
    for (;;) {
        int result = 2;
        switch (r->state) {
        case HANDSHAKE:
            result = on_handshake(r);
            break;
        case CONNECTED:
            result = on_connected(r);
            break;
        default:
            result = on_failed(r);
            break;
        }
        // A handler's callback may have destroyed the session; the record must not be touched
        // further.
        if (r->destroyed) {
            return;
        }
        int next = r->state;
        for (const transition& t : kTransitions) {
            if (t.state == r->state && t.result == result) {
                next = t.next;
                break;
            }
        }
        if (next != r->state) {
            ravu_p2p_log_debug("%s session state change: %s -> %s\n", T::kind,
                               kStateNames[static_cast<size_t>(r->state)],
                               kStateNames[static_cast<size_t>(next)]);
        }
        r->state = next;
        if (result == 2) {
            return;
        }
        r->entered = 0;
    }
}

template <class T> void on_timer(uv_timer_t* timer)
{
    run_machine(static_cast<record<T>*>(timer->data));
}

// Frees the session only after libuv has closed the timer, as the handle lives inside it.
template <class T> void on_timer_closed(uv_handle_t* handle)
{
    ravu_p2p_delete(session_of(static_cast<record<T>*>(handle->data)));
}

template <class T> void release_sockets(record<T>* r)
{
    for (server_entry<T>& e : r->entries) {
        if (e.sock != nullptr) {
            T::destroy(e.sock);
            e.sock = nullptr;
        }
    }
    r->entries.clear();
    r->selected = nullptr;
}

// A second call made while the record still exists returns EINVAL; the record is freed at once
// only when no timer was set up.
template <class T> int destroy(typename T::session_t* session)
{
    if (session == nullptr || session->destroyed) {
        return RAVU_P2P_EINVAL;
    }
    record<T>* r = session;
    r->destroyed = true;
    release_sockets(r);
    if (r->timer_ready) {
        uv_timer_stop(&r->timer);
        // The record goes with the timer, after any callback now running.
        uv_close(reinterpret_cast<uv_handle_t*>(&r->timer), on_timer_closed<T>);
    } else {
        ravu_p2p_delete(session);
    }
    return RAVU_P2P_SUCCESS;
}

// Copies the config, parses the token and starts the timer; the first tick runs on the loop, so
// sockets are opened there, not in this call.
template <class T> int create(const typename T::cfg_t* cfg, typename T::session_t** out)
{
    if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    auto* session = ravu_p2p_new<typename T::session_t>();
    if (session == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    record<T>* r = session;
    r->number = T::next_number();
    ravu_p2p_log_debug("create %s session: %d, time: %llu\n", T::kind, r->number,
                       static_cast<unsigned long long>(ravu_p2p_misc_get_current_time_ms()));
    r->cfg = *cfg;
    // Forces termination of the copied ids, which are later formatted as C strings.
    r->cfg.own_id[sizeof(r->cfg.own_id) - 1] = '\0';
    r->cfg.peer_id[sizeof(r->cfg.peer_id) - 1] = '\0';
    ravu_p2p_check_system_ipv4_ipv6(&r->has_ipv4, &r->has_ipv6);
    // Every token failure is reported as out of memory.
    if (parse_token(r) != RAVU_P2P_SUCCESS) {
        ravu_p2p_delete(session);
        return RAVU_P2P_ENOMEM;
    }
    if (uv_timer_init(cfg->loop, &r->timer) != 0) {
        ravu_p2p_delete(session);
        return RAVU_P2P_ENOMEM;
    }
    r->timer.data = r;
    r->timer_ready = true;
    // Due 0 fires on the next loop pass, then every kTickMs.
    uv_timer_start(&r->timer, on_timer<T>, 0, kTickMs);
    *out = session;
    return RAVU_P2P_SUCCESS;
}

// Sends only on the selected socket once CONNECTED.
template <class T> int send(typename T::session_t* session, const uint8_t* data, uint32_t length)
{
    if (session == nullptr || session->destroyed || session->state != CONNECTED ||
        session->selected == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    return T::send(session->selected->sock, data, length);
}

template <class T> void get_handshake_info(typename T::session_t* session, ravu_p2p_relay_session_info* info)
{
    if (session == nullptr || info == nullptr) {
        return;
    }
    info->connected_ms = session->connected_ms;
    // Before a server is selected this copies the zero-filled text.
    memcpy(info->selected, session->selected_text.data(), sizeof(info->selected));
    // One record per live socket, so after selection only the chosen one is listed.
    for (server_entry<T>& e : session->entries) {
        if (e.sock == nullptr) {
            continue;
        }
        auto* rec =
            static_cast<ravu_p2p_relay_hs_info*>(ravu_p2p_pool_zmalloc(sizeof(ravu_p2p_relay_hs_info)));
        if (rec == nullptr) {
            // On allocation failure the records added so far stay in the list.
            return;
        }
        T::get_info(e.sock, rec);
        ravu_list_add_tail(&rec->node, &info->socks);
    }
}

} // namespace relay_session_impl
