// Helpers of the TURN client tests: the owner side of one socket, and the
// scripted TURN server turn_challenger.py with the records it writes.
#pragma once

#include "p2p/turn/turn_sock.h"

#include "common/peer_ports.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "p2p_test_util.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace turntest
{

struct Datagram {
    std::vector<uint8_t> data;
    std::string peer; // address:port
};

inline std::string print(const ravu_p2p_sockaddr& a)
{
    char text[80];
    return ravu_p2p_sockaddr_print(&a, text, sizeof(text), RAVU_P2P_SOCKADDR_PRINT_PORT);
}

// The owner of one TURN socket: records what the socket reports.
struct Owner {
    ravu_p2p_turn_sock* sock = nullptr;
    std::vector<int> status;
    std::vector<Datagram> data;
    std::function<void(Owner&, int)> on_status; // runs after recording

    static ravu_p2p_turn_sock_cfg config(uv_loop_t* loop, const char* local, const char* server,
                                         uint32_t port, const char* password = "wonderland")
    {
        ravu_p2p_turn_sock_cfg cfg;
        ravu_p2p_turn_sock_cfg_default(&cfg);
        cfg.loop = loop;
        ravu_p2p_convert_sockaddr3(&cfg.local, local, 0);
        snprintf(cfg.server, sizeof(cfg.server), "%s", server);
        cfg.port = port;
        snprintf(cfg.username, sizeof(cfg.username), "alice");
        snprintf(cfg.password, sizeof(cfg.password), "%s", password);
        return cfg;
    }

    int create(ravu_p2p_turn_sock_cfg cfg)
    {
        cfg.on_rx_data = [](ravu_p2p_turn_sock* s, const uv_buf_t* d, const ravu_p2p_sockaddr* peer) {
            auto* self = static_cast<Owner*>(ravu_p2p_turn_sock_get_user_data(s));
            const auto* p = reinterpret_cast<const uint8_t*>(d->base);
            self->data.push_back({std::vector<uint8_t>(p, p + d->len), print(*peer)});
        };
        cfg.on_status = [](ravu_p2p_turn_sock* s, int st) {
            auto* self = static_cast<Owner*>(ravu_p2p_turn_sock_get_user_data(s));
            self->status.push_back(st);
            if (self->on_status) {
                self->on_status(*self, st);
            }
        };
        const int rc = ravu_p2p_turn_sock_create(&cfg, &sock);
        if (rc == 0) {
            ravu_p2p_turn_sock_set_user_data(sock, this);
        }
        return rc;
    }
    void destroy()
    {
        ravu_p2p_turn_sock_destroy(sock);
        sock = nullptr;
    }
    ~Owner() { destroy(); }

    std::string relayed() const
    {
        ravu_p2p_sockaddr a{};
        return ravu_p2p_turn_sock_get_relay_addr(sock, &a) == 0 ? print(a) : "";
    }
    int send(const std::string& text, const ravu_p2p_sockaddr& peer)
    {
        const uv_buf_t b = uv_buf_init(const_cast<char*>(text.data()), static_cast<unsigned>(text.size()));
        return ravu_p2p_turn_sock_sendto(sock, &b, &peer);
    }
};

inline ravu_p2p_sockaddr addr(const char* ip, uint16_t port)
{
    ravu_p2p_sockaddr a{};
    ravu_p2p_convert_sockaddr3(&a, ip, port);
    return a;
}

// One message the challenger received.
struct Record {
    std::string method; // allocate, refresh, create_permission, send, ...
    std::string klass;  // request, indication
    int lifetime = -1;  // -1: no LIFETIME
    std::vector<std::string> attrs;
    std::vector<std::string> peers;
    int data_len = -1;  // -1: no DATA
    int integrity = -1; // -1 none, 0 wrong, 1 good
    std::string tsx;    // transaction id in hex
};

// turn_challenger.py on a loopback port it binds itself (a port picked here
// and released could be taken by another test's socket before the script
// binds it), stopped with the object. port() is known once ready().
class Challenger
{
public:
    explicit Challenger(const std::vector<std::string>& extra = {})
    {
        records_ = dir_.path() + "/records.jsonl";
        out_ = dir_.path() + "/out.txt";
        std::vector<std::string> argv = {
            RAVU_PYTHON, std::string(RAVU_SOURCE_DIR) + "/tests/p2p/turn_challenger.py",
            "--port",    "0",
            "--records", records_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_.start(argv, out_);
    }
    bool ready()
    {
        port_ = ravu_test::wait_ready_port(out_, "ready ");
        return port_ != 0;
    }
    uint16_t port() const { return port_; }
    std::string output() const { return ravu_test::read_file(out_); }

    std::vector<Record> records() const
    {
        std::vector<Record> out;
        std::ifstream in(records_);
        std::string line;
        while (std::getline(in, line)) {
            cJSON* j = cJSON_Parse(line.c_str());
            if (j == nullptr) {
                continue; // a line being written
            }
            Record r;
            r.method = text(j, "method");
            r.klass = text(j, "class");
            const cJSON* lt = cJSON_GetObjectItem(j, "lifetime");
            r.lifetime = cJSON_IsNumber(lt) ? lt->valueint : -1;
            r.attrs = list(j, "attrs");
            r.peers = list(j, "peers");
            const cJSON* dl = cJSON_GetObjectItem(j, "data_len");
            r.data_len = cJSON_IsNumber(dl) ? dl->valueint : -1;
            const cJSON* in = cJSON_GetObjectItem(j, "integrity");
            r.integrity = cJSON_IsBool(in) ? (cJSON_IsTrue(in) ? 1 : 0) : -1;
            r.tsx = text(j, "tsx");
            out.push_back(r);
            cJSON_Delete(j);
        }
        return out;
    }
    // The records without retransmissions (the first of each transaction):
    // the session's initial RTO is 20 ms, so a loaded machine retransmits.
    std::vector<Record> transactions() const
    {
        std::vector<Record> out;
        for (const Record& r : records()) {
            bool seen = false;
            for (const Record& o : out) {
                seen = seen || o.tsx == r.tsx;
            }
            if (!seen) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Transactions of one method and class.
    size_t count(const std::string& method, const std::string& klass = "request") const
    {
        size_t n = 0;
        for (const Record& r : transactions()) {
            n += r.method == method && r.klass == klass ? 1 : 0;
        }
        return n;
    }

private:
    static std::string text(const cJSON* j, const char* key)
    {
        const cJSON* v = cJSON_GetObjectItem(j, key);
        return cJSON_IsString(v) ? v->valuestring : "";
    }
    static std::vector<std::string> list(const cJSON* j, const char* key)
    {
        std::vector<std::string> out;
        const cJSON* a = cJSON_GetObjectItem(j, key);
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, a)
        {
            if (cJSON_IsString(item)) {
                out.emplace_back(item->valuestring);
            }
        }
        return out;
    }
    p2ptest::TempDir dir_;
    uint16_t port_ = 0;
    std::string records_;
    std::string out_;
    ravu_test::Child child_;
};

} // namespace turntest
