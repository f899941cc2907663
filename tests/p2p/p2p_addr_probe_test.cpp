// The address-family probe, run inside a network namespace of its own so the
// host's interfaces do not decide the answer.
#include "p2p/util/addr_probe.h"

#include "common/need.h"
#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

class NetNs
{
public:
    NetNs() : name_("p2ptest" + std::to_string(getpid()))
    {
        int rc = -1;
        ravu_test::run_command("ip netns add " + name_ + " 2>&1", &rc);
        ok_ = rc == 0;
    }
    ~NetNs()
    {
        if (ok_) {
            ravu_test::run_command("ip netns delete " + name_ + " 2>&1");
        }
    }
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;
    bool ok() const { return ok_; }
    bool ip(const std::string& args) const
    {
        int rc = -1;
        ravu_test::run_command("ip -n " + name_ + " " + args + " 2>&1", &rc);
        return rc == 0;
    }

    // Runs the probe on a thread that has entered the namespace (the network
    // namespace belongs to the thread, so the rest of the test is untouched).
    bool probe(int* v4, int* v6) const
    {
        bool entered = false;
        std::thread t([&] {
            const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) {
                ravu_p2p_check_system_ipv4_ipv6(v4, v6);
            }
        });
        t.join();
        return entered;
    }

    // Probes until both flags read as wanted or the deadline passes (links
    // come up asynchronously).
    bool probe_until(int want_v4, int want_v6) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int v4 = -1;
        int v6 = -1;
        while (probe(&v4, &v6) && (v4 != want_v4 || v6 != want_v6) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return v4 == want_v4 && v6 == want_v6;
    }

private:
    std::string name_;
    bool ok_ = false;
};

TEST(P2pAddrProbe, OnlyUsableAddressesCount)
{
    NetNs ns;
    RAVU_NEED_UP("netns", ns.ok(), "ip netns add failed");
    int v4 = -1;
    int v6 = -1;
    ASSERT_TRUE(ns.probe(&v4, &v6));
    EXPECT_EQ(v4, 0);
    EXPECT_EQ(v6, 0);

    ASSERT_TRUE(ns.ip("link set lo up"));
    ASSERT_TRUE(ns.ip("link add p2pv0 type veth peer name p2pv1"));
    ASSERT_TRUE(ns.ip("addr add 169.254.3.3/16 dev p2pv0"));
    ASSERT_TRUE(ns.ip("addr add fe80::3/64 dev p2pv0 nodad"));
    ASSERT_TRUE(ns.ip("addr add 192.0.2.10/24 dev p2pv0"));
    ASSERT_TRUE(ns.ip("link set p2pv0 up"));
    ASSERT_TRUE(ns.ip("link set p2pv1 up"));
    EXPECT_TRUE(ns.probe_until(1, 0));
    ASSERT_TRUE(ns.ip("addr add 2001:db8::10/64 dev p2pv0 nodad"));
    EXPECT_TRUE(ns.probe_until(1, 1));

    // With the link up and running, loopback and link-local addresses alone
    // count for neither family.
    ASSERT_TRUE(ns.ip("addr del 192.0.2.10/24 dev p2pv0"));
    ASSERT_TRUE(ns.ip("addr del 2001:db8::10/64 dev p2pv0"));
    ASSERT_TRUE(ns.probe(&v4, &v6));
    EXPECT_EQ(v4, 0);
    EXPECT_EQ(v6, 0);
}

} // namespace
