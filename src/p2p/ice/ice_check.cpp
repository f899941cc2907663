// Connectivity checks over the agent's STUN session: outgoing Binding
// requests, answers to the peer's, role conflicts, peer-reflexive candidates,
// the valid list and the nominated pair.
#include "p2p/ice/ice_internal.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace ice
{
namespace
{

// STUN error code for a role conflict: on_request_complete receives it as a status, and
// on_rx_request answers with it.
constexpr int kRoleConflict = 487;
// Built like candidate_priority, with the peer-reflexive preference 110 and all sixteen
// local-preference bits set. Every request carries this one value, not the local candidate's
// priority.
constexpr uint32_t kCheckPriority = (110u << 24) + (65535u << 8) + 255u;

ravu_p2p_ice_session* session_of(ravu_p2p_stun_session* stun)
{
    return static_cast<ravu_p2p_ice_session*>(ravu_p2p_stun_session_get_user_data(stun));
}

// Frees the check's request and clears the pointer; check_start needs the pointer null before it
// can send again.
void release_req(Check* c)
{
    if (c->req != nullptr) {
        ravu_p2p_stun_msg_reset(&c->req->msg);
        ravu_p2p_delete(c->req);
        c->req = nullptr;
    }
}

// The username is "first:second". A key longer than cred->key is cut to fit.
void set_cred(ravu_p2p_stun_cred* cred, const std::string& first, const std::string& second,
              const std::string& key)
{
    cred->type = RAVU_P2P_STUN_CRED_SHORT_TERM;
    snprintf(cred->username, sizeof(cred->username), "%s:%s", first.c_str(), second.c_str());
    cred->key_len = static_cast<uint32_t>(std::min(key.size(), sizeof(cred->key)));
    memcpy(cred->key, key.data(), cred->key_len);
}

// Changes no state: an unauthenticated request must not rewrite anything.
int get_cred(void* user_data, int incoming, int is_response, const char* username, ravu_p2p_stun_cred* cred)
{
    auto* s = static_cast<ravu_p2p_ice_session*>(user_data);
    if (s == nullptr || cred == nullptr) {
        return RAVU_P2P_EINVALIDOP;
    }
    // An incoming request must name our fragment before the colon ("ours:theirs") and is checked
    // with our password. A missing or foreign username gets an error code instead of a key.
    if (incoming == 1 && is_response == 0) {
        if (username == nullptr) {
            return RAVU_P2P_ENOMEM;
        }
        const std::string_view name(username);
        const size_t colon = name.find(':');
        if (colon == std::string_view::npos || name.substr(0, colon) != s->local.ufrag) {
            ravu_p2p_log_error("ice %u request for another user fragment\n", s->index);
            return RAVU_P2P_ENOMEM;
        }
        cred->type = RAVU_P2P_STUN_CRED_SHORT_TERM;
        snprintf(cred->username, sizeof(cred->username), "%s", username);
        cred->key_len = static_cast<uint32_t>(s->local.pwd.size());
        memcpy(cred->key, s->local.pwd.data(), cred->key_len);
        return RAVU_P2P_SUCCESS;
    }
    // The (0,0) and (1,1) cases both use the peer's password with "theirs:ours", the username our
    // requests carry. The remaining case, an outgoing response, uses our own password.
    if (incoming == is_response) { // outgoing request, incoming response
        set_cred(cred, s->remote.ufrag, s->local.ufrag, s->remote.pwd);
    } else { // outgoing response
        set_cred(cred, s->local.ufrag, s->remote.ufrag, s->local.pwd);
    }
    return RAVU_P2P_SUCCESS;
}

// token is the Server that check_start, respond or on_rx handed the session, so each packet leaves
// through its own socket.
int on_send_msg(ravu_p2p_stun_session*, void* token, const uv_buf_t* packet,
                const ravu_p2p_sockaddr* destination)
{
    return send_through(static_cast<Server*>(token), packet, destination);
}

// Only nominated entries compete. A later entry replaces the current choice only with strictly
// higher priority, so on a tie the first one stays.
void offer_nominated(ravu_p2p_ice_session* s, Check* entry)
{
    if (!entry->nominated) {
        return;
    }
    ravu_p2p_log_debug("ice %d update check: %d, priority %llu\n", static_cast<int>(s->index),
                       static_cast<int>(entry->id), static_cast<unsigned long long>(entry->priority));
    if (s->nominated == nullptr) {
        s->nominated = entry;
        ravu_p2p_log_debug("ice %d has first nominate check\n", static_cast<int>(s->index));
    } else if (entry->priority > s->nominated->priority) {
        ravu_p2p_log_debug("ice %d nominated check updated, old check %d\n", static_cast<int>(s->index),
                           static_cast<int>(s->nominated->id));
        s->nominated = entry;
    }
}

// Matches exact local and remote candidates, unlike find_check, which matches by socket.
Check* find_pair(CheckList& list, const Candidate* local, const Candidate* remote)
{
    for (auto& c : list) {
        if (c->local == local && c->remote == remote) {
            return c.get();
        }
    }
    return nullptr;
}

bool from_remote(const Check& c, const ravu_p2p_sockaddr* source)
{
    if (source == nullptr) {
        return false;
    }
    // Also accepts a source that sockaddr_is_synthesized relates to the remote address, as long as
    // the port is equal.
    return sockaddr_equal(&c.remote->address, source) != 0 ||
           (sockaddr_is_synthesized(source, &c.remote->address) != 0 &&
            sockaddr_get_port(source) == sockaddr_get_port(&c.remote->address));
}

// This side switches away from the role the check was sent with. If an earlier conflict already
// switched the session, it is not switched back. Idle pairs are re-ranked, and this check is set
// to waiting so it is sent again.
void on_role_conflict(ravu_p2p_ice_session* s, Check* c)
{
    const int wanted = c->role == RAVU_P2P_ICE_ROLE_CONTROLLING ? RAVU_P2P_ICE_ROLE_CONTROLLED
                                                                : RAVU_P2P_ICE_ROLE_CONTROLLING;
    check_set_status(c, kWaiting);
    if (s->cfg.role != wanted) {
        s->cfg.role = wanted;
        reprioritise(s, true);
    }
    // Sent before the switch, it takes the role the session has now.
    c->role = s->cfg.role;
    c->priority = pair_priority(c->role, c->local->priority, c->remote->priority);
    ravu_p2p_log_debug("ice %u check %u: role conflict, try again\n", s->index, c->id);
}

void on_success(ravu_p2p_ice_session* s, Check* c, const ravu_p2p_stun_msg* response,
                const ravu_p2p_sockaddr* source)
{
    const auto* xma = response == nullptr
                          ? nullptr
                          : reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(
                                ravu_p2p_stun_msg_find_attr(response, RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0));
    // A success with no XOR-MAPPED-ADDRESS, or coming from an address other than the remote
    // candidate, changes nothing; the check stays in progress.
    if (xma == nullptr || !from_remote(*c, source)) {
        ravu_p2p_log_error("ice %u check %u: answer from an unexpected address ignored\n", s->index, c->id);
        return;
    }
    Candidate* local = nullptr;
    // The mapped address identifies the local candidate that actually worked, and it must share
    // the sender's base. If none matches, a peer-reflexive candidate is made on the same socket
    // and base. That candidate is neither paired with other remotes nor announced.
    for (auto& cand : s->local.list) {
        if (cand->status == kUsable && sockaddr_equal(&cand->address, &xma->sockaddr) != 0 &&
            sockaddr_equal(&cand->base, &c->local->base) != 0) {
            local = cand.get();
            break;
        }
    }
    if (local == nullptr) {
        local = add_local_candidate(s, kPrflx, kUsable, c->local->server, xma->sockaddr, c->local->base);
    }
    // The pair for the found candidate may differ from c; it is created if missing and inherits
    // c's nomination.
    Check* pair = find_pair(s->checks, local, c->remote);
    if (pair == nullptr) {
        pair = make_check(s, local, c->remote, &s->checks);
        pair->nominated = c->nominated;
    }
    check_set_status(pair, kSucceeded);
    check_set_status(c, kSucceeded);
    // The valid list holds separate Check objects that copy the pair's id. Once set, the
    // nomination flag stays set.
    Check* entry = find_pair(s->valid, local, c->remote);
    if (entry == nullptr) {
        entry = make_check(s, local, c->remote, &s->valid);
        entry->id = pair->id;
        entry->status = kSucceeded;
    }
    entry->nominated = entry->nominated || c->nominated;
    offer_nominated(s, entry);
}

void on_request_complete(ravu_p2p_stun_session* stun, void*, ravu_p2p_stun_req* request, int status,
                         const ravu_p2p_stun_msg* response, const ravu_p2p_sockaddr* source)
{
    ravu_p2p_ice_session* s = session_of(stun);
    auto* c = static_cast<Check*>(request->user_data);
    ravu_p2p_log_debug("ice %u check %u: complete with status %d, time = %llu\n", s->index, c->id, status,
                       static_cast<unsigned long long>(ravu_p2p_misc_get_current_time_ms()));
    // Released first so that a retry after a role conflict can build a new request.
    release_req(c);
    // A 487 leads to a retry, any other failure fails the check, and success runs on_success; the
    // timer restarts in every case.
    if (status == kRoleConflict) {
        on_role_conflict(s, c);
    } else if (status != RAVU_P2P_SUCCESS) {
        check_set_status(c, kFailed);
    } else {
        on_success(s, c, response, source);
    }
    restart_timer(s);
}

void respond(ravu_p2p_ice_session* s, Server* server, const ravu_p2p_stun_msg* request, int error,
             const ravu_p2p_sockaddr* source)
{
    ravu_p2p_stun_msg extra{};
    // XOR-MAPPED-ADDRESS carrying the request's source goes only into success answers; extra is
    // reset after the send.
    if (error == 0) {
        ravu_p2p_stun_msg_add_sockaddr_attr(&extra, RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, source);
    }
    ravu_p2p_stun_session_send_respond(s->stun_session, server, request, &extra, static_cast<uint32_t>(error),
                                       nullptr, source);
    ravu_p2p_stun_msg_reset(&extra);
}

// The request has authenticated: its USERNAME names the peer's fragment,
// taken only while none is known.
void learn_remote_ufrag(ravu_p2p_ice_session* s, const ravu_p2p_stun_msg* request)
{
    // USERNAME reads "ours:theirs", so the part after the first colon is the peer's: "abcd:wxyz"
    // gives "wxyz". With no colon, or a part longer than kMaxUserInfo, nothing is learned.
    if (!s->remote.ufrag.empty()) {
        return;
    }
    const auto* user = reinterpret_cast<const ravu_p2p_stun_string_attr*>(
        ravu_p2p_stun_msg_find_attr(request, RAVU_P2P_STUN_ATTR_USERNAME, 0));
    if (user == nullptr || user->value.base == nullptr) {
        return;
    }
    const std::string_view name(user->value.base, user->value.len);
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos && name.size() - colon - 1 <= kMaxUserInfo) {
        s->remote.ufrag = std::string(name.substr(colon + 1));
    }
}

uint64_t tie_breaker_of(const ravu_p2p_stun_attr_hdr* attr)
{
    return ravu_p2p_stun_uint64_attr_value(reinterpret_cast<const ravu_p2p_stun_uint64_attr*>(attr));
}

int on_rx_request(ravu_p2p_stun_session* stun, void* token, const ravu_p2p_stun_msg* request,
                  const ravu_p2p_sockaddr* source)
{
    ravu_p2p_ice_session* s = session_of(stun);
    auto* server = static_cast<Server*>(token);
    ravu_p2p_log_debug("ice %u on stun session rx request from %s\n", s->index, print_addr(*source).c_str());
    const auto* priority = reinterpret_cast<const ravu_p2p_stun_uint_attr*>(
        ravu_p2p_stun_msg_find_attr(request, RAVU_P2P_STUN_ATTR_PRIORITY, 0));
    // Only Binding requests that carry PRIORITY are handled; anything else returns success without
    // an answer.
    if (request->type != RAVU_P2P_STUN_BINDING_REQUEST || priority == nullptr) {
        return RAVU_P2P_SUCCESS;
    }
    learn_remote_ufrag(s, request);
    const ravu_p2p_stun_attr_hdr* controlling =
        ravu_p2p_stun_msg_find_attr(request, RAVU_P2P_STUN_ATTR_ICE_CONTROLLING, 0);
    const ravu_p2p_stun_attr_hdr* controlled =
        ravu_p2p_stun_msg_find_attr(request, RAVU_P2P_STUN_ATTR_ICE_CONTROLLED, 0);
    IncomingCheck in;
    in.server = server;
    in.source = *source;
    in.priority = priority->value;
    // If both sides claim controlling, a peer tie-breaker less than or equal to ours gets 487. If
    // both claim controlled, a larger peer tie-breaker gets 487. With equal tie-breakers, two
    // controlling sides answer 487 and two controlled sides accept. A request carrying both
    // attributes takes the controlled branch.
    if (controlling != nullptr && controlled == nullptr) {
        in.peer_tie_breaker = tie_breaker_of(controlling);
        if (s->cfg.role == RAVU_P2P_ICE_ROLE_CONTROLLING && in.peer_tie_breaker <= s->tie_breaker) {
            respond(s, server, request, kRoleConflict, source);
            restart_timer(s);
            return RAVU_P2P_SUCCESS;
        }
        // USE-CANDIDATE counts only when the peer is controlling.
        in.use_candidate =
            ravu_p2p_stun_msg_find_attr(request, RAVU_P2P_STUN_ATTR_USE_CANDIDATE, 0) != nullptr;
        in.peer_role = RAVU_P2P_ICE_ROLE_CONTROLLING;
    } else if (controlled != nullptr) {
        in.peer_tie_breaker = tie_breaker_of(controlled);
        if (s->cfg.role == RAVU_P2P_ICE_ROLE_CONTROLLED && in.peer_tie_breaker > s->tie_breaker) {
            respond(s, server, request, kRoleConflict, source);
            restart_timer(s);
            return RAVU_P2P_SUCCESS;
        }
        in.peer_role = RAVU_P2P_ICE_ROLE_CONTROLLED;
    } else {
        return RAVU_P2P_SUCCESS; // no role: no answer
    }
    // The answer goes out before the check is processed. While the session is in kCandidate, the
    // check is queued in s->incoming rather than processed now.
    respond(s, server, request, 0, source);
    if (s->state == kCandidate) {
        s->incoming.push_back(in);
    } else {
        process_incoming(s, in);
    }
    restart_timer(s);
    return RAVU_P2P_SUCCESS;
}

void on_rx_indication(ravu_p2p_stun_session*, void*, const ravu_p2p_stun_msg*, const ravu_p2p_sockaddr*) {}

// An exact address match reuses the known remote candidate. Otherwise a new one is made from the
// request's source and PRIORITY, with base equal to address.
Candidate* remote_for_source(ravu_p2p_ice_session* s, const IncomingCheck& in)
{
    ravu_p2p_log_debug("remote cand count: %d\n", static_cast<int>(s->remote.list.size()));
    for (auto& c : s->remote.list) {
        ravu_p2p_log_debug("try add new remote cand, %s : %s\n", print_addr(c->address).c_str(),
                           print_addr(in.source).c_str());
        if (sockaddr_equal(&c->address, &in.source) != 0) {
            return c.get();
        }
    }
    int type = kPrflx;
    // An IPv6 source that sockaddr_is_synthesized relates to any relay candidate, local or remote,
    // is typed relay rather than peer-reflexive.
    if (in.source.family == AF_INET6) {
        for (const CandidateSet* set : {&s->remote, &s->local}) {
            for (const auto& c : set->list) {
                if (c->type == kRelay && sockaddr_is_synthesized(&in.source, &c->address) != 0) {
                    type = kRelay;
                }
            }
        }
    }
    auto c = std::make_unique<Candidate>();
    c->type = type;
    c->priority = in.priority;
    c->address = in.source;
    c->base = in.source;
    snprintf(c->foundation.data(), c->foundation.size(), "prflx");
    // The candidate is not paired here; process_incoming makes the one check it needs.
    s->remote.list.push_back(std::move(c));
    return s->remote.list.back().get();
}

} // namespace

int create_stun_session(ravu_p2p_ice_session* s)
{
    ravu_p2p_stun_session_cfg cfg;
    ravu_p2p_stun_session_cfg_default(&cfg);
    cfg.loop = s->cfg.loop;
    cfg.on_send_msg = on_send_msg;
    cfg.on_rx_request = on_rx_request;
    cfg.on_request_complete = on_request_complete;
    cfg.on_rx_indication = on_rx_indication;
    cfg.use_fingerprint = 1;
    if (ravu_p2p_stun_session_create(&cfg, &s->stun_session) != RAVU_P2P_SUCCESS) {
        s->stun_session = nullptr;
        return RAVU_P2P_ENOMEM;
    }
    // session_of and every STUN callback rely on this user data; get_cred reaches the session
    // through cred.user_data.
    ravu_p2p_stun_session_set_user_data(s->stun_session, s);
    ravu_p2p_stun_cred_cb cred{};
    cred.user_data = s;
    cred.get_cred = get_cred;
    ravu_p2p_stun_session_set_credential(s->stun_session, &cred);
    return RAVU_P2P_SUCCESS;
}

int check_start(Check* c)
{
    ravu_p2p_ice_session* s = c->session;
    ravu_p2p_log_debug("ice %u check %u: perform connectivity check, time = %llu\n", s->index, c->id,
                       static_cast<unsigned long long>(ravu_p2p_misc_get_current_time_ms()));
    ravu_p2p_log_debug("ice %u check %u: [%s(%s) -> %s] status %d priority %llu nominated %d\n", s->index,
                       c->id, print_addr(c->local->address).c_str(), print_addr(c->local->base).c_str(),
                       print_addr(c->remote->address).c_str(), c->status,
                       static_cast<unsigned long long>(c->priority), c->nominated ? 1 : 0);
    Server* server = c->local->server;
    // The TURN permission is requested on every start, before the pending-request test, so even a
    // refused restart requests it.
    if (server->kind == kTurnServer && server->turn != nullptr) {
        ravu_p2p_turn_sock_create_permission(server->turn, 1, &c->remote->address);
    }
    // A check has one request at a time; a second start while one is pending returns EINVALIDOP.
    if (c->req != nullptr) {
        return RAVU_P2P_EINVALIDOP;
    }
    auto* req = ravu_p2p_new<ravu_p2p_stun_req>();
    if (req == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    req->msg.type = RAVU_P2P_STUN_BINDING_REQUEST;
    int rc = ravu_p2p_stun_msg_add_uint_attr(&req->msg, RAVU_P2P_STUN_ATTR_PRIORITY, kCheckPriority);
    // The controlling side adds USE-CANDIDATE for nominated checks and its tie-breaker in
    // ICE-CONTROLLING; the controlled side adds only ICE-CONTROLLED. Each step runs only if the
    // previous one succeeded.
    if (c->role == RAVU_P2P_ICE_ROLE_CONTROLLING) {
        if (rc == RAVU_P2P_SUCCESS && c->nominated) {
            rc = ravu_p2p_stun_msg_add_empty_attr(&req->msg, RAVU_P2P_STUN_ATTR_USE_CANDIDATE);
        }
        if (rc == RAVU_P2P_SUCCESS) {
            rc = ravu_p2p_stun_msg_add_uint64_attr(&req->msg, RAVU_P2P_STUN_ATTR_ICE_CONTROLLING,
                                                   &s->tie_breaker);
        }
    } else if (rc == RAVU_P2P_SUCCESS) {
        rc = ravu_p2p_stun_msg_add_uint64_attr(&req->msg, RAVU_P2P_STUN_ATTR_ICE_CONTROLLED, &s->tie_breaker);
    }
    // Any attribute failure frees the half-built request and reports ENOMEM, leaving the check's
    // status unchanged.
    if (rc != RAVU_P2P_SUCCESS) {
        ravu_p2p_stun_msg_reset(&req->msg);
        ravu_p2p_delete(req);
        return RAVU_P2P_ENOMEM;
    }
    req->dst = c->remote->address;
    // user_data links the request back to its check for on_request_complete.
    req->user_data = c;
    c->req = req;
    check_set_status(c, kInProgress);
    // Handed over, the check counts as in progress whatever the session says:
    // its completion or the state's time-out ends it.
    ravu_p2p_stun_session_send_request(s->stun_session, server, req);
    return RAVU_P2P_SUCCESS;
}

void check_cancel(Check* c)
{
    // Without a STUN session there is nothing to cancel, but the request is still freed.
    if (c->req != nullptr && c->session->stun_session != nullptr) {
        ravu_p2p_stun_session_cancel_req(c->session->stun_session, &c->req->msg);
    }
    release_req(c);
}

void process_incoming(ravu_p2p_ice_session* s, const IncomingCheck& in)
{
    if (s->peer_checked == 0) {
        s->peer_checked = 1;
        restart_timer(s); // connected, the agent answers it with a keep-alive at its next tick
    }
    ravu_p2p_log_debug(
        "baklog: ice %u process incoming check: tp type %u, nominate flag %u, role %u, src_addr %s\n",
        s->index, static_cast<unsigned>(in.server->kind), in.use_candidate ? 1u : 0u,
        static_cast<unsigned>(in.peer_role), print_addr(in.source).c_str());
    Candidate* local = nullptr;
    // The local side is the highest-priority usable candidate on the receiving socket that matches
    // the source's family. If there is none, the request, already answered, creates nothing.
    for (auto& c : s->local.list) {
        if (c->server == in.server && c->status == kUsable && c->address.family == in.source.family &&
            (local == nullptr || c->priority > local->priority)) {
            local = c.get();
        }
    }
    if (local == nullptr) {
        return;
    }
    Candidate* remote = remote_for_source(s, in);
    // Looked up by socket and remote, so an existing check on this socket for this remote is
    // reused whatever local candidate it holds.
    Check* check = find_check(s->checks, in.server, remote);
    if (check == nullptr) {
        check = make_check(s, local, remote, &s->checks);
    }
    // A later request without USE-CANDIDATE does not clear a nomination.
    check->nominated = check->nominated || in.use_candidate;
    // A succeeded pair is not checked again; with USE-CANDIDATE, its valid-list entries on the
    // same socket are nominated and offered. Pairs in progress are left alone, and any other
    // status, failed included, becomes waiting.
    if (check->status == kSucceeded) {
        if (in.use_candidate) {
            for (auto& entry : s->valid) {
                if (entry->local->server == in.server && entry->remote == remote) {
                    entry->nominated = true;
                    offer_nominated(s, entry.get());
                }
            }
        }
    } else if (check->status != kInProgress) {
        check_set_status(check, kWaiting); // a triggered check
    }
}

} // namespace ice
