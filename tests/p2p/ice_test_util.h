// Helpers of the ICE agent tests: the owner side of one agent, and the
// independent peer ice_peer.py (aioice or libnice) as a child process whose
// stdin and stdout carry JSON lines.
#pragma once

#include "p2p/ice/ice_session.h"
#include "p2p/p2p_log.h"

#include "common/json_lines_child.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "p2p_topology.h"
#include "stun_loop_util.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace icetest
{

inline std::string print(const ravu_p2p_sockaddr& a)
{
    char text[80];
    return ravu_p2p_sockaddr_print(&a, text, sizeof(text),
                                   RAVU_P2P_SOCKADDR_PRINT_PORT | RAVU_P2P_SOCKADDR_PRINT_BRACKET);
}

// The server list the device always gets in the topology: host candidates
// come from the "stun:" entry's socket.
inline std::string stun_entry()
{
    return R"({"urls":"stun:198.51.100.2:3478"})";
}
inline std::string turn_entry(const char* user = p2ptest::Coturn::kUser,
                              const char* credential = p2ptest::Coturn::kPassword)
{
    return std::string(R"({"urls":"turn:198.51.100.2:3478","username":")") + user + R"(","credential":")" +
           credential + R"("})";
}

// The owner of one agent: records what the agent reports.
struct Agent {
    ravu_p2p_ice_session* session = nullptr;
    std::vector<std::string> candidates; // lines without the end marker
    bool gathered = false;
    std::vector<int> status;
    std::vector<std::string> data;
    std::vector<std::pair<int, int>> nat;
    bool echo = false; // answer every datagram with "echo:" + datagram
    std::chrono::steady_clock::time_point connected_at;

    static ravu_p2p_ice_session_cfg config(uv_loop_t* loop, int role, const std::string& servers,
                                           const char* ufrag = "dev1",
                                           const char* pwd = "devicepassword0123456789")
    {
        ravu_p2p_ice_session_cfg cfg{};
        cfg.loop = loop;
        cfg.role = role;
        snprintf(cfg.ufrag, sizeof(cfg.ufrag), "%s", ufrag);
        snprintf(cfg.pwd, sizeof(cfg.pwd), "%s", pwd);
        cfg.nomination_wait_ms = 200;
        snprintf(cfg.ice_servers, sizeof(cfg.ice_servers), "%s", servers.c_str());
        return cfg;
    }

    int create(ravu_p2p_ice_session_cfg cfg)
    {
        cfg.on_ice_candidate = [](ravu_p2p_ice_session* s, int, const char* text) {
            Agent* self = of(s);
            if (text[0] == '\0') {
                self->gathered = true;
            } else {
                self->candidates.emplace_back(text);
            }
        };
        cfg.on_ice_status = [](ravu_p2p_ice_session* s, int st) {
            of(s)->status.push_back(st);
            if (st == 1) {
                of(s)->connected_at = std::chrono::steady_clock::now();
            }
        };
        cfg.on_ice_data = [](ravu_p2p_ice_session* s, const uv_buf_t* p, const ravu_p2p_sockaddr*) {
            Agent* self = of(s);
            self->data.emplace_back(p->base, p->len);
            if (self->echo && self->data.back().rfind("echo:", 0) != 0) {
                self->send("echo:" + self->data.back());
            }
        };
        cfg.on_ice_nat_detected = [](ravu_p2p_ice_session* s, int ip_type, int nat_type) {
            of(s)->nat.emplace_back(ip_type, nat_type);
        };
        const int rc = ravu_p2p_ice_session_create(&cfg, &session);
        if (rc == 0) {
            ravu_p2p_ice_session_set_user_data(session, this);
        }
        return rc;
    }
    void destroy()
    {
        if (session != nullptr) {
            ravu_p2p_ice_session_destroy(session);
            session = nullptr;
        }
    }
    ~Agent() { destroy(); }

    int send(const std::string& text)
    {
        return ravu_p2p_ice_session_sendto(session, reinterpret_cast<const uint8_t*>(text.data()),
                                           static_cast<uint32_t>(text.size()));
    }
    bool connected() const { return !status.empty() && status[0] == 1; }
    bool has_data(const std::string& text) const
    {
        for (const std::string& d : data) {
            if (d == text) {
                return true;
            }
        }
        return false;
    }
    // The first host candidate's "address:port".
    std::string host_address() const
    {
        for (const std::string& line : candidates) {
            char addr[64] = {};
            int port = 0;
            char type[16] = {};
            if (sscanf(line.c_str(), "a=candidate:%*s %*d %*s %*u %63s %d typ %15s", addr, &port, type) ==
                    3 &&
                strcmp(type, "host") == 0) {
                return std::string(addr) + ":" + std::to_string(port);
            }
        }
        return "";
    }
    ravu_p2p_ice_handshake_info info() const
    {
        ravu_p2p_ice_handshake_info out{};
        ravu_p2p_ice_session_get_handshake_info(session, &out);
        return out;
    }

    // Hands this agent's user information and candidates to other.
    void signal_to(Agent& other, const char* ufrag = "dev1",
                   const char* pwd = "devicepassword0123456789") const
    {
        ravu_p2p_ice_session_add_remote_userinfo(other.session, ufrag, pwd);
        for (const std::string& line : candidates) {
            ravu_p2p_ice_session_add_remote_candidate(other.session, line.c_str());
        }
        if (gathered) {
            ravu_p2p_ice_session_add_remote_candidate(other.session, "");
        }
    }

private:
    static Agent* of(ravu_p2p_ice_session* s)
    {
        return static_cast<Agent*>(ravu_p2p_ice_session_get_user_data(s));
    }
};

using PeerEvent = ravu_test::JsonEvent;

// ice_peer.py in a namespace, with pipes on stdin and stdout.
class Peer : public ravu_test::JsonLinesChild
{
public:
    // extra: more arguments of ice_peer.py (--turn ...).
    Peer(const std::string& ns, const std::string& backend, const std::string& role,
         const std::vector<std::string>& extra = {})
        : JsonLinesChild(args(ns, backend, role, extra))
    {
    }

    // Gives the peer the agent's user information and candidates.
    void remote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& candidates)
    {
        cJSON* cmd = cJSON_CreateObject();
        cJSON_AddStringToObject(cmd, "cmd", "remote");
        cJSON_AddStringToObject(cmd, "ufrag", ufrag.c_str());
        cJSON_AddStringToObject(cmd, "pwd", pwd.c_str());
        cJSON* list = cJSON_AddArrayToObject(cmd, "candidates");
        for (const std::string& c : candidates) {
            cJSON_AddItemToArray(list, cJSON_CreateString(c.c_str()));
        }
        command(cmd);
    }
    void send(const std::string& data)
    {
        cJSON* cmd = cJSON_CreateObject();
        cJSON_AddStringToObject(cmd, "cmd", "send");
        cJSON_AddStringToObject(cmd, "data", data.c_str());
        command(cmd);
    }
    // integrity "wrong", "none", or "key" (signed with key); near: a near-miss
    // kind of the peer's double applied to ufrag, or empty; integrity_near:
    // one applied to the MESSAGE-INTEGRITY value.
    void spoof(const std::string& target, const std::string& ufrag, const std::string& integrity, int count,
               const std::string& key = "", const std::string& near = "",
               const std::string& integrity_near = "")
    {
        cJSON* cmd = cJSON_CreateObject();
        cJSON_AddStringToObject(cmd, "cmd", "spoof");
        cJSON_AddStringToObject(cmd, "target", target.c_str());
        cJSON_AddStringToObject(cmd, "ufrag", ufrag.c_str());
        cJSON_AddStringToObject(cmd, "integrity", integrity.c_str());
        cJSON_AddStringToObject(cmd, "key", key.c_str());
        cJSON_AddStringToObject(cmd, "near", near.c_str());
        cJSON_AddStringToObject(cmd, "integrity_near", integrity_near.c_str());
        cJSON_AddNumberToObject(cmd, "count", count);
        command(cmd);
    }

    bool has_data(const std::string& text)
    {
        poll();
        for (const PeerEvent& e : events_) {
            if (e.type == "data" && e.str("data") == text) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> local_candidates()
    {
        std::vector<std::string> out;
        const PeerEvent* e = find("local");
        const cJSON* list = e != nullptr ? cJSON_GetObjectItem(e->json, "candidates") : nullptr;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, list)
        {
            out.emplace_back(item->valuestring);
        }
        return out;
    }

private:
    static std::vector<std::string> args(const std::string& ns, const std::string& backend,
                                         const std::string& role, const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = {"/usr/sbin/ip",
                                         "netns",
                                         "exec",
                                         ns,
                                         "/usr/bin/python3",
                                         std::string(RAVU_SOURCE_DIR) + "/tests/p2p/ice_peer.py",
                                         "--backend",
                                         backend,
                                         "--role",
                                         role};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
};

// The topology with coturn (verbose: it logs each Refresh and deallocation)
// in the server namespace.
class Net
{
public:
    Net()
    {
        if (!topo.ok()) {
            return;
        }
        std::vector<std::string> args = p2ptest::Coturn::topology_args();
        args.push_back("--verbose");
        coturn = std::make_unique<p2ptest::Coturn>(topo.ns('s'), 3478, args);
        ready = coturn->ready();
    }
    // Adds a forward-path table to the router dropping what each match names
    // ("ip saddr ... ip daddr ...").
    bool router_drop(const std::string& table, const std::vector<std::string>& matches) const
    {
        std::vector<std::string> cmds = {"nft add table inet " + table,
                                         "nft 'add chain inet " + table +
                                             " hostpaths { type filter hook forward priority 0; }'"};
        for (const std::string& m : matches) {
            cmds.push_back("nft add rule inet " + table + " hostpaths " + m + " drop");
        }
        for (const std::string& cmd : cmds) {
            int rc = -1;
            topo.exec('r', cmd, &rc);
            if (rc != 0) {
                return false;
            }
        }
        return true;
    }
    // Drops every datagram between hosts a and b.
    bool block_direct() const
    {
        return router_drop("icedrop", {"ip saddr 192.0.2.0/24 ip daddr 203.0.113.0/24",
                                       "ip saddr 203.0.113.0/24 ip daddr 192.0.2.0/24"});
    }
    p2ptest::Topology topo;
    std::unique_ptr<p2ptest::Coturn> coturn;
    bool ready = false;
};

// A test fixture over Net; ICE_LOG=1 in the environment shows the library's log.
template <class Base> class InNet : public Base
{
protected:
    void SetUp() override
    {
        quiet_ = ravu_p2p_log_set_quiet(getenv("ICE_LOG") == nullptr ? 1 : 0);
        RAVU_NEED_UP("netns", net.topo.ok(), net.topo.log());
        ASSERT_TRUE(net.ready) << net.coturn->log();
    }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    Net net;
    int quiet_ = 0;
};

constexpr const char* kAgentPwd = "devicepassword0123456789";

// Creates a in host a ("devA") and b in host b ("devB") on one loop from a
// thread started by Topology::run_in (sockets are made in the first tick, in
// the namespace the thread is in then); true once both gathered.
inline bool make_pair(const p2ptest::Topology& topo, stuntest::TestLoop& loop, Agent& a,
                      const std::string& a_servers, Agent& b, const std::string& b_servers,
                      int a_role = RAVU_P2P_ICE_ROLE_CONTROLLING, int b_role = RAVU_P2P_ICE_ROLE_CONTROLLED)
{
    if (!topo.enter('a') || a.create(Agent::config(loop.get(), a_role, a_servers, "devA", kAgentPwd)) != 0 ||
        !loop.run_until([&] { return !a.candidates.empty() || a.gathered; }, ravu_test::kHungRunLimit)) {
        return false;
    }
    if (!topo.enter('b') || b.create(Agent::config(loop.get(), b_role, b_servers, "devB", kAgentPwd)) != 0 ||
        !loop.run_until([&] { return !b.candidates.empty() || b.gathered; }, ravu_test::kHungRunLimit)) {
        return false;
    }
    return loop.run_until([&] { return a.gathered && b.gathered; }, std::chrono::seconds(10));
}

inline void exchange(Agent& a, Agent& b)
{
    a.signal_to(b, "devA", kAgentPwd);
    b.signal_to(a, "devB", kAgentPwd);
}

// make_pair with the device's list on both sides, signalled, connected.
inline bool connect_pair(const p2ptest::Topology& topo, stuntest::TestLoop& loop, Agent& a, Agent& b)
{
    const std::string servers = "[" + stun_entry() + "]";
    if (!make_pair(topo, loop, a, servers, b, servers)) {
        return false;
    }
    exchange(a, b);
    return loop.run_until([&] { return a.connected() && b.connected(); }, std::chrono::seconds(10));
}

} // namespace icetest
