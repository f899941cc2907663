// The ports of peers a test starts, known without picking one and hoping it
// stays free: a peer that can bind port 0 does, and the test reads the port
// from its ready line or from the peer's own sockets. A peer that cannot
// (nginx, mosquitto, coturn) starts on ports picked free just before, and
// again on fresh ones when it finds one taken before it was ready.
#pragma once

#include "common/file_util.h"
#include "common/free_port.h"
#include "common/wait_until.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ravu_test
{

// The number after marker in a peer's output file ("ready 40123" for marker
// "ready "), 0 until a whole line holding it is there.
inline uint16_t ready_port(const std::string& out_file, const std::string& marker)
{
    const std::string out = read_file(out_file);
    const size_t at = out.find(marker);
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
        return 0;
    }
    const unsigned long port = std::strtoul(out.c_str() + at + marker.size(), nullptr, 10);
    return port < 65536 ? static_cast<uint16_t>(port) : 0;
}

// Waits for ready_port() up to the hung-run limit; 0 when it never came.
inline uint16_t wait_ready_port(const std::string& out_file, const std::string& marker,
                                std::chrono::milliseconds limit = kHungRunLimit)
{
    uint16_t port = 0;
    wait_until([&] { return (port = ready_port(out_file, marker)) != 0; }, limit);
    return port;
}

// True while the process exists and has not exited (a zombie has).
inline bool process_alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) {
        return false;
    }
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The ports the process's own sockets of a type hold: TCP ones listening,
// UDP ones bound; IPv4 and IPv6, in the process's network namespace. Read
// from /proc, so another process's socket on the same port never counts.
inline std::vector<uint16_t> bound_ports(pid_t pid, int type)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (const dirent* e = readdir(d)) {
            char target[64];
            const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 9 && std::string(target, 8) == "socket:[") {
                inodes.insert(std::string(target + 8, static_cast<size_t>(n) - 9));
            }
        }
        closedir(d);
    }
    const bool tcp = type == SOCK_STREAM;
    const char* state = tcp ? "0A" : "07"; // LISTEN; UDP's unconnected "close"
    std::set<uint16_t> ports;
    for (const char* table :
         tcp ? std::vector<const char*>{"tcp", "tcp6"} : std::vector<const char*>{"udp", "udp6"}) {
        std::ifstream in(proc + "/net/" + table);
        std::string line;
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
            fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            if (st == state && colon != std::string::npos && inodes.count(inode) != 0) {
                ports.insert(static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16)));
            }
        }
    }
    return {ports.begin(), ports.end()};
}

// True when the process's own sockets hold every one of the ports.
inline bool holds_ports(pid_t pid, int type, const std::vector<uint16_t>& want)
{
    const std::vector<uint16_t> have = bound_ports(pid, type);
    return std::all_of(want.begin(), want.end(),
                       [&](uint16_t p) { return std::find(have.begin(), have.end(), p) != have.end(); });
}

// Waits until a peer started on port 0 holds a port of the type; that port
// (the lowest when it holds several), 0 when it died first or never did.
inline uint16_t wait_bound_port(pid_t pid, int type, std::chrono::milliseconds limit = kHungRunLimit)
{
    uint16_t port = 0;
    wait_until(
        [&] {
            const std::vector<uint16_t> ports = bound_ports(pid, type);
            port = ports.empty() ? 0 : ports.front();
            return port != 0 || !process_alive(pid);
        },
        limit);
    return port;
}

// count distinct loopback ports of the type free at this moment (all bound
// at once, then released): only for a peer that cannot bind port 0, started
// through start_on_free_ports(), which copes with one being taken meanwhile.
inline std::vector<uint16_t> pick_free_ports(size_t count, int type)
{
    std::vector<int> fds;
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < count; ++i) {
        const int fd = bind_loopback(type);
        if (fd < 0) {
            break;
        }
        fds.push_back(fd);
        ports.push_back(local_port(fd));
    }
    for (const int fd : fds) {
        ::close(fd);
    }
    return ports.size() == count ? ports : std::vector<uint16_t>{};
}

// How a peer's start is going.
enum class PeerStart { starting, ready, port_taken, failed };

// The state of a peer process that should come to hold ports of a type,
// from its sockets and its output (output() reads what it wrote so far; each
// of these peers says "Address already in use" when a bind fails). The output
// is read after the process was seen alive or not: one that wrote the line
// and ended in between is still seen to have found its port taken.
template <typename Output>
PeerStart peer_start_state(pid_t pid, int type, const std::vector<uint16_t>& ports, Output output)
{
    if (holds_ports(pid, type, ports)) {
        return PeerStart::ready;
    }
    const bool alive = process_alive(pid);
    if (output().find("Address already in use") != std::string::npos) {
        return PeerStart::port_taken;
    }
    return alive ? PeerStart::starting : PeerStart::failed;
}

// Starts a peer that cannot bind port 0: start(ports) starts it on count
// ports of the type picked free, state() says how it goes (see
// peer_start_state), stop() ends it. When a port was taken before the peer
// was ready, it is stopped and started on fresh ports, with a line saying so.
// True once ready; *ports holds the ports it runs on.
template <typename Start, typename State, typename Stop>
bool start_on_free_ports(const std::string& name, size_t count, int type, std::vector<uint16_t>* ports,
                         Start start, State state, Stop stop)
{
    constexpr int kTries = 8;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        *ports = pick_free_ports(count, type);
        if (ports->empty() || !start(*ports)) {
            return false;
        }
        PeerStart now = PeerStart::starting;
        wait_until([&] { return (now = state()) != PeerStart::starting; });
        if (now != PeerStart::port_taken) {
            return now == PeerStart::ready;
        }
        std::string list;
        for (const uint16_t p : *ports) {
            list += " " + std::to_string(p);
        }
        std::fprintf(stderr, "%s: a port of%s was taken before it was ready; starting again on fresh ports\n",
                     name.c_str(), list.c_str());
        stop();
    }
    return false;
}

} // namespace ravu_test
