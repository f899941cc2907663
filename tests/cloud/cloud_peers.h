// The local cloud for tests: a test PKI made with the openssl command line,
// a mosquitto broker with plain and TLS listeners and a password, the scripted
// fake broker, and openssl s_server, each started on a free loopback port and
// stopped when its object goes away. Scripts live in tools/cloudsim/.
#pragma once

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/free_port.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

namespace cloudtest
{

inline std::string tool(const std::string& name)
{
    return std::string(RAVU_SOURCE_DIR) + "/tools/cloudsim/" + name;
}

// A folder of its own under /tmp, removed with everything in it.
class TempDir : public ravu_test::TempDir
{
public:
    TempDir() : ravu_test::TempDir("/tmp/ravu_cloud_") {}
};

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
    Pki()
    {
        ok_ = ravu_test::run({"/bin/bash", tool("make_pki.sh"), dir_.path()}, dir_.file("make_pki.log")) == 0;
    }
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
        : cert_(cert), plain_(plain != 0 ? plain : ravu_test::free_port()),
          tls_(tls != 0 ? tls : ravu_test::free_port())
    {
        start();
    }
    bool start()
    {
        child_.start({"/bin/bash", tool("broker.sh"), dir_.path(), std::to_string(plain_),
                      std::to_string(tls_), kUser, kPass, Pki::get().dir(), cert_},
                     dir_.file("broker.out"));
        ok_ =
            ravu_test::wait_until([&] { return ravu_test::port_open(plain_) && ravu_test::port_open(tls_); });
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
        return ravu_test::run({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(plain_),
                               "-u", kUser, "-P", kPass, "-V", "mqttv31", "-q", std::to_string(qos), "-t",
                               topic, "-m", message},
                              dir_.file("pub.out"));
    }

private:
    TempDir dir_;
    std::string cert_;
    uint16_t plain_;
    uint16_t tls_;
    ravu_test::Child child_;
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
        ok_ = ravu_test::wait_until([&] {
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
    ravu_test::Child child_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// openssl s_server: TLS 1.2 only, the given cipher list and certificate of the
// PKI, echoing what it receives (-rev sends back each line reversed).
class SServer
{
public:
    SServer(const std::vector<std::string>& extra, const std::string& cert = "rsa")
        : port_(ravu_test::free_port())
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
        ok_ = ravu_test::wait_until([&] { return port_open_once(); });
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
    ravu_test::Child child_;
    bool ok_ = false;
};

} // namespace cloudtest
