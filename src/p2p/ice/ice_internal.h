// The ICE agent's records and the functions its files share: server entries,
// candidates, checks (pairs) and the session with its state machine.
#pragma once

#include "p2p/ice/ice_session.h"
#include "p2p/nat/nat_detector.h"
#include "p2p/stun/stun_session.h"
#include "p2p/stun/stun_sock.h"
#include "p2p/turn/turn_sock.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ice
{

enum ServerKind { kStunServer = 0, kTurnServer = 1 };
enum CandType { kHost = 0, kSrflx = 1, kPrflx = 2, kRelay = 3 };
enum CandStatus { kUsable = 1, kFailedPlaceholder = 2 };
enum CheckStatus { kWaiting = 0, kInProgress = 1, kSucceeded = 2, kFailed = 3 };
enum State { kCandidate = 0, kCheck = 1, kConnected = 2, kFailedState = 3 };
enum Result { kDone = 0, kFail = 1, kStay = 2 };

constexpr uint32_t kLocalPreference = 65535;
constexpr uint32_t kCheckTimeoutMs = 30000;
constexpr uint32_t kKeepaliveMs = 5000;
constexpr uint32_t kTickMs = 50;
constexpr size_t kMaxUserInfo = 63;

struct Candidate;

struct Server {
    int kind = kStunServer;
    std::string username;
    std::string credential;
    std::string host;
    uint16_t port = 0;
    bool literal = false;   // host is an IP literal
    bool ipv6_bind = false; // bound to "::" (IPv6 literal or name)
    ravu_p2p_stun_sock* stun = nullptr;
    ravu_p2p_turn_sock* turn = nullptr;
    ravu_p2p_ice_session* session = nullptr;
    Candidate* result = nullptr; // srflx or relay candidate, or a failed placeholder
    bool closed = false;
};

struct NatServer {
    std::string host;
    uint16_t port = 0;
};

// What the server list holds once parsed.
struct ServerList {
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<NatServer> nat;
};

struct Candidate {
    int type = kHost;
    int status = kUsable;
    Server* server = nullptr; // owning entry of a local candidate
    std::array<char, 33> foundation{};
    uint32_t priority = 0;
    ravu_p2p_sockaddr address{};
    ravu_p2p_sockaddr base{};
};

struct CandidateSet {
    std::string ufrag;
    std::string pwd;
    std::vector<std::unique_ptr<Candidate>> list; // in arrival order
};

struct Check {
    uint32_t id = 0;
    int role = 0;
    ravu_p2p_ice_session* session = nullptr;
    Candidate* local = nullptr;
    Candidate* remote = nullptr;
    uint64_t priority = 0;
    int status = kWaiting;
    bool nominated = false;
    ravu_p2p_stun_req* req = nullptr; // the pending request
};

struct IncomingCheck {
    Server* server = nullptr;
    ravu_p2p_sockaddr source{};
    bool use_candidate = false;
    uint32_t priority = 0;
    int peer_role = 0;
    uint64_t peer_tie_breaker = 0;
};

using CheckList = std::vector<std::unique_ptr<Check>>;

// Priority arithmetic (RFC 8445).
uint32_t candidate_priority(int type);
uint64_t pair_priority(int role, uint32_t local, uint32_t remote);
// Inserts before the first entry of strictly lower priority.
void insert_by_priority(CheckList* list, std::unique_ptr<Check> check);

// Parses the server list; false when the text is not a JSON array.
bool parse_server_list(const char* json, bool has_ipv6, ServerList* out);
// Splits "host:port" or "[v6]:port" (query already cut); false when unusable.
bool split_host_port(const std::string& text, std::string* host, uint16_t* port);

} // namespace ice

struct ravu_p2p_ice_session {
    ravu_p2p_ice_session_cfg cfg{};
    uint32_t index = 0;
    uv_timer_t* timer = nullptr;
    ice::ServerList servers;
    int has_ipv4 = 0;
    int has_ipv6 = 0;
    ravu_p2p_stun_session* stun_session = nullptr;
    ice::CandidateSet local;
    ice::CandidateSet remote;
    std::vector<ice::IncomingCheck> incoming; // waiting for the CHECK state
    uint32_t check_id = 0;
    ice::CheckList checks;
    ice::CheckList valid;
    ice::Check* nominated = nullptr;      // a valid-list entry
    ravu_p2p_stun_sock* polled = nullptr; // the owner reads this socket itself
    ice::Server* held = nullptr;          // its sends are held until the release
    bool local_gathering_done = false;
    bool remote_gathering_done = false;
    bool end_announced = false;
    uint64_t tie_breaker = 0;
    int state = ice::kCandidate;
    bool first_entry = true;
    uint64_t state_start = 0;
    uint32_t peer_checked = 0; // 0, 1 after the first incoming check, saturates at 2
    bool nomination_sent = false;
    uint64_t first_valid_time = 0;
    uint64_t last_keepalive = 0;
    void* user_data = nullptr;
    ravu_p2p_nat_detector* nat4 = nullptr;
    ravu_p2p_nat_detector* nat6 = nullptr;
    ravu_p2p_ice_handshake_info info{};
};

namespace ice
{

// An address for the log (with its port unless flags say otherwise).
inline std::string print_addr(const ravu_p2p_sockaddr& a, int flags = RAVU_P2P_SOCKADDR_PRINT_PORT)
{
    char text[80];
    return ravu_p2p_sockaddr_print(&a, text, sizeof(text), flags);
}

// Session helpers (ice_session.cpp).
void restart_timer(ravu_p2p_ice_session* s);

// Candidates (ice_candidate.cpp).
Candidate* add_local_candidate(ravu_p2p_ice_session* s, int type, int status, Server* server,
                               const ravu_p2p_sockaddr& address, const ravu_p2p_sockaddr& base);
void announce_candidate(ravu_p2p_ice_session* s, const Candidate& c);
void pair_local(ravu_p2p_ice_session* s, Candidate* local);
void pair_remote(ravu_p2p_ice_session* s, Candidate* remote);
Check* find_check(CheckList& list, const Server* server, const Candidate* remote);
Check* make_check(ravu_p2p_ice_session* s, Candidate* local, Candidate* remote, CheckList* list);
int check_mode(const ravu_p2p_ice_session* s, const Check& c);
void reprioritise(ravu_p2p_ice_session* s, bool only_idle);
void check_set_status(Check* c, int status);
int add_remote_candidate(ravu_p2p_ice_session* s, const char* line);

// Gathering (ice_gather.cpp).
int gather(ravu_p2p_ice_session* s);
void announce_end_of_gathering(ravu_p2p_ice_session* s);
void close_unselected_turn(ravu_p2p_ice_session* s);
void destroy_servers(ravu_p2p_ice_session* s);
int send_through(Server* server, const uv_buf_t* packet, const ravu_p2p_sockaddr* destination);
void on_rx(Server* server, const uv_buf_t* packet, const ravu_p2p_sockaddr* source);

// Checks (ice_check.cpp).
int create_stun_session(ravu_p2p_ice_session* s);
int check_start(Check* c);
void check_cancel(Check* c);
void process_incoming(ravu_p2p_ice_session* s, const IncomingCheck& in);

// The state machine (ice_state.cpp).
void on_tick(uv_timer_t* timer);
const char* state_name(int state);

} // namespace ice
