// Candidates and pairs: priorities, the local candidate lines, the peer's
// candidate lines, pairing each local socket once with each remote candidate.
#include "base/outside_text/log_esc.h"
#include "p2p/ice/ice_internal.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/util/addr_probe.h"
#include "p2p/util/rand_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ice
{
namespace
{

// Higher values rank first in candidate_priority: host 126, then peer-reflexive 110, then
// server-reflexive 100; relay and any unknown type get 0 and rank last.
uint32_t type_preference(int type)
{
    switch (type) {
    case kHost:
        return 126;
    case kSrflx:
        return 100;
    case kPrflx:
        return 110;
    default:
        return 0;
    }
}

const char* type_name(int type)
{
    switch (type) {
    case kSrflx:
        return "srflx";
    case kPrflx:
        return "prflx";
    case kRelay:
        return "relay";
    default:
        return "host";
    }
}

// A random decimal foundation: the platform generator, 31 bits.
uint32_t random_foundation()
{
    uint32_t value = 0;
    ravu_p2p_misc_rand_hex(reinterpret_cast<uint8_t*>(&value), sizeof(value));
    // Clearing the top bit keeps the value at most 2147483647, which fits in the ten digits of the
    // "%010u" foundations.
    return value & 0x7FFFFFFFu;
}

// Whole-token number parsing; false for anything but digits in range.
bool parse_number(std::string_view token, uint64_t max, uint64_t* out)
{
    // Tokens longer than ten digits are refused before the loop, so value stays below 10^10 and
    // the multiply cannot overflow 64 bits. The test against max does the real bounding: port
    // "65536" with max 65535 fails.
    if (token.empty() || token.size() > 10) {
        return false;
    }
    uint64_t value = 0;
    for (const char ch : token) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (value > max) {
        return false;
    }
    *out = value;
    return true;
}

// Splits on spaces, tabs, CR and LF and drops empty tokens. An empty or all-blank text gives an
// empty vector.
std::vector<std::string_view> tokens_of(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

struct RemoteLine {
    std::string foundation;
    int type = kHost;
    uint32_t priority = 0;
    ravu_p2p_sockaddr address{};
};

// Bounded fields: foundation 32, transport 15, address 63, type 15 bytes.
bool parse_line(std::string_view text, RemoteLine* out)
{
    const std::vector<std::string_view> t = tokens_of(text);
    // Token order after "a=candidate:" is foundation, component, transport, priority, address,
    // port, "typ", type. Tokens past the eighth, such as related-address fields, are ignored.
    if (t.size() < 8 || t[6] != "typ") {
        return false;
    }
    uint64_t component = 0;
    uint64_t priority = 0;
    uint64_t port = 0;
    if (t[0].size() > 32 || t[2].size() > 15 || t[4].size() > 63 || t[7].size() > 15) {
        return false;
    }
    // Only component 1 over UDP, in either case, is taken. Port 0 is refused even though it is
    // within range.
    if (!parse_number(t[1], 0xFFFFFFFFu, &component) || component != 1 || (t[2] != "UDP" && t[2] != "udp") ||
        !parse_number(t[3], 0xFFFFFFFFu, &priority) || !parse_number(t[5], 65535, &port) || port == 0) {
        return false;
    }
    const std::string address(t[4]);
    const uv_buf_t literal =
        uv_buf_init(const_cast<char*>(address.c_str()), static_cast<unsigned>(address.size()));
    // The address must be an IP literal; a host name fails ravu_p2p_misc_is_ip and the whole line
    // is refused.
    if (ravu_p2p_misc_is_ip(literal) == 0 ||
        ravu_p2p_convert_sockaddr3(&out->address, address.c_str(), static_cast<uint16_t>(port)) != 0) {
        return false;
    }
    out->foundation = std::string(t[0]);
    out->priority = static_cast<uint32_t>(priority);
    // Any type word other than srflx or relay, prflx included, becomes host.
    out->type = t[7] == "srflx" ? kSrflx : t[7] == "relay" ? kRelay : kHost;
    return true;
}

// Runs when a known remote candidate's priority changes. It recomputes every pair using that
// candidate in both lists, then re-sorts each list highest first; stable_sort keeps equal pairs in
// their current order.
void update_check_priorities(ravu_p2p_ice_session* s, const Candidate* remote)
{
    for (CheckList* list : {&s->checks, &s->valid}) {
        for (auto& c : *list) {
            if (c->remote == remote) {
                c->priority = pair_priority(c->role, c->local->priority, c->remote->priority);
            }
        }
        std::stable_sort(list->begin(), list->end(),
                         [](const auto& a, const auto& b) { return a->priority > b->priority; });
    }
}

bool pairable(const Candidate* local, const Candidate* remote)
{
    // Placeholders and other non-usable candidates never pair, and IPv4 never pairs with IPv6.
    return local->status == kUsable && remote->status == kUsable &&
           local->address.family == remote->address.family;
}

} // namespace

uint32_t candidate_priority(int type)
{
    // Type preference takes the top byte, kLocalPreference the middle 16 bits and 255 the low
    // byte. For example, a host candidate gets 126 << 24 = 2113929216, plus the local-preference
    // term, plus 255.
    return (type_preference(type) << 24) + (kLocalPreference << 8) + 255;
}

uint64_t pair_priority(int role, uint32_t local, uint32_t remote)
{
    // G is the controlling side's candidate and D the other's, so both agents compute the same
    // value. For example, controlling with local 100 and remote 200 gives G 100, D 200, hence (100
    // << 32) + 400 + 0; the controlled peer, seeing local 200 and remote 100, gets the same. If
    // one side's role flips, it computes (100 << 32) + 400 + 1 instead.
    const uint64_t g = role == RAVU_P2P_ICE_ROLE_CONTROLLING ? local : remote;
    const uint64_t d = role == RAVU_P2P_ICE_ROLE_CONTROLLING ? remote : local;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void insert_by_priority(CheckList* list, std::unique_ptr<Check> check)
{
    // Inserts before the first strictly lower priority, so the list stays highest first and equal
    // priorities keep their arrival order.
    const auto at = std::find_if(list->begin(), list->end(),
                                 [&](const auto& c) { return c->priority < check->priority; });
    list->insert(at, std::move(check));
}

void check_set_status(Check* c, int status)
{
    c->status = status;
    ravu_p2p_log_debug("ice %u check %u: update status %u\n", c->session->index, c->id,
                       static_cast<unsigned>(status));
}

Candidate* add_local_candidate(ravu_p2p_ice_session* s, int type, int status, Server* server,
                               const ravu_p2p_sockaddr& address, const ravu_p2p_sockaddr& base)
{
    // The Candidate sits on the heap under a unique_ptr in s->local.list, so the returned pointer
    // stays valid as the vector grows.
    auto c = std::make_unique<Candidate>();
    c->type = type;
    c->status = status;
    c->server = server;
    snprintf(c->foundation.data(), c->foundation.size(), "%010u", random_foundation());
    c->priority = candidate_priority(type);
    c->address = address;
    c->base = base;
    s->local.list.push_back(std::move(c));
    return s->local.list.back().get();
}

void announce_candidate(ravu_p2p_ice_session* s, const Candidate& c)
{
    // Only usable IPv4 or IPv6 candidates are announced, which leaves out zero-address
    // placeholders. Without a callback, nothing is sent.
    if (c.status != kUsable || (c.address.family != AF_INET && c.address.family != AF_INET6) ||
        s->cfg.on_ice_candidate == nullptr) {
        return;
    }
    char line[160];
    snprintf(line, sizeof(line), "a=candidate:%u 1 UDP %u %s %d typ %s\r\n", random_foundation(), c.priority,
             print_addr(c.address, 0).c_str(), sockaddr_get_port(&c.address), type_name(c.type));
    s->cfg.on_ice_candidate(s, 0, line);
}

// Matches on the local candidate's socket (server), not on the candidate itself. A socket
// therefore gets at most one check per remote candidate. find_pair in the check code matches exact
// candidates instead.
Check* find_check(CheckList& list, const Server* server, const Candidate* remote)
{
    for (auto& c : list) {
        if (c->local->server == server && c->remote == remote) {
            return c.get();
        }
    }
    return nullptr;
}

Check* make_check(ravu_p2p_ice_session* s, Candidate* local, Candidate* remote, CheckList* list)
{
    auto c = std::make_unique<Check>();
    c->id = ++s->check_id;
    // The role is a snapshot; reprioritise and on_role_conflict rewrite it when the session role
    // changes.
    c->role = s->cfg.role;
    c->session = s;
    c->local = local;
    c->remote = remote;
    c->priority = pair_priority(c->role, local->priority, remote->priority);
    ravu_p2p_log_debug("ice %u check %u: create [%s->%s]\n", s->index, c->id,
                       print_addr(local->address, RAVU_P2P_SOCKADDR_PRINT_PORT).c_str(),
                       print_addr(remote->address, RAVU_P2P_SOCKADDR_PRINT_PORT).c_str());
    Check* out = c.get();
    insert_by_priority(list, std::move(c));
    return out;
}

// Pairs a new local candidate with every remote one; pair_remote is the mirror for a new remote
// candidate. Only s->checks is searched for duplicates.
void pair_local(ravu_p2p_ice_session* s, Candidate* local)
{
    for (auto& remote : s->remote.list) {
        if (pairable(local, remote.get()) && find_check(s->checks, local->server, remote.get()) == nullptr) {
            make_check(s, local, remote.get(), &s->checks);
        }
    }
}

void pair_remote(ravu_p2p_ice_session* s, Candidate* remote)
{
    for (auto& local : s->local.list) {
        if (pairable(local.get(), remote) && find_check(s->checks, local->server, remote) == nullptr) {
            make_check(s, local.get(), remote, &s->checks);
        }
    }
}

// Returns 2 when the pair runs over a TURN socket or to a relayed remote, and 1 for host or
// server-reflexive remotes. For peer-reflexive remotes it returns 0 until the peer's last
// candidate line arrives, then 1.
int check_mode(const ravu_p2p_ice_session* s, const Check& c)
{
    if ((c.local->server != nullptr && c.local->server->kind == kTurnServer) || c.remote->type == kRelay) {
        return 2;
    }
    if (c.remote->type == kHost || c.remote->type == kSrflx) {
        return 1;
    }
    // A later relay line may still turn a peer-reflexive candidate into a relayed one.
    return s->remote_gathering_done ? 1 : 0;
}

// After a role change, recomputes each pair's role and priority and re-sorts both lists. With
// only_idle set, in-progress checks keep the role and priority they were sent with.
void reprioritise(ravu_p2p_ice_session* s, bool only_idle)
{
    for (CheckList* list : {&s->checks, &s->valid}) {
        for (auto& c : *list) {
            if (only_idle && c->status == kInProgress) {
                continue;
            }
            c->role = s->cfg.role;
            c->priority = pair_priority(c->role, c->local->priority, c->remote->priority);
        }
        std::stable_sort(list->begin(), list->end(),
                         [](const auto& a, const auto& b) { return a->priority > b->priority; });
    }
}

int add_remote_candidate(ravu_p2p_ice_session* s, const char* line)
{
    ravu_p2p_log_debug("ice %d add remote cand: %s\n", static_cast<int>(s->index), log_esc(line).s);
    // Any line lacking the "a=candidate:" marker, an empty one included, means the peer has sent
    // all its candidates. The marker may sit anywhere in the line.
    const char* start = strstr(line, "a=candidate:");
    if (start == nullptr) {
        s->remote_gathering_done = true;
        ravu_p2p_log_debug("ice %d has all remote candidate\n", static_cast<int>(s->index));
        restart_timer(s);
        return 0;
    }
    RemoteLine parsed;
    if (!parse_line(std::string_view(start + strlen("a=candidate:")), &parsed)) {
        ravu_p2p_log_error("ice %u refused remote candidate line\n", s->index);
        return -1;
    }
    Candidate* remote = nullptr;
    // A peer-reflexive candidate learned from an incoming check may already hold this address. It
    // is then upgraded in place and its pairs re-ranked, rather than duplicated.
    for (auto& c : s->remote.list) {
        if (sockaddr_equal(&c->address, &parsed.address) != 0) {
            remote = c.get();
            break;
        }
    }
    if (remote != nullptr) {
        remote->status = kUsable;
        remote->type = parsed.type;
        remote->priority = parsed.priority;
        snprintf(remote->foundation.data(), remote->foundation.size(), "%s", parsed.foundation.c_str());
        update_check_priorities(s, remote);
    } else {
        auto c = std::make_unique<Candidate>();
        c->type = parsed.type;
        c->priority = parsed.priority;
        c->address = parsed.address;
        c->base = parsed.address;
        snprintf(c->foundation.data(), c->foundation.size(), "%s", parsed.foundation.c_str());
        remote = c.get();
        s->remote.list.push_back(std::move(c));
        pair_remote(s, remote);
    }
    // A relay line can match an earlier peer-reflexive candidate through sockaddr_is_synthesized
    // with an equal port. Such candidates become relay, which is what check_mode waits for.
    if (parsed.type == kRelay) {
        for (auto& c : s->remote.list) {
            if (c->type == kPrflx && sockaddr_is_synthesized(&c->address, &parsed.address) != 0 &&
                sockaddr_get_port(&c->address) == sockaddr_get_port(&parsed.address)) {
                c->type = kRelay;
            }
        }
    }
    restart_timer(s);
    return 0;
}

} // namespace ice
