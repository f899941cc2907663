// The held sends of one UDP socket on real sockets: a frame's datagrams reach
// a plain receiver whole and in order at the release, across the bounds of one
// system call; and with the sending queue full (a slow link on loopback in a
// namespace of the test's own) a held batch loses nothing the kernel took and
// drops no more than lone sends drop.
#include "p2p/p2p_log.h"
#include "p2p/util/udp_send_batch.h"

#include "common/loopback_namespace.h"
#include "stun_loop_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// A blocking UDP socket on 127.0.0.1 that the test reads itself.
class Receiver
{
public:
    Receiver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(addr_);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
        int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    ~Receiver() { close(fd_); }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    // The next datagram; empty when none came within the guard (a failure).
    std::vector<uint8_t> next()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            return {};
        }
        std::vector<uint8_t> d(70000);
        const ssize_t n = recv(fd_, d.data(), d.size(), 0);
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }

private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

// The sending socket: a libuv handle on the test's loop.
struct Sender {
    explicit Sender(uv_loop_t* loop) : loop_(loop)
    {
        uv_udp_init(loop, &udp);
        sockaddr_in a{};
        uv_ip4_addr("127.0.0.1", 0, &a);
        uv_udp_bind(&udp, reinterpret_cast<const sockaddr*>(&a), 0);
    }
    ~Sender()
    {
        uv_close(reinterpret_cast<uv_handle_t*>(&udp), nullptr);
        uv_run(loop_, UV_RUN_NOWAIT);
    }
    uv_udp_t udp{};
    std::unique_ptr<ravu_p2p_udp_batch> batch;

private:
    uv_loop_t* loop_;
};

// Datagram i: its number in the first 4 bytes, then a pattern of its own.
std::vector<uint8_t> datagram(uint32_t i, size_t size)
{
    std::vector<uint8_t> d(size);
    for (size_t k = 0; k < size; ++k) {
        d[k] = static_cast<uint8_t>(i * 31 + k);
    }
    memcpy(d.data(), &i, sizeof(i));
    return d;
}

uint32_t number_of(const std::vector<uint8_t>& d)
{
    uint32_t i = 0;
    memcpy(&i, d.data(), sizeof(i));
    return i;
}

int send_one(Sender* s, const std::vector<uint8_t>& d, const sockaddr* to)
{
    const uv_buf_t b =
        uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(d.data())), static_cast<unsigned>(d.size()));
    return ravu_p2p_udp_batch_send(s->batch.get(), &s->udp, &b, to);
}

class UdpSendBatch : public ::testing::Test
{
protected:
    void SetUp() override { quiet_ = ravu_p2p_log_set_quiet(1); }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    stuntest::TestLoop loop;
    int quiet_ = 0;
};

TEST_F(UdpSendBatch, HeldDatagramsLeaveWholeAndInOrderAtTheRelease)
{
    struct Case {
        const char* name;
        uint32_t count;
        size_t size; // 0: each its own size, 4 to 1500 bytes
    };
    const Case cases[] = {
        {"one", 1, 1200},
        {"a frame of 20", 20, 1200},
        {"one call's worth and one more", 33, 1200},
        {"several calls", 100, 1500},
        {"sizes of their own", 77, 0},
        {"larger than a link's packet: the copy space fills first", 30, 2000},
        {"larger than the copy space: sent alone, still in order", 3, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver rx;
        Sender tx(loop.get());
        ravu_p2p_udp_batch_hold(&tx.batch);
        std::vector<std::vector<uint8_t>> sent;
        int taken_early = 0;
        for (uint32_t i = 0; i < c.count; ++i) {
            sent.push_back(datagram(i, c.size != 0 ? c.size : 4 + (i * 389) % 1497));
            const int r = send_one(&tx, sent.back(), rx.addr());
            ASSERT_GE(r, 0) << i;
            taken_early += r > 0 ? 1 : 0; // sent at once (alone): counted by the send
        }
        const int taken = ravu_p2p_udp_batch_release(tx.batch.get(), &tx.udp);
        EXPECT_EQ(tx.batch->dropped, 0u);
        EXPECT_EQ(ravu_p2p_udp_batch_release(tx.batch.get(), &tx.udp), 0); // nothing held twice
        // Every datagram went out once: held ones at a call's bound or the release.
        EXPECT_EQ(static_cast<uint32_t>(taken + taken_early), c.count);
        for (uint32_t i = 0; i < c.count; ++i) {
            const std::vector<uint8_t> got = rx.next();
            ASSERT_EQ(got, sent[i]) << "datagram " << i << " of " << c.count;
        }
    }
}

TEST_F(UdpSendBatch, HeldSendsStayHeldUntilTheReleaseAndLoneSendsGoAtOnce)
{
    Receiver rx;
    Sender tx(loop.get());
    // Never held: sent by the call itself (libuv's count of bytes).
    const std::vector<uint8_t> lone = datagram(100, 500);
    EXPECT_EQ(send_one(&tx, lone, rx.addr()), 500);
    EXPECT_EQ(rx.next(), lone);

    ravu_p2p_udp_batch_hold(&tx.batch);
    const std::vector<uint8_t> first = datagram(1, 700);
    const std::vector<uint8_t> second = datagram(2, 800);
    EXPECT_EQ(send_one(&tx, first, rx.addr()), 0);
    EXPECT_EQ(send_one(&tx, second, rx.addr()), 0);
    // A marker sent past the batch on another socket arrives first: nothing left yet.
    Sender other(loop.get());
    const std::vector<uint8_t> marker = datagram(9, 10);
    ASSERT_EQ(send_one(&other, marker, rx.addr()), 10);
    EXPECT_EQ(rx.next(), marker);
    EXPECT_EQ(ravu_p2p_udp_batch_release(tx.batch.get(), &tx.udp), 2);
    EXPECT_EQ(rx.next(), first);
    EXPECT_EQ(rx.next(), second);
    // Released: the next send goes at once again.
    EXPECT_EQ(send_one(&tx, lone, rx.addr()), 500);
    EXPECT_EQ(rx.next(), lone);
}

TEST_F(UdpSendBatch, SocketsOfALoopShareOneCopySpaceAndEachSendsItsOwnInOrder)
{
    // The engine loop is one thread: every session's socket holds its
    // datagrams in the loop's one copy space, never a space of its own.
    struct Case {
        const char* name;
        uint32_t count;   // a socket's datagrams
        bool overlapping; // both hold at once, sends alternating
    };
    const Case cases[] = {
        {"one session's pass, then the next's", 20, false},
        {"holds that overlap", 10, true},
        {"overlapping, past one call's worth", 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ravu_p2p_udp_batch_space space;
        Receiver rx_a;
        Receiver rx_b;
        Sender a(loop.get());
        Sender b(loop.get());
        std::vector<std::vector<uint8_t>> to_a;
        std::vector<std::vector<uint8_t>> to_b;
        for (uint32_t i = 0; i < c.count; ++i) {
            to_a.push_back(datagram(i, 1200 + i));
            to_b.push_back(datagram(1000 + i, 900 + i));
        }
        int taken_a = 0;
        int taken_b = 0;
        ravu_p2p_udp_batch_hold(&a.batch, &space);
        const char* const copies = space.bytes.data();
        if (c.overlapping) {
            ravu_p2p_udp_batch_hold(&b.batch, &space);
            for (uint32_t i = 0; i < c.count; ++i) {
                ASSERT_EQ(send_one(&a, to_a[i], rx_a.addr()), 0);
                ASSERT_EQ(send_one(&b, to_b[i], rx_b.addr()), 0);
            }
            taken_a = ravu_p2p_udp_batch_release(a.batch.get(), &a.udp);
            taken_b = ravu_p2p_udp_batch_release(b.batch.get(), &b.udp);
        } else {
            for (uint32_t i = 0; i < c.count; ++i) {
                ASSERT_EQ(send_one(&a, to_a[i], rx_a.addr()), 0);
            }
            taken_a = ravu_p2p_udp_batch_release(a.batch.get(), &a.udp);
            ravu_p2p_udp_batch_hold(&b.batch, &space);
            for (uint32_t i = 0; i < c.count; ++i) {
                ASSERT_EQ(send_one(&b, to_b[i], rx_b.addr()), 0);
            }
            taken_b = ravu_p2p_udp_batch_release(b.batch.get(), &b.udp);
        }
        EXPECT_EQ(a.batch->space, &space);
        EXPECT_EQ(b.batch->space, &space);
        EXPECT_EQ(a.batch->own, nullptr) << "a socket made a copy space of its own";
        EXPECT_EQ(b.batch->own, nullptr) << "a socket made a copy space of its own";
        EXPECT_EQ(space.bytes.data(), copies) << "the copy space was made again";
        EXPECT_EQ(taken_a, static_cast<int>(c.count));
        EXPECT_EQ(taken_b, static_cast<int>(c.count));
        EXPECT_EQ(a.batch->dropped + b.batch->dropped, 0u);
        for (uint32_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(rx_a.next(), to_a[i]) << "first socket, datagram " << i;
            ASSERT_EQ(rx_b.next(), to_b[i]) << "second socket, datagram " << i;
        }
    }
}

TEST_F(UdpSendBatch, ASocketGoneWhileHoldingTakesNothingOfAnotherWithIt)
{
    ravu_p2p_udp_batch_space space;
    Receiver rx;
    auto gone = std::make_unique<Sender>(loop.get());
    Sender stays(loop.get());
    ravu_p2p_udp_batch_hold(&gone->batch, &space);
    ravu_p2p_udp_batch_hold(&stays.batch, &space);
    const std::vector<uint8_t> first = datagram(1, 300);
    const std::vector<uint8_t> second = datagram(2, 400);
    ASSERT_EQ(send_one(&stays, first, rx.addr()), 0);
    ASSERT_EQ(send_one(gone.get(), datagram(7, 100), rx.addr()), 0);
    gone.reset(); // its record goes with nothing released
    ASSERT_EQ(send_one(&stays, second, rx.addr()), 0);
    EXPECT_EQ(ravu_p2p_udp_batch_release(stays.batch.get(), &stays.udp), 2);
    EXPECT_EQ(rx.next(), first);
    // The gone socket's datagram left or was dropped at its end; either way
    // nothing of it names a freed record at the release.
    std::vector<uint8_t> got = rx.next();
    if (number_of(got) == 7) {
        got = rx.next();
    }
    EXPECT_EQ(got, second);
}

// The sending queue fills: lo sends at 2 Mbit/s through a token bucket and the
// socket may keep little in flight, so the kernel refuses part of a frame.
TEST(UdpSendBatchPeer, FullSendingQueueLosesNothingTakenAndDropsAsLoneSendsDo)
{
    using ravu_test::LoopbackNamespace;
    if (!LoopbackNamespace::inside()) {
        ASSERT_EQ(LoopbackNamespace::run_current_test(), 0);
        return;
    }
    ASSERT_EQ(std::system("ip link set lo mtu 1500 && "
                          "tc qdisc add dev lo root tbf rate 2mbit burst 1600 limit 1000000"),
              0)
        << "needs tc (iproute2) with the tbf queue";
    const int quiet = ravu_p2p_log_set_quiet(1);
    stuntest::TestLoop loop;
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "lone");
        constexpr uint32_t kCount = 20;
        Receiver rx;
        Sender tx(loop.get());
        int small = 4096;
        ASSERT_EQ(uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(&tx.udp), &small), 0);
        uint64_t dropped = 0;
        int taken = 0;
        if (held) {
            ravu_p2p_udp_batch_hold(&tx.batch);
        }
        for (uint32_t i = 0; i < kCount; ++i) {
            const int r = send_one(&tx, datagram(i, 1200), rx.addr());
            dropped += r < 0 ? 1 : 0;
            taken += r > 0 ? 1 : 0;
        }
        if (held) {
            taken = ravu_p2p_udp_batch_release(tx.batch.get(), &tx.udp);
            dropped = tx.batch->dropped;
        }
        EXPECT_EQ(static_cast<uint64_t>(taken) + dropped, kCount);
        EXPECT_GT(dropped, 0u) << "the queue never filled: the case tests nothing";
        EXPECT_GT(taken, 0);
        // Behind what the kernel took, on the same link: a marker on a socket
        // that may queue all it wants. Everything taken arrives before it.
        Sender other(loop.get());
        const std::vector<uint8_t> marker = datagram(1000, 8);
        ASSERT_EQ(send_one(&other, marker, rx.addr()), 8);
        std::vector<uint32_t> got;
        for (std::vector<uint8_t> d = rx.next(); d != marker; d = rx.next()) {
            ASSERT_FALSE(d.empty()) << "the marker never came";
            ASSERT_EQ(d, datagram(number_of(d), 1200));
            got.push_back(number_of(d));
        }
        EXPECT_EQ(got.size(), static_cast<size_t>(taken));
        for (size_t k = 1; k < got.size(); ++k) {
            EXPECT_LT(got[k - 1], got[k]) << "out of order at " << k;
        }
        // The kernel takes the first ones; what it refuses is each dropped,
        // never resent later out of turn.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], 0u);
    }
    ravu_p2p_log_set_quiet(quiet);
}

} // namespace
