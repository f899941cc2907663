// An impaired link between two network namespaces joined only by a
// user-space proxy on TUN devices, shared by the KCP benchmark and the engine
// session tests. Needs root (namespaces, /dev/net/tun).
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace impairedlink
{

using Clock = std::chrono::steady_clock;

inline uint64_t now_us()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

inline int sh(const std::string& cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Runs f inside the named namespace on this thread, then returns.
template <class F> auto in_netns(const std::string& ns, F f)
{
    const int self = open("/proc/self/ns/net", O_RDONLY);
    const int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    setns(target, CLONE_NEWNET);
    auto r = f();
    setns(self, CLONE_NEWNET);
    close(target);
    close(self);
    return r;
}

// Runs fn on a new thread that entered the named namespace (threads it
// starts stay there) and waits for it.
inline void run_in_ns(const std::string& ns, const std::function<void()>& fn)
{
    std::thread t([&] {
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
        if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) {
            fn();
        } else {
            fprintf(stderr, "cannot enter namespace %s\n", ns.c_str());
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    t.join();
}

inline int open_tun(const char* name)
{
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Two namespaces, 192.0.2.1 and 192.0.2.2, whose only path is the proxy:
// loss both ways (seeded), a fixed delay and a 100 Mbit/s bottleneck. The
// kernel here has no netem, so the impairment is done in user space.
class ImpairedNet
{
public:
    // prefix names the two namespaces (prefix + "A" and "B", with the pid).
    ImpairedNet(double loss, uint32_t rtt_ms, const std::string& prefix = "kcpb", uint64_t seed = 7)
        : loss_(loss), one_way_us_(rtt_ms * 500ull), seed_(seed)
    {
        const std::string tag = std::to_string(getpid());
        ns_[0] = prefix + "A" + tag;
        ns_[1] = prefix + "B" + tag;
        for (const auto& ns : ns_) {
            if (sh("ip netns add " + ns) != 0) {
                return;
            }
        }
        for (int i = 0; i < 2; ++i) {
            tun_[i] = in_netns(ns_[i], [] { return open_tun("kt0"); });
            const std::string self = i == 0 ? "192.0.2.1" : "192.0.2.2";
            const std::string peer = i == 0 ? "192.0.2.2" : "192.0.2.1";
            if (tun_[i] < 0 ||
                sh("ip -n " + ns_[i] + " addr add " + self + " peer " + peer + " dev kt0") != 0 ||
                sh("ip -n " + ns_[i] + " link set kt0 up") != 0 ||
                sh("ip -n " + ns_[i] + " link set lo up") != 0) {
                return;
            }
        }
        ok_ = true;
        proxy_ = std::thread([this] { run(); });
    }

    ~ImpairedNet()
    {
        stop_ = true;
        if (proxy_.joinable()) {
            proxy_.join();
        }
        for (int fd : tun_) {
            if (fd >= 0) {
                close(fd);
            }
        }
        for (const auto& ns : ns_) {
            sh("ip netns del " + ns);
        }
    }

    bool ok() const { return ok_; }
    const std::string& ns(int i) const { return ns_[i]; }

    // Chosen drops beside the seeded loss: called for every IP packet with
    // its direction (0: from ns(0), 1: from ns(1)), bytes, size and the
    // 1-based count of packets read in that direction; true drops it.
    using DropPredicate = std::function<bool(int dir, const uint8_t* ip, size_t size, uint64_t count)>;
    void set_drop(DropPredicate pred)
    {
        std::lock_guard<std::mutex> lock(drop_mutex_);
        drop_ = std::move(pred);
    }

private:
    struct Packet {
        uint64_t due;
        std::vector<char> bytes;
    };

    // Each direction: loss, then a FIFO bottleneck (tail drop past 100 ms of
    // backlog), then the propagation delay.
    void run()
    {
        std::mt19937_64 rng(seed_);
        std::uniform_real_distribution<double> u(0, 1);
        std::array<std::deque<Packet>, 2> queue;
        std::array<uint64_t, 2> busy_until{};
        std::array<uint64_t, 2> count{};
        constexpr double kRateBytesPerUs = 100e6 / 8 / 1e6; // above KCP's own cap
        std::vector<char> buf(65536);
        while (!stop_) {
            uint64_t now = now_us();
            int wait_ms = 1;
            pollfd fds[2] = {{tun_[0], POLLIN, 0}, {tun_[1], POLLIN, 0}};
            poll(fds, 2, wait_ms);
            now = now_us();
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & POLLIN) == 0) {
                    continue;
                }
                for (int k = 0; k < 256; ++k) { // non-blocking: stops at EAGAIN
                    const ssize_t n = read(tun_[i], buf.data(), buf.size());
                    if (n <= 0) {
                        break;
                    }
                    ++count[i];
                    if (u(rng) < loss_ || chosen_drop(i, buf.data(), static_cast<size_t>(n), count[i])) {
                        continue;
                    }
                    const uint64_t start = std::max(now, busy_until[i]);
                    if (start - now > 100000) {
                        continue; // bottleneck queue full
                    }
                    busy_until[i] = start + static_cast<uint64_t>(static_cast<double>(n) / kRateBytesPerUs);
                    queue[i].push_back(
                        Packet{busy_until[i] + one_way_us_, std::vector<char>(buf.data(), buf.data() + n)});
                    if (poll(&fds[i], 1, 0) <= 0) {
                        break;
                    }
                }
            }
            for (int i = 0; i < 2; ++i) {
                while (!queue[i].empty() && queue[i].front().due <= now) {
                    const auto& p = queue[i].front().bytes;
                    (void)!write(tun_[1 - i], p.data(), p.size());
                    queue[i].pop_front();
                }
            }
        }
    }

    bool chosen_drop(int dir, const char* ip, size_t size, uint64_t count)
    {
        std::lock_guard<std::mutex> lock(drop_mutex_);
        return drop_ && drop_(dir, reinterpret_cast<const uint8_t*>(ip), size, count);
    }

    double loss_;
    uint64_t one_way_us_;
    uint64_t seed_;
    std::array<std::string, 2> ns_;
    std::array<int, 2> tun_{-1, -1};
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex drop_mutex_;
    DropPredicate drop_;
    std::thread proxy_;
};

} // namespace impairedlink
