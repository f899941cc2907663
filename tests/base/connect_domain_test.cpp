/*
 * Tests connecting to a host name or dotted address with the platform resolver set offline, so
 * only names mapped in the fixture resolve and every look-up is counted. The fixture empties the
 * DNS cache and resets the resolver before and after each test, so look-up counts start from zero.
 * The tests cover a loopback listener reached by name and by address, a refused port that drops
 * the cached address, hosts that cannot be resolved, null arguments, and a child process with no
 * free descriptors that times the retries.
 */
#include "base/net/connect_domain.h"
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"

#include "common/free_port.h"
#include "loopback_util.h"
#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/resource.h>

namespace
{

using testutil::Fd;

class ConnectToDomain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unw_init_dns_cache();
        unw_register_extern_gethostbyname(nullptr);
        unw_clear_all_dns_cache();
        plat_resolver_reset();
        plat_resolver_set_offline(true);
        plat_resolver_map("gateway.test", 0x7F000001);
    }
    void TearDown() override
    {
        unw_clear_all_dns_cache();
        plat_resolver_reset();
    }
};

TEST_F(ConnectToDomain, ByNameAndByDottedAddressToALoopbackListener)
{
    uint16_t port = 0;
    Fd listener(ravu_test::listen_loopback(&port));
    ASSERT_GE(listener.get(), 0);

    // Starts at -5 so success must overwrite it, and the descriptor must be above the three
    // standard streams.
    INT_T fd = -5;
    ASSERT_EQ(unw_connect_to_domain(&fd, "gateway.test", port, 2, 3000), 0);
    Fd by_name(fd);
    ASSERT_GT(fd, 2);
    Fd accepted(unw_accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);
    ASSERT_EQ(unw_send(fd, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(unw_recv_nd_size(accepted.get(), buf, 2, 2), 2);
    timeval tv{};
    socklen_t len = sizeof(tv);
    // The 3000 ms argument is expected to show up as a 3 s send timeout on the socket.
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3);
    // Resolving the name took one resolver look-up.
    EXPECT_EQ(plat_resolver_lookups(), 1u);

    // A dotted address is never looked up.
    ASSERT_EQ(unw_connect_to_domain(&fd, "127.0.0.1", port, 0, 1000), 0);
    Fd by_addr(fd);
    EXPECT_EQ(plat_resolver_lookups(), 1u);
}

TEST_F(ConnectToDomain, ClosedPortFailsWithMinusOneAndForgetsTheCachedAddress)
{
    const ravu_test::HeldPort closed(SOCK_STREAM, ravu_test::HeldPort::refusing);
    const uint16_t port = closed.port();
    ASSERT_NE(port, 0);
    UNW_IP_ADDR_T a = 0;
    // Puts the address into the cache with the only resolver look-up.
    ASSERT_EQ(unw_gethostbyname("gateway.test", &a), 0);
    ASSERT_EQ(plat_resolver_lookups(), 1u);

    INT_T fd = 0;
    // On failure the descriptor is set to -1 as well as the -1 return.
    EXPECT_EQ(unw_connect_to_domain(&fd, "gateway.test", port, 0, 1000), -1);
    EXPECT_EQ(fd, -1);
    // Served from the cache for the attempt, then dropped: the next look-up is fresh.
    EXPECT_EQ(plat_resolver_lookups(), 1u);
    ASSERT_EQ(unw_gethostbyname("gateway.test", &a), 0);
    EXPECT_EQ(plat_resolver_lookups(), 2u);
}

TEST_F(ConnectToDomain, UnresolvableOrMalformedHostFails)
{
    // An unmapped name, an octet above 255, an empty name and a leading dash all fail.
    const char* hosts[] = {"unknown.test", "300.1.2.3", "", "-x"};
    for (const char* h : hosts) {
        INT_T fd = 0;
        EXPECT_EQ(unw_connect_to_domain(&fd, h, 80, 0, 1000), -1) << h;
        EXPECT_EQ(fd, -1) << h;
    }
    // A null descriptor pointer fails, and a null host fails while still setting the descriptor to
    // -1.
    EXPECT_EQ(unw_connect_to_domain(nullptr, "gateway.test", 80, 0, 1000), -1);
    INT_T fd = 0;
    EXPECT_EQ(unw_connect_to_domain(&fd, nullptr, 80, 0, 1000), -1);
    EXPECT_EQ(fd, -1);
}

// Runs in a child process, whose descriptor limit it may exhaust.
int connect_without_free_descriptors()
{
    // A limit of 64, then duplicating descriptors until dup fails, leaves none for the socket;
    // each failing step exits with its own status (10, 11, 12) for the parent to read.
    rlimit lim{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return 10;
    }
    while (dup(0) >= 0) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    INT_T fd = 0;
    // The expected timing assumes three tries, one more than the retry argument of 2.
    const int ret = unw_connect_to_domain(&fd, "127.0.0.1", 9, 2, 1000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (ret != -1 || fd != -1) {
        return 11;
    }
    // Three tries with a 1 s pause between them.
    return ms >= 1950 && ms < 20000 ? 0 : 12;
}

TEST(ConnectToDomainSlow, RetriesSocketCreationOneSecondApart)
{
    // Forking keeps the lowered limit and the used-up descriptors out of the test process, and
    // _exit skips the child's exit handlers and static destructors.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(connect_without_free_descriptors());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
