// What the LAN link's tests share: the namespace guard, the port probe and
// the phone-side client runner.
#pragma once

#include "common/subprocess.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_core/gw_cntl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace lantest
{

inline std::string ns_of(const char* path)
{
    char buf[128] = {};
    const ssize_t n = readlink(path, buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The service binds fixed ports and broadcasts: never in the host's namespace.
inline bool in_private_netns()
{
    return ns_of("/proc/self/ns/net") != ns_of("/proc/1/ns/net");
}

// A connection to the LAN link's port, sent on at once (no Nagle delay: a
// frame goes out whole); -1 when refused.
inline int connect_lan(const char* host = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LAN_TCP_PORT);
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

inline bool port_open(const char* host = "127.0.0.1")
{
    const int fd = connect_lan(host);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

// Sends a heartbeat on a connected socket; true when the 28-byte answer came.
inline bool heartbeat(int fd)
{
    // head, fr_num 1, type 9, len 8, CRC (not checked by the device), tail
    static const unsigned char hb[24] = {0, 0, 0x55, 0xAA, 0, 0, 0, 1, 0, 0, 0,    9,
                                         0, 0, 0,    8,    0, 0, 0, 0, 0, 0, 0xAA, 0x55};
    if (send(fd, hb, sizeof(hb), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(hb))) {
        return false;
    }
    unsigned char ans[28];
    size_t got = 0;
    while (got < sizeof(ans)) {
        const ssize_t n = recv(fd, ans + got, sizeof(ans) - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Runs a scenario of the phone-side client (through prefix, e.g. "ip netns
// exec NS "); its output, every check line "ok ..." (failures expected).
// Without a "--version" of its own the client speaks the version the device
// announces (the discovery message carries gw_if.lan_prtl_ver), which a
// namespace without broadcast cannot hear.
inline std::string client(const std::string& args, const std::string& prefix = "")
{
    int rc = -1;
    const std::string version = args.find("--version") == std::string::npos
                                    ? std::string(" --version ") + get_gw_cntl()->gw_if.lan_prtl_ver
                                    : std::string();
    const std::string out =
        ravu_test::run_command(prefix + std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR +
                                   "/tools/appsim/lan_client.py " + args + version + " 2>&1",
                               &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    return out;
}

} // namespace lantest
