// The test kit's ports: a port held refusing or silent stays the test's and
// behaves as named; a peer's port is read from its own sockets or its ready
// line; a peer that cannot bind port 0 starts again on fresh ports when one
// it was given is taken before it is ready.
#include "common/peer_ports.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

namespace peer_ports_test
{
namespace
{

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// What a client meets on the port: "refused", "silent" or "answered".
std::string meet(int type, uint16_t port)
{
    const int fd = socket(AF_INET, type, 0);
    const sockaddr_in sa = loopback(port);
    std::string what;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        what = errno == ECONNREFUSED ? "refused" : "connect error " + std::to_string(errno);
    } else if (send(fd, "hi", 2, MSG_NOSIGNAL) != 2) {
        what = errno == ECONNREFUSED ? "refused" : "send error " + std::to_string(errno);
    } else {
        // Proving that nothing comes back: a short window of its own.
        pollfd p{fd, POLLIN, 0};
        char buf[16];
        if (poll(&p, 1, 300) == 0) {
            what = "silent";
        } else {
            what = recv(fd, buf, sizeof buf, 0) < 0 && errno == ECONNREFUSED ? "refused" : "answered";
        }
    }
    close(fd);
    return what;
}

struct HeldRow {
    int type;
    ravu_test::HeldPort::Kind kind;
    const char* met;
};

TEST(HeldPort, BehavesAsNamedAndCannotBeTakenWhileHeld)
{
    const HeldRow rows[] = {
        {SOCK_STREAM, ravu_test::HeldPort::refusing, "refused"},
        {SOCK_DGRAM, ravu_test::HeldPort::refusing, "refused"},
        {SOCK_STREAM, ravu_test::HeldPort::silent, "silent"},
        {SOCK_DGRAM, ravu_test::HeldPort::silent, "silent"},
    };
    for (const HeldRow& r : rows) {
        SCOPED_TRACE(std::string(r.type == SOCK_STREAM ? "tcp " : "udp ") + r.met);
        ravu_test::HeldPort held(r.type, r.kind);
        ASSERT_NE(held.port(), 0);
        EXPECT_EQ(meet(r.type, held.port()), r.met);
        const int other = socket(AF_INET, r.type, 0);
        const sockaddr_in sa = loopback(held.port());
        EXPECT_NE(bind(other, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(errno, EADDRINUSE);
        close(other);
    }
}

// A Python peer binds port 0 for each type and says which ports it got: the
// ready line and the peer's own sockets agree; a port this process holds is
// not the peer's.
TEST(PortKitPeer, ReadyLineAndOwnSocketsGiveThePeersPorts)
{
    ravu_test::TempDir dir("/tmp/ravu_ports_");
    const std::string out = dir.file("out.txt");
    ravu_test::HeldPort mine(SOCK_DGRAM, ravu_test::HeldPort::silent);
    ravu_test::Child peer({RAVU_PYTHON, "-c",
                           "import socket, sys, time\n"
                           "t = socket.socket(); t.bind(('127.0.0.1', 0)); t.listen()\n"
                           "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0))\n"
                           "print('ready tcp', t.getsockname()[1], 'udp', u.getsockname()[1], flush=True)\n"
                           "time.sleep(120)\n"},
                          out);
    const uint16_t tcp = ravu_test::wait_ready_port(out, "ready tcp ");
    ASSERT_NE(tcp, 0) << "python3 did not start: " << ravu_test::read_file(out);
    const uint16_t udp = ravu_test::ready_port(out, " udp ");
    EXPECT_EQ(ravu_test::bound_ports(peer.pid(), SOCK_STREAM), std::vector<uint16_t>{tcp});
    EXPECT_EQ(ravu_test::bound_ports(peer.pid(), SOCK_DGRAM), std::vector<uint16_t>{udp});
    EXPECT_EQ(ravu_test::wait_bound_port(peer.pid(), SOCK_DGRAM), udp);
    EXPECT_TRUE(ravu_test::holds_ports(getpid(), SOCK_DGRAM, {mine.port()}));
    EXPECT_FALSE(ravu_test::holds_ports(peer.pid(), SOCK_DGRAM, {mine.port()}));
    EXPECT_TRUE(ravu_test::port_open(tcp));
    peer.kill(SIGKILL);
    EXPECT_EQ(ravu_test::wait_bound_port(peer.pid(), SOCK_STREAM), 0);
}

// mosquitto cannot bind port 0. Another socket takes the first port picked
// for it before it starts: it says so, and the start goes on fresh ports.
TEST(PortKitPeer, APortTakenBeforeThePeerIsReadyMeansAStartOnFreshPorts)
{
    ASSERT_EQ(access("/usr/sbin/mosquitto", X_OK), 0) << "mosquitto is missing: scripts/deps installs it";
    ravu_test::TempDir dir("/tmp/ravu_ports_");
    ravu_test::Child broker;
    std::string out;
    size_t seen = 0; // the output of earlier starts
    std::vector<int> taken;
    std::vector<std::vector<uint16_t>> tried;
    auto start = [&](const std::vector<uint16_t>& ports) {
        tried.push_back(ports);
        if (tried.size() == 1) {
            // Taken by a socket of someone else in between.
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in sa = loopback(ports[0]);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
                close(fd);
                return false;
            }
            taken.push_back(fd);
        }
        std::ofstream conf(dir.file("m.conf"));
        conf << "allow_anonymous true\n";
        for (const uint16_t p : ports) {
            conf << "listener " << p << " 127.0.0.1\n";
        }
        conf.close();
        out = dir.file("broker.out");
        seen = ravu_test::read_file(out).size();
        return broker.start({"/usr/sbin/mosquitto", "-c", dir.file("m.conf")}, out);
    };
    auto state = [&] {
        return ravu_test::peer_start_state(broker.pid(), SOCK_STREAM, tried.back(),
                                           [&] { return ravu_test::read_file(out).substr(seen); });
    };
    std::vector<uint16_t> ports;
    testing::internal::CaptureStderr();
    const bool ok = ravu_test::start_on_free_ports("mosquitto", 2, SOCK_STREAM, &ports, start, state,
                                                   [&] { broker.kill(SIGKILL); });
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << ravu_test::read_file(out);
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_EQ(ports, tried[1]);
    EXPECT_EQ(std::find(ports.begin(), ports.end(), tried[0][0]), ports.end());
    EXPECT_TRUE(ravu_test::holds_ports(broker.pid(), SOCK_STREAM, ports));
    EXPECT_NE(said.find("mosquitto: a port of " + std::to_string(tried[0][0]) + " " +
                        std::to_string(tried[0][1]) + " was taken before it was ready"),
              std::string::npos)
        << said;
    for (const int fd : taken) {
        close(fd);
    }
}

// A peer that fails for another reason is not started again.
TEST(PortKitPeer, APeerThatFailsOtherwiseIsNotStartedAgain)
{
    ASSERT_EQ(access("/usr/sbin/mosquitto", X_OK), 0) << "mosquitto is missing: scripts/deps installs it";
    ravu_test::TempDir dir("/tmp/ravu_ports_");
    ravu_test::Child broker;
    int starts = 0;
    std::vector<uint16_t> ports;
    const bool ok = ravu_test::start_on_free_ports(
        "mosquitto", 1, SOCK_STREAM, &ports,
        [&](const std::vector<uint16_t>&) {
            ++starts;
            return broker.start({"/usr/sbin/mosquitto", "-c", dir.file("no-such.conf")}, dir.file("out"));
        },
        [&] {
            return ravu_test::peer_start_state(broker.pid(), SOCK_STREAM, ports,
                                               [&] { return ravu_test::read_file(dir.file("out")); });
        },
        [&] { broker.kill(SIGKILL); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(starts, 1);
}

} // namespace
} // namespace peer_ports_test
