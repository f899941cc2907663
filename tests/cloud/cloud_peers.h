// The local cloud for tests: a test PKI made with the openssl command line,
// a mosquitto broker with plain and TLS listeners and a password, the scripted
// fake broker, and openssl s_server, each started on a free loopback port and
// stopped when its object goes away. Scripts live in tools/cloudsim/.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace cloudtest
{

inline std::string tool(const std::string& name)
{
    return std::string(RAVU_SOURCE_DIR) + "/tools/cloudsim/" + name;
}

// A folder of its own under /tmp, removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        std::string tmpl = "/tmp/ravu_cloud_XXXXXX";
        path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            nftw(
                path_.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A loopback port that nothing listens on right now.
inline uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

inline bool port_open(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

template <typename Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A child process, killed (and reaped) when the object goes away. Its output
// goes to out_file when one is given.
class Child
{
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, const std::string& out_file = "")
    {
        start(argv, out_file);
    }
    ~Child() { kill(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& out_file = "")
    {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!out_file.empty()) {
            posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        return pid_ > 0;
    }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig)
    {
        if (pid_ > 0) {
            ::kill(pid_, sig);
        }
    }
    // Stops the child and returns once it is really stopped: kill() only queues
    // the signal, and a loaded machine may let the child run on for a while.
    void stop()
    {
        if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) {
            int status = 0;
            waitpid(pid_, &status, WUNTRACED);
        }
    }
    void kill(int sig)
    {
        if (pid_ > 0) {
            // SIGKILL ends a stopped child too; waking it first would let it
            // run on (answer a pending request) before the kill lands.
            ::kill(pid_, sig);
            if (sig != SIGKILL) {
                ::kill(pid_, SIGCONT);
            }
            wait();
        }
    }
    int wait()
    {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs a command to its end; its exit code (-1 when it could not run).
inline int run(const std::vector<std::string>& argv, const std::string& out_file = "")
{
    Child c;
    if (!c.start(argv, out_file)) {
        return -1;
    }
    return c.wait();
}

// The test PKI of tools/cloudsim/make_pki.sh, made once per test process.
class Pki
{
public:
    static const Pki& get()
    {
        static Pki pki;
        return pki;
    }
    bool ok() const { return ok_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& dir() const { return dir_.path(); }

private:
    Pki() { ok_ = run({"/bin/bash", tool("make_pki.sh"), dir_.path()}, dir_.file("make_pki.log")) == 0; }
    TempDir dir_;
    bool ok_ = false;
};

// mosquitto on loopback: plain and TLS listeners, user and password, no
// anonymous login. Ports are picked free unless given.
class Mosquitto
{
public:
    static constexpr const char* kUser = "device";
    static constexpr const char* kPass = "s3cret-pw";

    explicit Mosquitto(const std::string& cert = "rsa", uint16_t plain = 0, uint16_t tls = 0)
        : cert_(cert), plain_(plain != 0 ? plain : free_port()), tls_(tls != 0 ? tls : free_port())
    {
        start();
    }
    bool start()
    {
        child_.start({"/bin/bash", tool("broker.sh"), dir_.path(), std::to_string(plain_),
                      std::to_string(tls_), kUser, kPass, Pki::get().dir(), cert_},
                     dir_.file("broker.out"));
        ok_ = wait_for([&] { return port_open(plain_) && port_open(tls_); });
        return ok_;
    }
    void kill() { child_.kill(SIGKILL); }
    void pause() { child_.stop(); }
    void resume() { child_.signal(SIGCONT); }
    bool ok() const { return ok_; }
    uint16_t plain_port() const { return plain_; }
    uint16_t tls_port() const { return tls_; }
    std::string log_text() const
    {
        std::ifstream f(dir_.file("mosquitto.log"));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // mosquitto_pub over the plain listener; its exit code.
    int publish(const std::string& topic, const std::string& message, int qos = 0) const
    {
        return run({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(plain_), "-u", kUser,
                    "-P", kPass, "-V", "mqttv31", "-q", std::to_string(qos), "-t", topic, "-m", message},
                   dir_.file("pub.out"));
    }

private:
    TempDir dir_;
    std::string cert_;
    uint16_t plain_;
    uint16_t tls_;
    Child child_;
    bool ok_ = false;
};

// tools/cloudsim/fake_broker.py with one scenario.
class FakeBroker
{
public:
    explicit FakeBroker(const std::string& scenario)
    {
        const std::string port_file = dir_.file("port");
        child_.start({RAVU_PYTHON, tool("fake_broker.py"), "--scenario", scenario, "--port-file", port_file},
                     dir_.file("fake.out"));
        ok_ = wait_for([&] {
            std::ifstream f(port_file);
            int p = 0;
            if (f >> p) {
                port_ = static_cast<uint16_t>(p);
            }
            return port_ != 0;
        });
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string output() const
    {
        std::ifstream f(dir_.file("fake.out"));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    TempDir dir_;
    Child child_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// openssl s_server: TLS 1.2 only, the given cipher list and certificate of the
// PKI, echoing what it receives (-rev sends back each line reversed).
class SServer
{
public:
    SServer(const std::vector<std::string>& extra, const std::string& cert = "rsa") : port_(free_port())
    {
        std::vector<std::string> argv = {"/usr/bin/openssl",
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(port_),
                                         "-tls1_2",
                                         "-rev",
                                         "-quiet",
                                         "-naccept",
                                         "1"};
        if (!cert.empty()) {
            argv.insert(argv.end(),
                        {"-cert", Pki::get().file(cert + ".pem"), "-key", Pki::get().file(cert + ".key")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_.start(argv, dir_.file("s_server.out"));
        ok_ = wait_for([&] { return port_open_once(); });
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

private:
    // s_server accepts once: probe the port by its listening state, not by connecting.
    bool port_open_once() const
    {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        char want[40];
        std::snprintf(want, sizeof want, ":%04X 00000000:0000 0A", port_);
        while (std::getline(tcp, line)) {
            if (line.find(want) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    TempDir dir_;
    uint16_t port_;
    Child child_;
    bool ok_ = false;
};

} // namespace cloudtest
