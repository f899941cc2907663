// The local cloud for tests: a test PKI made with the openssl command line,
// a mosquitto broker with plain and TLS listeners and a password, the scripted
// fake broker, openssl s_server, nginx, and the local cloud server cloudsrv.py,
// each on loopback ports of its own (see common/peer_ports.h) and stopped when
// its object goes away.
// Scripts live in tools/cloudsim/.
#pragma once

#include <cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/crypto/base64.h"
#include "common/file_util.h"
#include "common/peer_ports.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

namespace cloudtest
{

inline std::string tool(const std::string& name)
{
    return std::string(RAVU_SOURCE_DIR) + "/tools/cloudsim/" + name;
}

// The broker password of a device key as the cloud forms it (computed in
// Python): hex MD5, characters 8 to 23.
inline std::string broker_passwd(const std::string& key)
{
    int rc = -1;
    std::string out = ravu_test::run_command(
        std::string(RAVU_PYTHON) +
            " -c \"import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest()[8:24])\" " + key,
        &rc);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// A folder of its own under /tmp, removed with everything in it.
class TempDir : public ravu_test::TempDir
{
public:
    TempDir() : ravu_test::TempDir("/tmp/ravu_cloud_") {}
};

// The lines of a peer's output file holding needle.
inline std::vector<std::string> output_lines(const std::string& file, const std::string& needle)
{
    std::vector<std::string> out;
    std::istringstream in(ravu_test::read_file(file));
    std::string l;
    while (std::getline(in, l)) {
        if (l.find(needle) != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

// Waits for the n-th line of the file holding needle; "" when none came in time.
inline std::string wait_output_line(const std::string& file, const std::string& needle, size_t n,
                                    std::chrono::milliseconds limit)
{
    std::string found;
    ravu_test::wait_until(
        [&] {
            const auto all = output_lines(file, needle);
            if (all.size() >= n) {
                found = all[n - 1];
                return true;
            }
            return false;
        },
        limit);
    return found;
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
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& dir() const { return path_; }
    // Names the PKI a re-run child process takes instead of making its own.
    static constexpr const char* kReuseEnv = "RAVU_TEST_PKI";

private:
    Pki()
    {
        path_ = dir_.path();
        const char* given = std::getenv(kReuseEnv);
#ifdef RAVU_TEST_PKI_DIR
        // The one CTest made for this build, when it is there and holds the
        // newest certificate (rogue_future.pem).
        if ((given == nullptr || given[0] == '\0') &&
            access(RAVU_TEST_PKI_DIR "/rogue_future.pem", R_OK) == 0) {
            given = RAVU_TEST_PKI_DIR;
        }
#endif
        if (given != nullptr && given[0] != '\0') {
            // A copy of its own: tests point the device root at this folder,
            // and the product may write there.
            std::error_code ec;
            std::filesystem::copy(given, path_,
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::overwrite_existing,
                                  ec);
            ok_ = !ec && access(file("storage_ca1.der").c_str(), R_OK) == 0;
            return;
        }
        ok_ = ravu_test::run({"/bin/bash", tool("make_pki.sh"), dir_.path()}, dir_.file("make_pki.log")) == 0;
    }
    TempDir dir_;
    std::string path_;
    bool ok_ = false;
};

// mosquitto on loopback: plain and TLS listeners, user and password, no
// anonymous login. It cannot bind port 0: it starts on ports picked free, on
// fresh ones when one was taken before it was ready.
class Mosquitto
{
public:
    static constexpr const char* kUser = "device";
    static constexpr const char* kPass = "s3cret-pw";

    explicit Mosquitto(const std::string& cert = "rsa") : cert_(cert)
    {
        std::vector<uint16_t> ports;
        ok_ = ravu_test::start_on_free_ports(
            "mosquitto", 2, SOCK_STREAM, &ports,
            [&](const std::vector<uint16_t>& p) {
                plain_ = p[0];
                tls_ = p[1];
                return launch();
            },
            [&] { return state(); }, [&] { child_.kill(SIGKILL); });
    }
    // Starts it again on its ports (after kill()): the device reconnects there.
    bool start()
    {
        ravu_test::PeerStart now = ravu_test::PeerStart::failed;
        if (launch()) {
            ravu_test::wait_until([&] { return (now = state()) != ravu_test::PeerStart::starting; });
        }
        ok_ = now == ravu_test::PeerStart::ready;
        if (now == ravu_test::PeerStart::port_taken) {
            std::fprintf(stderr, "mosquitto: port %u or %u was taken while it was down\n", plain_, tls_);
        }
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
    bool launch()
    {
        seen_ = ravu_test::read_file(dir_.file("broker.out")).size();
        return child_.start({"/bin/bash", tool("broker.sh"), dir_.path(), std::to_string(plain_),
                             std::to_string(tls_), kUser, kPass, Pki::get().dir(), cert_},
                            dir_.file("broker.out"));
    }
    // broker.sh ends in exec: the child's pid is mosquitto's.
    ravu_test::PeerStart state() const
    {
        return ravu_test::peer_start_state(child_.pid(), SOCK_STREAM, {plain_, tls_}, [&] {
            return ravu_test::read_file(dir_.file("broker.out")).substr(seen_);
        });
    }
    TempDir dir_;
    std::string cert_;
    uint16_t plain_ = 0;
    uint16_t tls_ = 0;
    size_t seen_ = 0; // the output of earlier starts
    ravu_test::Child child_;
    bool ok_ = false;
};

// mosquitto as the cloud's broker of a device: fixed ports (1883, 8883: run
// it in a namespace of the test's own), the device's user with the password
// the cloud derives from its key, a cloud user allowed every topic, and an
// ACL that lets each device read and write only its own topics.
class DeviceBroker
{
public:
    static constexpr const char* kCloudUser = "cloud";
    static constexpr const char* kCloudPass = "cloud-pw";

    // bind: the address the listeners take ("0.0.0.0" to serve other hosts
    // of a namespace topology).
    DeviceBroker(const std::string& device, const std::string& passwd, uint16_t plain = 1883,
                 uint16_t tls = 8883, const std::string& bind = "127.0.0.1")
        : device_(device), plain_(plain), tls_(tls), bind_(bind)
    {
        std::ofstream acl(dir_.file("acl"));
        acl << "user " << kCloudUser << "\ntopic readwrite #\n\n"
            << "pattern read smart/device/in/%u\npattern read /av/d/%u\npattern read d/w/%u\n"
            << "pattern read d/m/i/%u\npattern write smart/device/out/%u\n"
            << "pattern write /av/moto/+/d/%u\npattern write d/m/o/%u\n"
            << "pattern write log/+/%u\n";
        acl.close();
        start(passwd);
    }
    ~DeviceBroker() { child_.kill(SIGTERM); }
    DeviceBroker(const DeviceBroker&) = delete;
    DeviceBroker& operator=(const DeviceBroker&) = delete;

    // (Re)starts with the device's password; the log is kept across restarts.
    bool start(const std::string& passwd)
    {
        child_.kill(SIGTERM);
        child_.start({"/usr/bin/env", std::string("RAVU_BROKER_USERS=") + kCloudUser + ":" + kCloudPass,
                      "RAVU_BROKER_ACL=" + dir_.file("acl"), "RAVU_BROKER_BIND=" + bind_, "/bin/bash",
                      tool("broker.sh"), dir_.path(), std::to_string(plain_), std::to_string(tls_), device_,
                      passwd, Pki::get().dir(), "rsa"},
                     dir_.file("broker.out"));
        ok_ = ravu_test::wait_until(
            [&] { return ravu_test::port_open(plain_) && (tls_ == 0 || ravu_test::port_open(tls_)); });
        return ok_;
    }
    void stop() { child_.kill(SIGTERM); }
    void pause() { child_.stop(); }
    void resume() { child_.signal(SIGCONT); }
    bool ok() const { return ok_; }
    std::string log_text() const { return ravu_test::read_file(dir_.file("mosquitto.log")); }
    size_t log_count(const std::string& what) const
    {
        const std::string log = log_text();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            ++n;
        }
        return n;
    }
    bool wait_log(const std::string& what, size_t n = 1) const
    {
        return ravu_test::wait_until([&] { return log_count(what) >= n; });
    }

private:
    TempDir dir_;
    std::string device_;
    uint16_t plain_;
    uint16_t tls_;
    std::string bind_;
    ravu_test::Child child_;
    bool ok_ = false;
};

// tools/cloudsim/mqtt_cloud.py: the cloud's client of a device's topics.
// Commands go in through a FIFO; every message it received is one JSON line.
class MqttCloud
{
public:
    MqttCloud(const std::string& device, const std::string& local_key, uint16_t port = 1883)
    {
        const std::string fifo = dir_.file("commands");
        mkfifo(fifo.c_str(), 0600);
        child_.start({RAVU_PYTHON, tool("mqtt_cloud.py"), "--port", std::to_string(port), "--user",
                      DeviceBroker::kCloudUser, "--password", DeviceBroker::kCloudPass, "--device", device,
                      "--local-key", local_key, "--commands", fifo},
                     dir_.file("cloud.out"));
        fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ok_ = fd_ >= 0 && ravu_test::wait_until([&] { return !lines("\"op\": \"ready\"").empty(); },
                                                ravu_test::kHungRunLimit);
    }
    ~MqttCloud()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        child_.kill(SIGTERM);
    }
    MqttCloud(const MqttCloud&) = delete;
    MqttCloud& operator=(const MqttCloud&) = delete;

    bool ok() const { return ok_; }
    // One command line (JSON); waits until the cloud has published it.
    bool command(const std::string& json)
    {
        const size_t before = lines("\"op\": \"sent\"").size();
        return write_line(json) &&
               ravu_test::wait_until([&] { return lines("\"op\": \"sent\"").size() > before; });
    }
    // Speaks the codec version the device announced from now on; waits until
    // the cloud has taken it.
    bool follow(const std::string& version)
    {
        const size_t before = lines("\"op\": \"version\"").size();
        return write_line(R"({"op":"version","version":")" + version + "\"}") &&
               ravu_test::wait_until([&] { return lines("\"op\": \"version\"").size() > before; });
    }
    // One line as it stands, whatever it holds; waits for nothing.
    bool write_line(const std::string& text)
    {
        const std::string line = text + "\n";
        return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The output lines holding needle.
    std::vector<std::string> lines(const std::string& needle = "") const
    {
        return output_lines(dir_.file("cloud.out"), needle);
    }
    // Waits for the n-th line holding needle; "" when none came in time.
    std::string wait_line(const std::string& needle, size_t n = 1,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        return wait_output_line(dir_.file("cloud.out"), needle, n, limit);
    }
    std::string output() const { return ravu_test::read_file(dir_.file("cloud.out")); }

private:
    TempDir dir_;
    ravu_test::Child child_;
    int fd_ = -1;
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
// PKI, echoing what it receives (-rev sends back each line reversed). It binds
// port 0; the port is read from its listening socket.
class SServer
{
public:
    SServer(const std::vector<std::string>& extra, const std::string& cert = "rsa")
    {
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",
                                         "127.0.0.1:0",      "-tls1_2",  "-rev",
                                         "-quiet",           "-naccept", "1"};
        if (!cert.empty()) {
            argv.insert(argv.end(),
                        {"-cert", Pki::get().file(cert + ".pem"), "-key", Pki::get().file(cert + ".key")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        // s_server accepts once: its port is read from its socket, never probed by connecting.
        if (child_.start(argv, dir_.file("s_server.out"))) {
            port_ = ravu_test::wait_bound_port(child_.pid(), SOCK_STREAM);
        }
    }
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }

private:
    TempDir dir_;
    uint16_t port_ = 0;
    ravu_test::Child child_;
};

// nginx (tools/cloudsim/nginx.sh) with plain and TLS listeners: static files
// under /files/ and /norange/, PUT under /dav/, /echo and /chunked. It cannot
// bind port 0: it starts on ports picked free, on fresh ones when one was
// taken before it was ready.
class Nginx
{
public:
    explicit Nginx(const std::string& cert = "rsa")
    {
        size_t seen = 0; // the output of earlier starts
        std::vector<uint16_t> ports;
        ok_ = ravu_test::start_on_free_ports(
            "nginx", 2, SOCK_STREAM, &ports,
            [&](const std::vector<uint16_t>& p) {
                http_ = p[0];
                https_ = p[1];
                seen = ravu_test::read_file(dir_.file("nginx.out")).size();
                return child_.start({"/bin/bash", tool("nginx.sh"), dir_.path(), std::to_string(http_),
                                     std::to_string(https_), Pki::get().dir(), cert},
                                    dir_.file("nginx.out"));
            },
            // nginx.sh ends in exec: the child's pid is the nginx master's.
            [&] {
                return ravu_test::peer_start_state(child_.pid(), SOCK_STREAM, {http_, https_}, [&] {
                    return ravu_test::read_file(dir_.file("nginx.out")).substr(seen);
                });
            },
            [&] { child_.kill(SIGKILL); });
    }
    // The master ends its worker on SIGTERM; a SIGKILL would leave the worker behind.
    ~Nginx() { child_.kill(SIGTERM); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool ok() const { return ok_; }
    uint16_t http_port() const { return http_; }
    uint16_t https_port() const { return https_; }
    // A path under the served folder, e.g. www("files/a.bin").
    std::string www(const std::string& rel) const { return dir_.file("www/" + rel); }

private:
    TempDir dir_;
    uint16_t http_ = 0;
    uint16_t https_ = 0;
    ravu_test::Child child_;
    bool ok_ = false;
};

// One request as tools/cloudsim/cloudsrv.py journalled it.
struct JournalEntry {
    int seq = 0;
    std::string listener, sni, method, target, version, route;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, raw;
    int status = 0;
    std::string notes; // the plugins' notes, as JSON
};

// tools/cloudsim/cloudsrv.py: HTTPS, HTTP and control listeners (free ports
// unless given), scripted answers and the journal through the control port,
// which this fixture reaches over a plain socket of its own.
class CloudSim
{
public:
    explicit CloudSim(const std::vector<std::string>& extra = {}, uint16_t https = 0, uint16_t http = 0)
    {
        std::vector<std::string> argv = {
            RAVU_PYTHON,   tool("cloudsrv.py"), "--dir",        dir_.path(),
            "--pki",       Pki::get().dir(),    "--https-port", std::to_string(https),
            "--http-port", std::to_string(http)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv_ = argv;
        child_.start(argv, dir_.file("cloudsrv.out"));
        // A loaded host may take long to start Python: only a hung start fails.
        ok_ = ravu_test::wait_until([&] { return read_ports(); });
    }
    ~CloudSim() { child_.kill(SIGTERM); }
    // Stops the server and starts it again on the same folder, as a run does
    // that keeps its state; the ports taken afresh are the new ones.
    bool restart()
    {
        child_.kill(SIGTERM);
        std::remove(dir_.file("ports.json").c_str());
        child_.start(argv_, dir_.file("cloudsrv.out"));
        ok_ = ravu_test::wait_until([&] { return read_ports(); }, std::chrono::seconds(60));
        return ok_;
    }
    CloudSim(const CloudSim&) = delete;
    CloudSim& operator=(const CloudSim&) = delete;

    bool ok() const { return ok_; }
    uint16_t https_port() const { return https_; }
    uint16_t http_port() const { return http_; }
    // A file of the server's own folder.
    std::string own_file(const std::string& name) const { return dir_.file(name); }
    // A file the built-in /files/ route serves.
    std::string file(const std::string& name) const { return dir_.file("files/" + name); }
    std::string output() const { return ravu_test::read_file(dir_.file("cloudsrv.out")); }

    // Adds a scripted answer (JSON of match, answer, times); its id, or -1.
    int script(const std::string& json)
    {
        cJSON* r = cJSON_Parse(ctl("POST", "/ctl/script", json).c_str());
        const cJSON* id = cJSON_GetObjectItem(r, "id");
        const int v = cJSON_IsNumber(id) ? id->valueint : -1;
        cJSON_Delete(r);
        return v;
    }
    bool reset() { return ctl("POST", "/ctl/reset", "{}").find("true") != std::string::npos; }
    // Requests the API double has counted for "<api> <version>".
    int api_count(const std::string& api_version)
    {
        cJSON* j = cJSON_Parse(ctl("GET", "/ctl/api/counts", "").c_str());
        const cJSON* n = cJSON_GetObjectItem(j, api_version.c_str());
        const int v = cJSON_IsNumber(n) ? n->valueint : 0;
        cJSON_Delete(j);
        return v;
    }
    // A plugin's state, after merging merge_json into it when one is given.
    std::string state(const std::string& plugin, const std::string& merge_json = "")
    {
        return ctl(merge_json.empty() ? "GET" : "POST", "/ctl/state/" + plugin, merge_json);
    }
    std::vector<JournalEntry> journal(int since = 0)
    {
        std::vector<JournalEntry> out;
        cJSON* r = cJSON_Parse(ctl("GET", "/ctl/journal?since=" + std::to_string(since), "").c_str());
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, cJSON_GetObjectItem(r, "entries"))
        {
            JournalEntry j;
            j.seq = cJSON_GetObjectItem(e, "seq")->valueint;
            j.listener = text(e, "listener");
            j.sni = text(e, "sni");
            j.method = text(e, "method");
            j.target = text(e, "target");
            j.version = text(e, "version");
            j.route = text(e, "route");
            const cJSON* st = cJSON_GetObjectItem(e, "status");
            j.status = cJSON_IsNumber(st) ? st->valueint : 0;
            j.body = unbase64(text(e, "body_b64"));
            j.raw = unbase64(text(e, "raw_b64"));
            if (char* n = cJSON_PrintUnformatted(cJSON_GetObjectItem(e, "notes"))) {
                j.notes = n;
                cJSON_free(n);
            }
            const cJSON* h = nullptr;
            cJSON_ArrayForEach(h, cJSON_GetObjectItem(e, "headers"))
            {
                j.headers.emplace_back(cJSON_GetArrayItem(h, 0)->valuestring,
                                       cJSON_GetArrayItem(h, 1)->valuestring);
            }
            out.push_back(std::move(j));
        }
        cJSON_Delete(r);
        return out;
    }
    // One control request; the answer's body.
    std::string ctl(const std::string& method, const std::string& path, const std::string& body)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const timeval wait{10, 0}; // a stuck server fails the call, not the whole run
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(ctl_);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            const std::string req = method + " " + path + " HTTP/1.1\r\nHost: ctl\r\nConnection: close\r\n" +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
                char buf[4096];
                ssize_t n = 0;
                while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                    answer.append(buf, static_cast<size_t>(n));
                }
            }
        }
        ::close(fd);
        const size_t at = answer.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : answer.substr(at + 4);
    }

    static std::string unbase64(const std::string& b64)
    {
        std::string out(b64.size(), '\0');
        const INT_T n = ravu_base64_decode_n(b64.c_str(), reinterpret_cast<BYTE_T*>(out.data()), out.size());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

private:
    static std::string text(const cJSON* o, const char* name)
    {
        const cJSON* v = cJSON_GetObjectItem(o, name);
        return cJSON_IsString(v) ? v->valuestring : "";
    }
    bool read_ports()
    {
        cJSON* r = cJSON_Parse(ravu_test::read_file(dir_.file("ports.json")).c_str());
        if (r == nullptr) {
            return false;
        }
        https_ = static_cast<uint16_t>(cJSON_GetObjectItem(r, "https")->valueint);
        http_ = static_cast<uint16_t>(cJSON_GetObjectItem(r, "http")->valueint);
        ctl_ = static_cast<uint16_t>(cJSON_GetObjectItem(r, "ctl")->valueint);
        cJSON_Delete(r);
        return true;
    }
    TempDir dir_;
    std::vector<std::string> argv_;
    ravu_test::Child child_;
    uint16_t https_ = 0;
    uint16_t http_ = 0;
    uint16_t ctl_ = 0;
    bool ok_ = false;
};

// tools/cloudsim/gateway.py: the streaming gateway double on a free loopback
// port, with the fixture given (JSON text), commands through a FIFO.
class Gateway
{
public:
    explicit Gateway(const std::string& fixture_json)
    {
        ravu_test::write_file(dir_.file("fixture.json"), fixture_json);
        const std::string fifo = dir_.file("commands");
        mkfifo(fifo.c_str(), 0600);
        child_.start({RAVU_PYTHON, tool("gateway.py"), "serve", "--dir", dir_.path(), "--port", "0",
                      "--fixture", dir_.file("fixture.json"), "--commands", fifo},
                     dir_.file("gateway.out"));
        // Opening a FIFO's writing end waits for its reader: a double that died
        // before opening it must not hang the test.
        ravu_test::wait_until(
            [&] {
                fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd_ >= 0;
            },
            ravu_test::kHungRunLimit);
        if (fd_ >= 0) {
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        }
        const std::string ready = wait_line("\"op\": \"ready\"", 1, ravu_test::kHungRunLimit);
        const size_t at = ready.find("\"port\": ");
        if (fd_ >= 0 && at != std::string::npos) {
            port_ = static_cast<uint16_t>(std::atoi(ready.c_str() + at + 8));
        }
    }
    ~Gateway()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        child_.kill(SIGTERM);
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_.path(); }
    std::string fixture_file() const { return dir_.file("fixture.json"); }
    // One command line (JSON); its "done" line, "" when none came in time.
    std::string command(const std::string& json, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const size_t before = lines("\"op\": \"done\"").size();
        const std::string line = json + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "";
        }
        return wait_line("\"op\": \"done\"", before + 1, limit);
    }
    std::vector<std::string> lines(const std::string& needle = "") const
    {
        return output_lines(dir_.file("gateway.out"), needle);
    }
    // Waits for the n-th line holding needle; "" when none came in time.
    std::string wait_line(const std::string& needle, size_t n = 1,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        return wait_output_line(dir_.file("gateway.out"), needle, n, limit);
    }

private:
    TempDir dir_;
    ravu_test::Child child_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace cloudtest
