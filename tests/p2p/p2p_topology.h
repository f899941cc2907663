// The test topology of the P2P tests (see p2p_topology.sh): hosts a and b and
// server s in network namespaces joined through router r, coturn as the
// STUN/TURN server, and ways to run code inside a host namespace.
//
//   host a   192.0.2.10      2001:db8:a::10
//   host b   203.0.113.10    2001:db8:b::10
//   server   198.51.100.2/.3 2001:db8:5::2/::3, 2001:db8:64::c633:6402 (NAT64 of .2)
//   router   198.51.100.4 and .5 on the server link, for the NAT profiles (nat())
//   names on a and b: "stun.nat64.test" (IPv6 only), "stun4.test" (IPv4 only),
//                     "nat1.v6.test", "nat2.v6.test" (IPv6 only: 2001:db8:5::2, ::3),
//                     "relay6.test" (IPv6 only, 2001:db8:5::2)
//
// Topology(Topology::kLan) is the LAN segment of the device tests instead:
// "dev" 192.0.2.20 and "app" 192.0.2.30-.32 on one veth pair.
#pragma once

#include "common/loopback_namespace.h"
#include "common/peer_ports.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "p2p_test_util.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace p2ptest
{

class Topology
{
public:
    static constexpr const char* kLan = "lan-";

    // kind "" is the P2P topology, kLan the LAN segment.
    explicit Topology(const std::string& kind = "") : kind_(kind)
    {
        static std::atomic<int> counter{0};
        prefix_ =
            (kind_.empty() ? "p2pt" : "lant") + std::to_string(getpid()) + "x" + std::to_string(counter++);
        int rc = -1;
        log_ = ravu_test::run_command(script() + " " + kind_ + "up " + prefix_ + " 2>&1", &rc);
        ok_ = rc == 0;
    }
    ~Topology() { ravu_test::run_command(script() + " " + kind_ + "down " + prefix_ + " 2>&1"); }
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    bool ok() const { return ok_; }
    const std::string& log() const { return log_; }
    // Namespace name of host 'a', 'b', server 's' or router 'r'.
    std::string ns(char host) const { return ns(std::string(1, host)); }
    // Namespace name of a host by its name ("dev", "app" of the LAN segment).
    std::string ns(const std::string& host) const { return prefix_ + "-" + host; }

    // Loads a NAT profile of p2p_topology.sh into the router for host a's
    // traffic towards the server ("none" removes it); the script's output.
    bool nat(const std::string& profile, std::string* out = nullptr) const
    {
        int rc = -1;
        const std::string text =
            ravu_test::run_command(script() + " nat " + prefix_ + " " + profile + " 2>&1", &rc);
        if (out != nullptr) {
            *out = text;
        }
        return rc == 0;
    }

    // Runs a shell command inside the namespace; returns its output.
    std::string exec(char host, const std::string& cmd, int* rc = nullptr) const
    {
        return exec(std::string(1, host), cmd, rc);
    }
    std::string exec(const std::string& host, const std::string& cmd, int* rc = nullptr) const
    {
        return ravu_test::run_command("ip netns exec " + ns(host) + " " + cmd + " 2>&1", rc);
    }

    // Runs fn on a thread that has entered the host's network namespace (the
    // namespace belongs to the thread; the rest of the process stays out).
    // Name lookups need run_self instead: only a process gets the host's
    // own hosts file.
    bool run_in(char host, const std::function<void()>& fn) const
    {
        bool entered = false;
        std::thread t([&] {
            const int fd = open(("/var/run/netns/" + ns(host)).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) {
                fn();
            }
        });
        t.join();
        return entered;
    }

    // Moves the calling thread (one started by run_in) into another host's
    // namespace: sockets made afterwards belong to that host.
    bool enter(char host) const
    {
        const int fd = open(("/var/run/netns/" + ns(host)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return ok;
    }

    // Runs the tests matching filter of this very binary as a process inside
    // the host's namespace, with env ("NAME=value ...") set; returns its exit
    // status (see run_child) and its output in out.
    int run_self(char host, const std::string& filter, const std::string& env, std::string* out) const
    {
        return run_self(std::string(1, host), filter, env, out);
    }
    int run_self(const std::string& host, const std::string& filter, const std::string& env,
                 std::string* out) const
    {
        int rc = -1;
        *out = ravu_test::run_child("ip netns exec " + ns(host) + " " + ravu_test::self_command(filter, env),
                                    &rc);
        return rc;
    }

private:
    static std::string script() { return std::string(RAVU_SOURCE_DIR) + "/tests/p2p/p2p_topology.sh"; }
    std::string kind_;
    std::string prefix_;
    std::string log_;
    bool ok_ = false;
};

// coturn, started in a namespace (or on the host for an empty ns) with the
// given arguments on top of a plain test set-up, stopped when it goes. It
// cannot bind port 0 and tell which port it got: with port 0 it starts on a
// UDP port picked free, and on a fresh one when that was taken before it was
// ready; port() says which.
class Coturn
{
public:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "wonderland";
    static constexpr const char* kRealm = "ravu.test";

    // Listening on the server's first IPv4 and IPv6 addresses and on the NAT64
    // form of the IPv4 one, relaying from 198.51.100.2.
    static std::vector<std::string> topology_args()
    {
        return {"--listening-ip", "198.51.100.2",           "--listening-ip", "2001:db8:5::2",
                "--listening-ip", "2001:db8:64::c633:6402", "--relay-ip",     "198.51.100.2"};
    }

    Coturn(const std::string& ns, uint16_t port, const std::vector<std::string>& args) : ns_(ns), args_(args)
    {
        if (port != 0) {
            launch(port);
            return;
        }
        std::vector<uint16_t> ports;
        picked_ready_ = ravu_test::start_on_free_ports(
            "coturn", 1, SOCK_DGRAM, &ports, [&](const std::vector<uint16_t>& p) { return launch(p[0]); },
            [&] { return state(); }, [&] { stop(); });
        picked_ = true;
    }
    ~Coturn()
    {
        stop();
        unlink(log_path_.c_str());
    }
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    // Waits until the server itself listens on its UDP port (another process
    // on that port does not count).
    bool ready(std::chrono::milliseconds timeout = ravu_test::kHungRunLimit) const
    {
        if (picked_) {
            return picked_ready_;
        }
        ravu_test::PeerStart now = ravu_test::PeerStart::starting;
        ravu_test::wait_until([&] { return (now = state()) != ravu_test::PeerStart::starting; }, timeout);
        return now == ravu_test::PeerStart::ready;
    }
    uint16_t port() const { return port_; }
    std::string log() const { return ravu_test::read_file(log_path_); }

private:
    bool launch(uint16_t port)
    {
        port_ = port;
        std::vector<std::string> argv;
        if (!ns_.empty()) {
            argv = {"ip", "netns", "exec", ns_};
        }
        // The users are given here, their database in memory: never the
        // host's own file.
        const std::vector<std::string> base = {"turnserver",
                                               "-n",
                                               "--no-cli",
                                               "--no-tls",
                                               "--no-dtls",
                                               "--simple-log",
                                               "--log-file",
                                               "stdout",
                                               "--listening-port",
                                               std::to_string(port),
                                               "--lt-cred-mech",
                                               "--user",
                                               std::string(kUser) + ":" + kPassword,
                                               "--realm",
                                               kRealm,
                                               "--db",
                                               ":memory:"};
        argv.insert(argv.end(), base.begin(), base.end());
        argv.insert(argv.end(), args_.begin(), args_.end());
        if (!log_path_.empty()) {
            unlink(log_path_.c_str());
        }
        log_path_ = "/tmp/p2p-coturn-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".log";
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> cargv;
            for (std::string& a : argv) {
                cargv.push_back(a.data());
            }
            cargv.push_back(nullptr);
            execvp(cargv[0], cargv.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    // ip netns exec runs turnserver in its own place: the pid is the server's.
    ravu_test::PeerStart state() const
    {
        return ravu_test::peer_start_state(pid_, SOCK_DGRAM, {port_}, [&] { return log(); });
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            ravu_test::reap_within(pid_, std::chrono::seconds(5));
            pid_ = -1;
        }
    }

    std::string ns_;
    std::vector<std::string> args_;
    uint16_t port_ = 0;
    bool picked_ = false;
    bool picked_ready_ = false;
    pid_t pid_ = -1;
    std::string log_path_;
};

} // namespace p2ptest
