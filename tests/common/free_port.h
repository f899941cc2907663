// Loopback ports for tests: a free one for a peer to take, a listener, a probe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ravu_test
{

inline uint16_t local_port(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A socket of the given type bound to 127.0.0.1 on a port the kernel picks; -1 on failure.
inline int bind_loopback(int type)
{
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback port that nothing listens on right now (bound, then released).
inline uint16_t free_port(int type = SOCK_STREAM)
{
    const int fd = bind_loopback(type);
    if (fd < 0) {
        return 0;
    }
    const uint16_t port = local_port(fd);
    ::close(fd);
    return port;
}

// A TCP listener on 127.0.0.1 with a free port.
inline int listen_loopback(uint16_t* port, int backlog = 8)
{
    const int fd = bind_loopback(SOCK_STREAM);
    if (fd < 0) {
        return -1;
    }
    if (listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    *port = local_port(fd);
    return fd;
}

// True when something accepts TCP connections on the loopback port.
inline bool port_open(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

} // namespace ravu_test
