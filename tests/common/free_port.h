// Loopback ports for tests: one held refusing or silent, a listener, a probe.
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
// Close-on-exec: a peer the test starts must not inherit it and hold the port too.
inline int bind_loopback(int type)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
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

// A loopback port held for the object's life, so that no other socket of
// the machine can take it and answer: a port picked, released and used later
// may have become another test's by then.
//   refusing: TCP refuses connections (a bound socket that never listens);
//             UDP answers each datagram with "port unreachable" (the socket
//             is connected elsewhere, so the kernel delivers it nothing).
//   silent:   TCP accepts into a backlog nobody reads; UDP takes datagrams
//             and never reads them.
class HeldPort
{
public:
    enum Kind { refusing, silent };
    HeldPort(int type, Kind kind) : fd_(bind_loopback(type))
    {
        if (fd_ < 0) {
            return;
        }
        port_ = local_port(fd_);
        bool ok = true;
        if (kind == silent && type == SOCK_STREAM) {
            ok = listen(fd_, 8) == 0;
        } else if (kind == refusing && type == SOCK_DGRAM) {
            sockaddr_in elsewhere{};
            elsewhere.sin_family = AF_INET;
            elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            elsewhere.sin_port = htons(9); // discard: nothing here sends from it
            ok = connect(fd_, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere) == 0;
        }
        if (!ok) {
            ::close(fd_);
            fd_ = -1;
            port_ = 0;
        }
    }
    ~HeldPort()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // 0 when no port could be held.
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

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
