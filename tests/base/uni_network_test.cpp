/*
 * Tests the socket wrapper layer: how it turns errno into negative codes, how it rejects negative
 * descriptors before any system call, how it parses address text into host byte order, TCP and UDP
 * loopback exchanges, and socket options read back with getsockopt. Most of the file covers
 * unw_recv_nd_size, which must deliver exactly the requested byte count or fail. Its peers are
 * either a child process running stream_peer.py, which trickles data or closes early, or an
 * in-process loopback pair that the test paces itself. Sockets are held in Fd objects, and reset()
 * closes the old descriptor.
 */
#include "base/net/uni_network.h"

#include "common/free_port.h"
#include "common/subprocess.h"
#include "loopback_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <thread>

namespace
{

using testutil::Fd;

// Codes run from -2 down to -29, with no entry for -12. Any errno not in the table maps to -100
// minus errno: ENOENT (2) gives -102, EACCES (13) gives -113, and 0 gives -100.
TEST(UnwErrno, EveryTableEntryAndTheFallback)
{
    const struct {
        int sys;
        int code;
    } table[] = {
        {EINTR, -2},
        {EBADF, -3},
        {EAGAIN, -4},
        {EFAULT, -5},
        {EBUSY, -6},
        {EINVAL, -7},
        {ENFILE, -8},
        {EMFILE, -9},
        {ENOSPC, -10},
        {EPIPE, -11},
        {ENOTSOCK, -13},
        {ENOPROTOOPT, -14},
        {EADDRINUSE, -15},
        {EADDRNOTAVAIL, -16},
        {ENETDOWN, -17},
        {ENETUNREACH, -18},
        {ENETRESET, -19},
        {ECONNRESET, -20},
        {ENOBUFS, -21},
        {EISCONN, -22},
        {ENOTCONN, -23},
        {ETIMEDOUT, -24},
        {ECONNREFUSED, -25},
        {EHOSTDOWN, -26},
        {EHOSTUNREACH, -27},
        {ENOMEM, -28},
        {EMSGSIZE, -29},
        // Equal to EAGAIN here, so the earlier entry wins.
        {EWOULDBLOCK, -4},
        // Not in the table: -100 - errno.
        {ENOENT, -102},
        {EACCES, -113},
        {0, -100},
    };
    // unw_get_errno reads the thread's current errno, so writing errno directly is enough to drive
    // every row without making a socket call.
    for (const auto& row : table) {
        errno = row.sys;
        EXPECT_EQ(unw_get_errno(), row.code) << "errno " << row.sys;
    }
}

// The rejection code is -3000 plus the descriptor, so -1 gives -3001 and -7 gives -3007. This lets
// a caller recover the bad value from the code.
TEST(UnwSocket, NegativeDescriptorRefusedWithoutSystemCall)
{
    char buf[4] = {};
    UNW_FD_SET_T set;
    FD_ZERO(&set);
    const struct {
        const char* op;
        // Only captureless lambdas convert to plain function pointers, which is what lets the
        // table mix calls with different signatures.
        int (*call)(int fd, char* buf);
    } ops[] = {
        {"send", [](int fd, char* b) { return unw_send(fd, b, 4); }},
        {"recv", [](int fd, char* b) { return unw_recv(fd, b, 4); }},
        {"bind", [](int fd, char*) { return unw_bind(fd, 0x7F000001, 0); }},
        {"listen", [](int fd, char*) { return unw_listen(fd, 1); }},
        {"accept", [](int fd, char*) { return unw_accept(fd, nullptr, nullptr); }},
        {"set_block", [](int fd, char*) { return unw_set_block(fd, TRUE); }},
        {"set_timeout", [](int fd, char*) { return unw_set_timeout(fd, 100, TRANS_RECV); }},
        {"set_bufsize", [](int fd, char*) { return unw_set_bufsize(fd, 4096, TRANS_SEND); }},
        {"set_reuse", [](int fd, char*) { return unw_set_reuse(fd); }},
        {"set_boardcast", [](int fd, char*) { return unw_set_boardcast(fd); }},
        {"disable_nagle", [](int fd, char*) { return unw_disable_nagle(fd); }},
        {"set_keepalive", [](int fd, char*) { return unw_set_keepalive(fd, TRUE, 1, 1, 1); }},
        {"set_cloexec", [](int fd, char*) { return unw_set_cloexec(fd); }},
    };
    for (const auto& op : ops) {
        // A system call on a bad descriptor would leave EBADF behind.
        errno = 0;
        EXPECT_EQ(op.call(-1, buf), -3001) << op.op;
        EXPECT_EQ(op.call(-7, buf), -3007) << op.op;
        // errno is still 0 only if no wrapper reached the kernel, since a real call on a bad
        // descriptor would leave EBADF behind.
        EXPECT_EQ(errno, 0) << op.op;
    }
    // The descriptor count for unw_select follows the same scheme: 0 gives -3000 and -2 gives
    // -3002, so only a positive count is accepted.
    EXPECT_EQ(unw_select(0, &set, nullptr, nullptr, 10), -3000);
    EXPECT_EQ(unw_select(-2, &set, nullptr, nullptr, 10), -3002);
    // unw_get_nonblock reports a bad descriptor as plain -1, not with the -3000 scheme.
    EXPECT_EQ(unw_get_nonblock(-1), -1);
    // A null address text is refused with -3000 even though descriptor 3 has a valid sign.
    EXPECT_EQ(unw_socket_bind(3, nullptr), -3000);
}

TEST(UnwSocket, AddressTextToHostOrder)
{
    EXPECT_EQ(unw_str2addr("192.168.1.1"), 0xC0A80101u);
    EXPECT_EQ(unw_str2addr("127.0.0.1"), 0x7F000001u);
    // A null pointer and text that does not parse both give the all-ones value.
    EXPECT_EQ(unw_str2addr(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(unw_str2addr("not.an.address"), 0xFFFFFFFFu);
}

TEST(UnwSocket, TcpLoopbackWithHostOrderAddresses)
{
    Fd srv(unw_socket_create(PROTOCOL_TCP));
    ASSERT_GE(srv.get(), 0);
    ASSERT_EQ(unw_set_reuse(srv.get()), 0);
    ASSERT_EQ(unw_socket_bind(srv.get(), "127.0.0.1"), 0);
    ASSERT_EQ(unw_listen(srv.get(), 4), 0);
    // unw_socket_bind takes no port, so the test reads the port the kernel chose back from the
    // socket.
    const uint16_t port = ravu_test::local_port(srv.get());

    Fd cli(unw_socket_create(PROTOCOL_TCP));
    ASSERT_EQ(unw_connect(cli.get(), 0x7F000001, port), 0);
    UNW_IP_ADDR_T peer = 0;
    USHORT_T peer_port = 0;
    Fd acc(unw_accept(srv.get(), &peer, &peer_port));
    ASSERT_GE(acc.get(), 0);
    EXPECT_EQ(peer, 0x7F000001u);
    // The accepted peer's port must match the client's own local port, which shows the port is
    // also reported in host order.
    EXPECT_EQ(peer_port, ravu_test::local_port(cli.get()));

    EXPECT_EQ(unw_send(cli.get(), "hello", 5), 5);
    char buf[8] = {};
    // buf starts zeroed and is larger than the five bytes requested, so the string compare below
    // has its terminator.
    EXPECT_EQ(unw_recv_nd_size(acc.get(), buf, sizeof(buf), 5), 5);
    EXPECT_STREQ(buf, "hello");

    // The peer is gone: a send reports EPIPE or ECONNRESET rather than killing the process.
    acc.reset();
    int ret = 0;
    // The first sends after the close can still succeed because the kernel buffers them until the
    // reset arrives. The loop gives up after 50 tries, about 100 ms, and ret starts at 0 so it
    // always runs at least once.
    for (int i = 0; i < 50 && ret >= 0; ++i) {
        ret = unw_send(cli.get(), "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(ret, -1);
    const int code = unw_get_errno();
    // By the table above, UNW_EPIPE and UNW_ECONNRESET are the translated codes -11 and -20.
    EXPECT_TRUE(code == UNW_EPIPE || code == UNW_ECONNRESET) << code;
}

TEST(UnwSocket, UdpSenderReportedOnlyWhenDataCame)
{
    Fd a(unw_socket_create(PROTOCOL_UDP));
    Fd b(unw_socket_create(PROTOCOL_UDP));
    ASSERT_EQ(unw_bind(a.get(), 0x7F000001, 0), 0);
    ASSERT_EQ(unw_bind(b.get(), 0x7F000001, 0), 0);
    // b is made non-blocking so the first unw_recvfrom on an empty queue returns at once.
    ASSERT_EQ(unw_set_block(b.get(), FALSE), 0);

    char buf[16] = {};
    // These sentinel values prove that a failed receive leaves the sender outputs untouched.
    UNW_IP_ADDR_T from = 0x11111111;
    USHORT_T from_port = 1111;
    EXPECT_EQ(unw_recvfrom(b.get(), buf, sizeof(buf), &from, &from_port), -1);
    EXPECT_EQ(unw_get_errno(), UNW_EAGAIN);
    EXPECT_EQ(unw_get_nonblock(b.get()), 1);
    EXPECT_EQ(from, 0x11111111u);
    EXPECT_EQ(from_port, 1111);

    ASSERT_EQ(unw_send_to(a.get(), "ping", 4, 0x7F000001, ravu_test::local_port(b.get())), 4);
    UNW_FD_SET_T rd;
    FD_ZERO(&rd);
    FD_SET(b.get(), &rd);
    // The timeout is in milliseconds, so this waits up to 5 s. The first argument is the highest
    // descriptor plus one, and the result counts the ready descriptors.
    ASSERT_EQ(unw_select(b.get() + 1, &rd, nullptr, nullptr, 5000), 1);
    EXPECT_EQ(unw_recvfrom(b.get(), buf, sizeof(buf), &from, &from_port), 4);
    EXPECT_EQ(from, 0x7F000001u);
    EXPECT_EQ(from_port, ravu_test::local_port(a.get()));

    ASSERT_EQ(unw_set_block(b.get(), TRUE), 0);
    // errno is preset to EAGAIN to show that unw_get_nonblock reads the descriptor's flag, not
    // errno.
    errno = EAGAIN;
    EXPECT_EQ(unw_get_nonblock(b.get()), 0);
}

TEST(UnwSocket, OptionsReachTheSocket)
{
    Fd s(unw_socket_create(PROTOCOL_TCP));
    // Timeouts are given in milliseconds and split into seconds and microseconds: 1500 becomes 1 s
    // and 500000 µs, and 2500 becomes 2 s and 500000 µs.
    ASSERT_EQ(unw_set_timeout(s.get(), 1500, TRANS_RECV), 0);
    ASSERT_EQ(unw_set_timeout(s.get(), 2500, TRANS_SEND), 0);
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    getsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);

    // The arguments are the enable flag, the idle time, the probe interval and the probe count,
    // and each lands in its own option below.
    ASSERT_EQ(unw_set_keepalive(s.get(), TRUE, 30, 5, 4), 0);
    const struct {
        int level;
        int name;
        int want;
    } opts[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, 30},
        {IPPROTO_TCP, TCP_KEEPINTVL, 5},
        {IPPROTO_TCP, TCP_KEEPCNT, 4},
    };
    for (const auto& o : opts) {
        int v = -1;
        len = sizeof(v);
        getsockopt(s.get(), o.level, o.name, &v, &len);
        EXPECT_EQ(v, o.want) << o.name;
    }
    // A failing option makes the whole call fail.
    EXPECT_EQ(unw_set_keepalive(s.get(), TRUE, 0, 5, 4), -1);

    ASSERT_EQ(unw_set_cloexec(s.get()), 0);
    // FD_CLOEXEC is the descriptor flag that makes exec close the socket in a child.
    EXPECT_NE(fcntl(s.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(unw_disable_nagle(s.get()), 0);
    int nodelay = 0;
    len = sizeof(nodelay);
    getsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);
}

TEST(UnwRecvNdSize, ArgumentChecks)
{
    char buf[8];
    // The arguments are descriptor, buffer, buffer size and needed count. A need of 0 returns 0, a
    // null buffer or a need larger than the buffer gives -1, and a negative descriptor gives -2.
    EXPECT_EQ(unw_recv_nd_size(0, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(unw_recv_nd_size(0, nullptr, 8, 4), -1);
    EXPECT_EQ(unw_recv_nd_size(0, buf, 4, 5), -1);
    EXPECT_EQ(unw_recv_nd_size(-1, buf, sizeof(buf), 4), -2);
}

// A TCP connection accepted from a peer process that runs stream_peer.py.
struct PeerConn {
    Fd listener;
    Fd conn;
    std::unique_ptr<ravu_test::Child> peer;

    PeerConn(const char* mode, size_t count)
    {
        uint16_t port = 0;
        listener.reset(ravu_test::listen_loopback(&port));
        peer = std::make_unique<ravu_test::Child>(
            std::vector<std::string>{RAVU_PYTHON, RAVU_SOURCE_DIR "/tests/base/stream_peer.py",
                                     std::to_string(port), mode, std::to_string(count)});
        if (listener.get() >= 0 && peer->running()) {
            conn.reset(unw_accept(listener.get(), nullptr, nullptr));
        }
    }
};

// The parameter selects whether the accepted socket is blocking (true) or non-blocking (false)
// during the exact reads.
class UnwRecvNdSizePeer : public ::testing::TestWithParam<bool>
{
};

TEST_P(UnwRecvNdSizePeer, ExactDataFromTricklingPeer)
{
    constexpr size_t kTotal = 4079 + 1200;
    PeerConn pc("trickle", kTotal);
    ASSERT_GE(pc.conn.get(), 0);
    ASSERT_EQ(unw_set_block(pc.conn.get(), GetParam() ? TRUE : FALSE), 0);

    // Two exact receives: the first must not swallow bytes of the second.
    std::vector<uint8_t> got(kTotal + 16, 0xEE);
    ASSERT_EQ(unw_recv_nd_size(pc.conn.get(), got.data(), 4079, 4079), 4079);
    // The buffer size passed is 1216 but the need is 1200, so the call must stop at the need
    // rather than fill the buffer.
    ASSERT_EQ(unw_recv_nd_size(pc.conn.get(), got.data() + 4079, 1200 + 16, 1200), 1200);
    got.resize(kTotal);
    EXPECT_EQ(got, testutil::peer_pattern(kTotal));
    pc.conn.reset();
    // The child must exit with status 0 for the exchange to count as complete.
    EXPECT_EQ(pc.peer->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(BlockingAndNonBlocking, UnwRecvNdSizePeer, ::testing::Bool());

TEST(UnwRecvNdSizePeer, EarlyCloseGivesMinusTwo)
{
    PeerConn pc("short", 10);
    ASSERT_GE(pc.conn.get(), 0);
    char buf[32];
    // In "short" mode the peer sends 10 bytes and closes. Asking for 20 gives -2, not a partial
    // count.
    EXPECT_EQ(unw_recv_nd_size(pc.conn.get(), buf, sizeof(buf), 20), -2);
    EXPECT_EQ(pc.peer->wait(), 0);
}

// An in-process peer on a loopback connection that the test paces itself.
struct LoopbackPair {
    Fd listener;
    Fd client;
    Fd server;
    LoopbackPair()
    {
        uint16_t port = 0;
        listener.reset(ravu_test::listen_loopback(&port));
        client.reset(unw_socket_create(PROTOCOL_TCP));
        unw_connect(client.get(), 0x7F000001, port);
        server.reset(unw_accept(listener.get(), nullptr, nullptr));
    }
};

TEST(UnwRecvNdSizeSlow, StalledPeerReleasesTheReceiverAfterTheDeadline)
{
    LoopbackPair lp;
    ASSERT_GE(lp.server.get(), 0);
    ASSERT_EQ(unw_send(lp.client.get(), "abc", 3), 3);
    char buf[16];
    const auto t0 = std::chrono::steady_clock::now();
    // Only 3 of the 10 requested bytes ever arrive, so the call returns -2 once
    // UNW_RECV_ND_STALL_MS passes with no new data. The checks allow 50 ms of early slack and cap
    // the wait at 60 s.
    EXPECT_EQ(unw_recv_nd_size(lp.server.get(), buf, sizeof(buf), 10), -2);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(UNW_RECV_ND_STALL_MS - 50));
    EXPECT_LT(waited, std::chrono::seconds(60));
}

TEST(UnwRecvNdSizeSlow, DeadlineCountsFromTheLastByte)
{
    LoopbackPair lp;
    ASSERT_GE(lp.server.get(), 0);
    // Three bytes 2 s apart: longer than one stall period in all, never one stall.
    std::thread writer([&] {
        for (char c : {'x', 'y', 'z'}) {
            // Each byte waits two fifths of the stall period, so the three gaps add up to six
            // fifths of it. The read succeeds only if the deadline restarts with every byte
            // received.
            std::this_thread::sleep_for(std::chrono::milliseconds(UNW_RECV_ND_STALL_MS * 2 / 5));
            unw_send(lp.client.get(), &c, 1);
        }
    });
    char buf[4] = {};
    EXPECT_EQ(unw_recv_nd_size(lp.server.get(), buf, sizeof(buf), 3), 3);
    // The writer is joined before the buffer check, and before lp goes out of scope, since the
    // thread holds a reference to lp.
    writer.join();
    EXPECT_STREQ(buf, "xyz");
}

} // namespace
