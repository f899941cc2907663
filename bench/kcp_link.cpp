// links: p2p
// KCP goodput and message latency. Clean link: the in-process simulated link
// on its virtual clock, against the design cap of 31 datagrams per 10 ms
// flush. Impaired link: real UDP (KCP with the engine's settings) and Linux
// TCP between two network namespaces joined by a user-space impairment proxy
// on TUN devices (loss both ways, fixed delay, a 100 Mbit/s bottleneck), so
// both protocols cross exactly the same link. Needs root; skipped otherwise.
#include "../tests/p2p/impaired_link.h"
#include "../tests/p2p/kcp_sim_link.h"
#include "p2p/kcp/ikcp.h"
#include "p2p/p2p_log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// The size of every KCP and TCP message here, and the unit the goodput counters are built from.
constexpr uint32_t kMsg = 1300; // the engine's chunk

// Time comes from the simulated pair's virtual clock (pair.now), not the wall. The arg is the
// round trip in ms, split evenly into a one-way delay each way.
void BM_KcpCleanLinkGoodput(benchmark::State& state)
{
    const auto rtt = static_cast<uint32_t>(state.range(0));
    double goodput = 0;
    for (auto _ : state) {
        kcpsim::Impairment imp;
        imp.delay_ms = rtt / 2;
        kcpsim::Pair pair(imp, imp, 1);
        constexpr uint32_t kCount = 20000;
        uint32_t next = 0;
        uint32_t got = 0;
        std::vector<char> msg(kMsg, 'm');
        std::array<char, 2048> buf{};
        const uint32_t start = pair.now;
        while (got < kCount) {
            // Queues messages as long as pair.send accepts them, so the sender stays full. A
            // refused send waits for a later step.
            while (next < kCount && pair.send(pair.a, msg)) {
                ++next;
            }
            // Drains every message delivered to b before the clock moves on.
            while (ikcp_recv_mbufwithdata(pair.b.kcp.get(), buf.data(), static_cast<int>(buf.size())) > 0) {
                ++got;
            }
            pair.step();
        }
        // Bits delivered per virtual second, in Mbit/s. 20000 messages of 1300 bytes in 8000 ms
        // gives 26 Mbit/s.
        goodput = double(kCount) * kMsg * 8 / ((pair.now - start) / 1000.0) / 1e6;
    }
    state.counters["goodput_Mbit_s"] = goodput;
    // 31 datagrams of 1300 bytes every 10 ms is 322400 bits per 10 ms, which is about 32.24
    // Mbit/s.
    state.counters["cap_Mbit_s"] = 31.0 * kMsg * 8 / 0.010 / 1e6;
}
BENCHMARK(BM_KcpCleanLinkGoodput)->Arg(20)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

// ---- impaired link through TUN devices in two namespaces ----

using impairedlink::ImpairedNet;
using impairedlink::in_netns;
using impairedlink::now_us;

// Paced writers send one message every 5 ms: waits for the next slot.
void wait_for_pace(uint64_t& next, const std::atomic<bool>& stop)
{
    // Sleeps in 0.5 ms steps until the slot. It returns early once stop is set, so a paced writer
    // can exit promptly.
    while (now_us() < next && !stop) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Slots advance from the previous slot, not from now, so the long-run rate stays 200 per
    // second even after a late wake. A writer that falls behind sends back-to-back until it
    // catches up.
    next += 5000;
}

// Holds the results of one impaired-link run, filled by the reading side and turned into counters
// by report.
struct Stats {
    std::vector<double> latency_ms;
    uint64_t bytes = 0;
    double seconds = 0;
    int max_waitsnd = 0;

    void report(benchmark::State& state) const
    {
        // report is const, so it sorts a copy of the samples.
        auto lat = latency_ms;
        std::sort(lat.begin(), lat.end());
        double mean = 0;
        for (double l : lat) {
            mean += l;
        }
        // Counts only delivered message bytes over the run's wall time, and gives 0 for a
        // zero-length run.
        state.counters["goodput_Mbit_s"] = seconds > 0 ? double(bytes) * 8 / seconds / 1e6 : 0;
        if (!lat.empty()) {
            state.counters["lat_mean_ms"] = mean / double(lat.size());
            // The p99 index floors. With 1000 samples it is index 990, and for any non-empty
            // vector it stays below the size.
            state.counters["lat_p99_ms"] = lat[lat.size() * 99 / 100];
            state.counters["lat_max_ms"] = lat.back();
        }
        state.counters["msgs"] = double(lat.size());
        // Only run_kcp sets max_waitsnd, so this counter appears on KCP runs only.
        if (max_waitsnd > 0) {
            state.counters["max_waitsnd"] = max_waitsnd;
        }
    }
};

// The first 8 bytes of each message carry its send time in microseconds. age_ms subtracts it from
// the same now_us in the same process, so the two clocks match.
void stamp(char* msg, uint64_t us)
{
    memcpy(msg, &us, sizeof(us));
}

double age_ms(const char* msg)
{
    uint64_t us = 0;
    memcpy(&us, msg, sizeof(us));
    return double(now_us() - us) / 1000.0;
}

// The socket is created inside the given namespace and stays bound to it afterwards. Both ends use
// port 40000 and connect to each other, so plain send and recv need no address.
int udp_socket(const std::string& ns, const char* self, const char* peer)
{
    return in_netns(ns, [&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(40000);
        inet_pton(AF_INET, self, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        inet_pton(AF_INET, peer, &a.sin_addr);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        return fd;
    });
}

// This is KCP's output callback. user is the pointer to this side's fd passed to ikcp_create, and
// each datagram goes out in one send.
int udp_out(const char* buf, int len, ikcpcb*, void* user)
{
    return static_cast<int>(send(*static_cast<int*>(user), buf, static_cast<size_t>(len), 0));
}

// paced: 200 messages per second (2 Mbit/s); else as fast as the queue takes.
Stats run_kcp(const ImpairedNet& net, bool paced, double seconds)
{
    // fd[0] and kcp[0] are the sending side in the first namespace. fd[1] and kcp[1] are the
    // receiving side in the second.
    std::array<int, 2> fd = {udp_socket(net.ns(0), "192.0.2.1", "192.0.2.2"),
                             udp_socket(net.ns(1), "192.0.2.2", "192.0.2.1")};
    ravu_mem_pool* pool = ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100);
    std::array<ravu_mbuf_queue*, 4> q{};
    for (auto& x : q) {
        x = ravu_mbuf_queue_create(320 * 1600, pool);
    }
    std::array<ikcpcb*, 2> kcp = {ikcp_create(1, &fd[0], q[0], q[1]), ikcp_create(1, &fd[1], q[2], q[3])};
    for (ikcpcb* k : kcp) {
        ikcp_setoutput(k, udp_out);
        ikcp_wndsize(k, 320, 320);
        // In KCP's nodelay call the arguments are: nodelay off, a 10 ms internal interval, fast
        // resend after 20 duplicate acks, and congestion control off (nc = 1).
        ikcp_nodelay(k, 0, 10, 20, 1);
        // An MTU of 1400 fits one 1300-byte message plus KCP's segment header in a single
        // datagram.
        ikcp_setmtu(k, 1400);
    }
    Stats st;
    std::atomic<bool> stop{false};
    const uint64_t t0 = now_us();
    std::thread writer([&] {
        std::vector<char> msg(kMsg, 'k');
        uint64_t next = now_us();
        while (!stop) {
            if (paced) {
                wait_for_pace(next, stop);
            }
            ravu_mbuf* m = nullptr;
            // When q[0] has no free mbuf the writer sleeps 1 ms and retries. In bulk mode this
            // lets KCP's draining of the queue set the rate.
            while (!stop &&
                   (m = ravu_mbuf_alloc(q[0], IKCP_MBUF_HEADROOM + kMsg, IKCP_MBUF_HEADROOM)) == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // A null here only happens when stop was set while waiting for an mbuf.
            if (m == nullptr) {
                break;
            }
            stamp(msg.data(), now_us());
            memcpy(m->data, msg.data(), kMsg);
            ikcp_send_mbuf(kcp[0], m, kMsg);
        }
    });
    // The event loop: input, 5 ms ticks, and the reader.
    std::vector<char> buf(4096);
    uint64_t next_tick = now_us();
    const auto end = t0 + static_cast<uint64_t>(seconds * 1e6);
    while (now_us() < end) {
        pollfd fds[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
        // The 1 ms poll timeout bounds how late a tick or a read can be.
        poll(fds, 2, 1);
        // KCP time is wall milliseconds cut to 32 bits. The same value is given to every input and
        // update in this pass.
        const auto ms = static_cast<uint32_t>(now_us() / 1000);
        for (int i = 0; i < 2; ++i) {
            ssize_t n = 0;
            // The sockets are non-blocking, so each inner loop drains its socket until recv fails.
            // Every datagram is fed to that side's KCP: acks reach kcp[0] and data reaches kcp[1].
            while ((n = recv(fd[i], buf.data(), buf.size(), 0)) > 0) {
                ikcp_input(kcp[i], buf.data(), static_cast<long>(n), ms);
            }
        }
        // Updates run on a fixed 5 ms grid. At each tick max_waitsnd keeps the largest sender
        // backlog seen.
        if (now_us() >= next_tick) {
            next_tick += 5000;
            ikcp_update(kcp[0], ms);
            ikcp_update(kcp[1], ms);
            st.max_waitsnd = std::max(st.max_waitsnd, ikcp_waitsnd(kcp[0]));
        }
        int n = 0;
        // Each message is read as its own unit, with its send stamp at the start of the buffer.
        while ((n = ikcp_recv_mbufwithdata(kcp[1], buf.data(), static_cast<int>(buf.size()))) > 0) {
            st.bytes += static_cast<uint64_t>(n);
            st.latency_ms.push_back(age_ms(buf.data()));
        }
    }
    // The writer is stopped and joined before the KCP objects and queues it uses are released.
    stop = true;
    writer.join();
    st.seconds = double(now_us() - t0) / 1e6;
    for (ikcpcb* k : kcp) {
        ikcp_release(k);
    }
    for (auto* x : q) {
        ravu_mbuf_queue_destroy(x);
    }
    ravu_mem_pool_destroy(pool);
    close(fd[0]);
    close(fd[1]);
    return st;
}

Stats run_tcp(const ImpairedNet& net, bool paced, double seconds)
{
    // The listener exists before the client connects from the other namespace.
    const int lfd = in_netns(net.ns(1), [] {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(40001);
        inet_pton(AF_INET, "192.0.2.2", &a.sin_addr);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(s, 1);
        return s;
    });
    const int cfd = in_netns(net.ns(0), [] {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        // TCP_NODELAY sends each message without Nagle's wait, which brings TCP closer to KCP's
        // per-message sends.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(40001);
        inet_pton(AF_INET, "192.0.2.2", &a.sin_addr);
        return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? s : -1;
    });
    // accept runs only after a successful connect; the backlog of 1 holds that one connection.
    const int afd = cfd >= 0 ? accept(lfd, nullptr, nullptr) : -1;
    Stats st;
    if (afd < 0) {
        close(lfd);
        if (cfd >= 0) {
            close(cfd);
        }
        return st;
    }
    // The 100 ms timeouts make blocked send and recv calls return, so the loops can check the end
    // time and stop.
    timeval tv{0, 100000};
    setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(afd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::atomic<bool> stop{false};
    const uint64_t t0 = now_us();
    std::thread writer([&] {
        std::vector<char> msg(kMsg, 't');
        uint64_t next = now_us();
        while (!stop) {
            if (paced) {
                wait_for_pace(next, stop);
            }
            stamp(msg.data(), now_us());
            size_t off = 0;
            // Loops over partial sends. A timeout (EAGAIN) or EINTR retries until stop, and any
            // other error ends the writer.
            while (off < kMsg && !stop) {
                const ssize_t n = send(cfd, msg.data() + off, kMsg - off, MSG_NOSIGNAL);
                if (n > 0) {
                    off += static_cast<size_t>(n);
                } else if (errno != EAGAIN && errno != EINTR) {
                    return;
                }
            }
        }
    });
    std::vector<char> msg(kMsg);
    size_t have = 0;
    const auto end = t0 + static_cast<uint64_t>(seconds * 1e6);
    while (now_us() < end) {
        // Reads no further than the current message, so each message is reassembled in msg before
        // its stamp is read. A timeout returns -1 and just rechecks the clock.
        const ssize_t n = recv(afd, msg.data() + have, kMsg - have, 0);
        if (n <= 0) {
            continue;
        }
        have += static_cast<size_t>(n);
        if (have == kMsg) {
            st.bytes += kMsg;
            st.latency_ms.push_back(age_ms(msg.data()));
            have = 0;
        }
    }
    // Time is taken before stopping, so goodput covers exactly the receive window.
    st.seconds = double(now_us() - t0) / 1e6;
    stop = true;
    // Shuts the socket down before join, so any later send by the writer fails and the writer
    // returns.
    shutdown(cfd, SHUT_RDWR);
    writer.join();
    close(afd);
    close(cfd);
    close(lfd);
    return st;
}

// Args: loss in percent, round trip in ms, 0 KCP / 1 TCP, 1 paced / 0 bulk.
void BM_ImpairedLink(benchmark::State& state)
{
    if (geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    ravu_p2p_log_set_quiet(1);
    // Loss comes in percent, so 5 becomes 0.05.
    const double loss = double(state.range(0)) / 100.0;
    const auto rtt = static_cast<uint32_t>(state.range(1));
    const bool tcp = state.range(2) == 1;
    const bool paced = state.range(3) == 1;
    for (auto _ : state) {
        // Builds a fresh set of namespaces and TUN devices for each run.
        ImpairedNet net(loss, rtt);
        if (!net.ok()) {
            state.SkipWithError("cannot set up the namespaces and TUN devices");
            return;
        }
        const Stats st = tcp ? run_tcp(net, paced, 6.0) : run_kcp(net, paced, 6.0);
        st.report(state);
    }
    state.SetLabel(std::string(tcp ? "tcp" : "kcp") + (paced ? " paced 2Mbit/s" : " bulk"));
}
// Five loss rates, two round trips, two protocols and two modes make 40 runs, each one iteration
// of about 6 s.
BENCHMARK(BM_ImpairedLink)
    ->ArgsProduct({{0, 1, 5, 10, 20}, {50, 200}, {0, 1}, {1, 0}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
