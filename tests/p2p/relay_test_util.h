// Helpers of the relay link tests: the library log captured in a file, and
// the TCP and UDP relay sockets behind one set of names for typed tests.
#pragma once

#include "common/file_util.h"
#include "p2p/p2p_log.h"
#include "p2p/relay/relay_sock.h"
#include "p2p_test_util.h"
#include "relay_peers.h"
#include "stun_loop_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace relaytest
{

// The library's log lines, at DEBUG level, in a file of their own.
class LogCapture
{
public:
    // Opens a log file in a temporary directory and points the library at it at DEBUG level. Quiet
    // is switched on, and the value set_quiet returns is kept for the destructor.
    LogCapture()
    {
        path_ = dir_.file("p2p.log");
        fp_ = fopen(path_.c_str(), "w");
        // Line buffering puts each line in the file as it is written, so text() sees lines logged
        // just before.
        setvbuf(fp_, nullptr, _IOLBF, 0);
        quiet_ = ravu_p2p_log_set_quiet(1);
        ravu_p2p_log_set_level(RAVU_P2P_LOG_DEBUG);
        ravu_p2p_log_set_fp(fp_);
    }
    ~LogCapture()
    {
        // The library stops writing to fp_ before the file is closed. The level is set to TRACE,
        // and quiet goes back to the saved value.
        ravu_p2p_log_set_fp(nullptr);
        ravu_p2p_log_set_level(RAVU_P2P_LOG_TRACE);
        ravu_p2p_log_set_quiet(quiet_);
        fclose(fp_);
    }
    // Copying is deleted, since a copy would close the same FILE a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const
    {
        // Flushes whatever the buffer still holds, then rereads the whole file on each call.
        fflush(fp_);
        return ravu_test::read_file(path_);
    }
    // A substring test over the whole log, not a match against one line; each call rereads the
    // file.
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    p2ptest::TempDir dir_;
    std::string path_;
    FILE* fp_ = nullptr;
    int quiet_ = 0;
};

// Gives the TCP relay socket's type, config and calls one set of names, mirrored by UdpKind, so
// that SockOwner and the typed tests are written once.
struct TcpKind {
    using sock_t = ravu_p2p_tcp_sock;
    using cfg_t = ravu_p2p_tcp_sock_cfg;
    // Compared in failing_knob and used in expected log text.
    static constexpr const char* name = "tcp";
    static uint16_t port(const RelayDouble& d) { return d.tcp_port(); }
    static int create(const cfg_t* c, sock_t** s) { return ravu_p2p_tcp_sock_create(c, s); }
    static int destroy(sock_t* s) { return ravu_p2p_tcp_sock_destroy(s); }
    static int send(sock_t* s, const uint8_t* d, uint32_t n) { return ravu_p2p_tcp_sock_send(s, d, n); }
    static int set_user_data(sock_t* s, void* d) { return ravu_p2p_tcp_sock_set_user_data(s, d); }
    static void* user_data(const sock_t* s) { return ravu_p2p_tcp_sock_get_user_data(s); }
};

struct UdpKind {
    using sock_t = ravu_p2p_udp_sock;
    using cfg_t = ravu_p2p_udp_sock_cfg;
    static constexpr const char* name = "udp";
    static uint16_t port(const RelayDouble& d) { return d.udp_port(); }
    static int create(const cfg_t* c, sock_t** s) { return ravu_p2p_udp_sock_create(c, s); }
    static int destroy(sock_t* s) { return ravu_p2p_udp_sock_destroy(s); }
    static int send(sock_t* s, const uint8_t* d, uint32_t n) { return ravu_p2p_udp_sock_send(s, d, n); }
    static int set_user_data(sock_t* s, void* d) { return ravu_p2p_udp_sock_set_user_data(s, d); }
    static void* user_data(const sock_t* s) { return ravu_p2p_udp_sock_get_user_data(s); }
};

// One relay socket and what it reported.
template <class K> struct SockOwner {
    // Null until create() succeeds, and null again after destroy().
    typename K::sock_t* sock = nullptr;
    // Every value the status callback reported, in order of arrival.
    std::vector<int> status;
    std::vector<std::string> data;

    // Recovers the owner from the user data that create() sets on the socket.
    static SockOwner* of(typename K::sock_t* s) { return static_cast<SockOwner*>(K::user_data(s)); }
    static void on_status(typename K::sock_t* s, int st) { of(s)->status.push_back(st); }
    static void on_data(typename K::sock_t* s, const uv_buf_t* b)
    {
        // Each delivery becomes one string of b->len bytes, and a null base is read as the empty
        // string.
        of(s)->data.emplace_back(b->base != nullptr ? b->base : "", b->len);
    }

    int create(uv_loop_t* loop, const Token& t, const std::string& host, uint16_t port, uint32_t client_type,
               const std::string& own_id = "own-A", const std::string& peer_id = "peer-B")
    {
        // Zero-filled, so every string field ends in a terminator and a credential shorter than
        // its field is padded with zero bytes.
        typename K::cfg_t c{};
        c.loop = loop;
        c.on_data = on_data;
        c.on_status = on_status;
        c.client_type = client_type;
        // snprintf cuts each id to its field and terminates it.
        snprintf(c.own_id, sizeof(c.own_id), "%s", own_id.c_str());
        snprintf(c.peer_id, sizeof(c.peer_id), "%s", peer_id.c_str());
        snprintf(c.session_id, sizeof(c.session_id), "%s", t.session_id.c_str());
        snprintf(c.username, sizeof(c.username), "%s", t.username.c_str());
        // The field holds 64 bytes; a 64-byte credential fills it without a terminator.
        memcpy(c.credential, t.credential.data(), std::min(t.credential.size(), sizeof(c.credential)));
        snprintf(c.host, sizeof(c.host), "%s", host.c_str());
        c.ipv6 =
            host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") != std::string::npos;
        c.port = port;
        const int rc = K::create(&c, &sock);
        if (rc == 0) {
            // The owner becomes the user data only on success. of() relies on it in every
            // callback.
            K::set_user_data(sock, this);
        }
        return rc;
    }
    int send(const std::string& bytes)
    {
        return K::send(sock, reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
    }
    void destroy()
    {
        // A second call does nothing, since sock is reset to null.
        if (sock != nullptr) {
            K::destroy(sock);
            sock = nullptr;
        }
    }
};

} // namespace relaytest
