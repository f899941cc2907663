// A flood of connections on loopback from an address of its own, 1,000 a
// second, each closed at once, held open, or holding half a frame: the
// phone's client still connects, shows the key and is answered within 2 s
// (the wait's own bound), also when its first frame comes a second after
// its connection (while the flood turns over all of the device's slots),
// and a key holder keeps its slot throughout. The figures (the phone's answer
// time, the server's accepts and the CPU of "lpc_task") are printed.
#include "lan_peer_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace lan_flood_peer_test
{

namespace
{

using Clock = std::chrono::steady_clock;

enum class Mode { CLOSED, HELD, HALF };

constexpr uint32_t kFloodAddr = 0x7F000002; // 127.0.0.2; the phone is 127.0.0.1

// Connects rate times a second until stopped; each connection is closed at
// once, or kept (with half a heartbeat sent, for HALF) among the last 256.
class Flood
{
public:
    Flood(Mode mode, int rate) : mode_(mode), rate_(rate), thread_([this] { run(); }) {}
    ~Flood()
    {
        stop_ = true;
        thread_.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    long connects() const { return connects_; }
    bool bind_failed() const { return bind_failed_; }

private:
    void run()
    {
        std::deque<int> kept;
        const std::string half = lantest::app_frame(1, 9, "").substr(0, 12);
        auto next = Clock::now();
        const auto step = std::chrono::microseconds(1000000 / rate_);
        while (!stop_) {
            next += step;
            std::this_thread::sleep_until(next);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // Another machine than the phone's: a source address of its own.
            sockaddr_in src{};
            src.sin_family = AF_INET;
            src.sin_addr.s_addr = htonl(kFloodAddr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
                bind_failed_ = true;
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(LAN_TCP_PORT);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)); // in progress or done
            ++connects_;
            if (mode_ == Mode::CLOSED) {
                close(fd);
                continue;
            }
            if (mode_ == Mode::HALF) {
                (void)send(fd, half.data(), half.size(), MSG_NOSIGNAL);
            }
            kept.push_back(fd);
            if (kept.size() > 256) {
                close(kept.front());
                kept.pop_front();
            }
        }
        for (int fd : kept) {
            close(fd);
        }
    }

    Mode mode_;
    int rate_;
    std::atomic<bool> stop_{false};
    std::atomic<long> connects_{0};
    std::atomic<bool> bind_failed_{false};
    std::thread thread_;
};

// CPU seconds "lpc_task" has used.
double server_cpu_s()
{
    DIR* d = opendir("/proc/self/task");
    double s = 0;
    for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "lpc_task") {
            continue;
        }
        std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string f;
        long ut = 0;
        long st = 0;
        for (int i = 3; i <= 15 && rest >> f; ++i) {
            ut = i == 14 ? std::stol(f) : ut;
            st = i == 15 ? std::stol(f) : st;
        }
        s = static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    if (d != nullptr) {
        closedir(d);
    }
    return s;
}

// The phone: connects, waits late_ms, and sends a signed query; the
// milliseconds from the query until its answer came, or -1 when none came
// within 2 s of the connect's start plus late_ms.
long long phone_answered_ms(int* fd_out, TIME_T t, UINT_T seq, int late_ms = 0)
{
    const std::string query = lantest::app_frame(90, 10, lantest::pack("{}", t, seq));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LAN_TCP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *fd_out = fd;
    auto start = Clock::now();
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        return -1;
    }
    if (late_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
        start = Clock::now();
    }
    if (send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
        return -1;
    }
    const lantest::GwFrame f = lantest::gw_frame(fd);
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return f.type == 10 && ms <= 2000 ? ms : -1;
}

class LanFloodPeer : public LanLinkPeer
{
};

TEST_F(LanFloodPeer, ThePhoneGetsInUnderAThousandConnectsASecond)
{
    RERUN_OUTSIDE();
    sync_clock();
    set_cache_bool(1, true, VALID_CLOUD);
    TIME_T t = static_cast<TIME_T>(time(nullptr));
    // A key holder from before the flood.
    int holder = -1;
    ASSERT_GE(phone_answered_ms(&holder, t++, 1), 0);
    ASSERT_EQ(1, lan_pro_cntl_get_keyed_connect_cnt());
    const struct {
        const char* what;
        Mode mode;
    } rows[] = {{"closed at once", Mode::CLOSED}, {"held open", Mode::HELD}, {"half a frame", Mode::HALF}};
    UINT_T seq = 10;
    for (const auto& r : rows) {
        LAN_SERVER_STATS_S s0{};
        lan_pro_cntl_get_stats(&s0);
        const double cpu0 = server_cpu_s();
        const auto f0 = Clock::now();
        long connects = 0;
        std::vector<long long> answered;
        {
            Flood flood(r.mode, 1000);
            // The flood has turned over more connections than the device keeps
            // without the key (300 of them) before each try.
            for (int i = 0; i < 3; ++i) {
                LAN_SERVER_STATS_S before{};
                lan_pro_cntl_get_stats(&before);
                ASSERT_TRUE(ravu_test::wait_until([&before] {
                    LAN_SERVER_STATS_S now{};
                    lan_pro_cntl_get_stats(&now);
                    return now.accepted >= before.accepted + 300;
                })) << r.what;
                int fd = -1;
                // The last try's first frame comes a second late.
                answered.push_back(phone_answered_ms(&fd, t++, seq++, i == 2 ? 1000 : 0));
                close(fd);
                EXPECT_TRUE(lantest::heartbeat(holder)) << r.what; // never pushed out
            }
            connects = flood.connects();
            EXPECT_FALSE(flood.bind_failed()) << "the flood could not bind 127.0.0.2";
        }
        const double secs = std::chrono::duration<double>(Clock::now() - f0).count();
        LAN_SERVER_STATS_S s1{};
        lan_pro_cntl_get_stats(&s1);
        const double cpu = server_cpu_s() - cpu0;
        for (long long ms : answered) {
            EXPECT_GE(ms, 0) << r.what << ": the phone was not answered within 2 s";
        }
        std::printf(
            "flood %-14s %ld connects in %.2f s (%.0f/s); phone answered in %lld, %lld, %lld (1 s late) ms; "
            "server accepted %u, gave way %u, refused %u, seconds held back %u; lpc_task CPU %.2f s "
            "(%.1f %% of a core)\n",
            r.what, connects, secs, static_cast<double>(connects) / secs, answered[0], answered[1],
            answered[2], s1.accepted - s0.accepted, s1.gave_way - s0.gave_way, s1.refused - s0.refused,
            s1.held_back - s0.held_back, cpu, 100.0 * cpu / secs);
        EXPECT_LE(lan_pro_cntl_get_valid_connect_cnt(), LAN_SLOT_MAX);
    }
    EXPECT_TRUE(lantest::heartbeat(holder));
    close(holder);
}

} // namespace

} // namespace lan_flood_peer_test
