// The phone-side P2P client (tools/appsim/p2p_client.py) as a child process in
// a namespace, and a device engine in the current namespace whose signalling
// the test hands to and from the client.
#pragma once

#include "../engine/engine_fixture.h"
#include "common/wait_until.h"
#include "p2p/ice_test_util.h"
#include "rtc/engine/ravu_p2p_rtc.h"
#include "rtc/session/rtc_p2p_session.h"

#include <mbedtls/sha256.h>

#include <atomic>
#include <random>
#include <thread>

namespace rtctest
{

inline std::string sha256_hex(const std::vector<uint8_t>& data)
{
    uint8_t out[32];
    mbedtls_sha256_ret(data.data(), data.size(), out, 0);
    std::string hex;
    char b[3];
    for (uint8_t v : out) {
        snprintf(b, sizeof(b), "%02x", v);
        hex += b;
    }
    return hex;
}

inline std::vector<uint8_t> seeded_bytes(uint32_t seed, size_t n)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& v : out) {
        v = static_cast<uint8_t>(gen());
    }
    return out;
}

// p2p_client.py in host b; its events are read with the ICE peer's reader.
class P2pClient
{
public:
    P2pClient(const std::string& ns, const std::vector<std::string>& extra = {})
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        const std::string script = std::string(RAVU_SOURCE_DIR) + "/tools/appsim/p2p_client.py";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<std::string> args = {"ip", "netns", "exec", ns, "/usr/bin/python3", script};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv("/usr/sbin/ip", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        fcntl(from_, F_SETFL, O_NONBLOCK);
    }
    ~P2pClient()
    {
        close(to_);
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            int st = 0;
            while (waitpid(pid_, &st, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &st, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        close(from_);
        for (auto& e : events_) {
            cJSON_Delete(e.json);
        }
    }
    P2pClient(const P2pClient&) = delete;
    P2pClient& operator=(const P2pClient&) = delete;

    void command(const std::string& json_line)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::string line = json_line + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ADD_FAILURE() << "client stdin closed";
        }
    }
    // Reads new lines; returns the events not yet taken by take_new().
    void poll()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        char buf[8192];
        for (;;) {
            const ssize_t n = read(from_, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            partial_.append(buf, static_cast<size_t>(n));
        }
        for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
            icetest::PeerEvent e;
            e.text = partial_.substr(0, nl);
            partial_.erase(0, nl + 1);
            e.json = cJSON_Parse(e.text.c_str());
            const cJSON* t = cJSON_GetObjectItem(e.json, "type");
            e.type = cJSON_IsString(t) ? t->valuestring : "";
            events_.push_back(e);
        }
    }
    // Signalling lines the client wrote since the last call.
    std::vector<std::string> take_signals()
    {
        poll();
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        for (; signal_at_ < events_.size(); ++signal_at_) {
            if (events_[signal_at_].type == "signal") {
                out.push_back(events_[signal_at_].str("msg"));
            }
        }
        return out;
    }
    // Events of a type matching pred, copied as their text.
    std::vector<std::string> find_all(const std::string& type)
    {
        poll();
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.type == type) {
                out.push_back(e.text);
            }
        }
        return out;
    }
    std::string transcript()
    {
        poll();
        std::lock_guard<std::mutex> guard(mutex_);
        std::string out;
        for (const auto& e : events_) {
            if (e.type != "signal") {
                out += e.text + "\n";
            }
        }
        return out;
    }

private:
    std::mutex mutex_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string partial_;
    std::deque<icetest::PeerEvent> events_;
    size_t signal_at_ = 0;
};

// The device: the engine with the engine's own sessions, signalling pumped to
// and from the client, an echo service per data channel once a session streams.
class Device
{
public:
    explicit Device(P2pClient& client, uint32_t max_sessions = 8) : client_(client)
    {
        Collector::get().clear();
        ravu_p2p_rtc_set_session_ops(ravu_p2p_rtc_engine_session_ops());
        ravu_p2p_rtc_options_t o = engine_options();
        o.max_session_number = max_sessions;
        ok_ = ravu_p2p_rtc_init(&o) == 0;
        pump_ = std::thread([this] { pump(); });
    }
    ~Device()
    {
        stop_echo();
        stop_ = true;
        pump_.join();
        ravu_p2p_rtc_deinit();
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool ok() const { return ok_; }
    void start_echo(int handle, int channels)
    {
        for (int ch = 0; ch < channels; ++ch) {
            echo_.emplace_back([this, handle, ch] {
                std::vector<uint8_t> buf(65536);
                while (!echo_stop_) {
                    int len = static_cast<int>(buf.size());
                    const int rc = ravu_p2p_rtc_recv_data(handle, ch, buf.data(), &len, 50);
                    if (rc == -13 || rc == -11 || rc == -1) {
                        return;
                    }
                    if (rc == 0 && len > 0 &&
                        ravu_p2p_rtc_send_data(handle, ch, buf.data(), len, -1) != len) {
                        return;
                    }
                }
            });
        }
    }
    void stop_echo()
    {
        echo_stop_ = true;
        for (auto& t : echo_) {
            t.join();
        }
        echo_.clear();
    }
    // Connection logs the engine gave to on_log.
    std::vector<std::string> logs()
    {
        std::vector<std::string> out;
        for (const Sent& s : Collector::get().all()) {
            if (s.cb == "log" && s.text.find("\"connection\"") != std::string::npos) {
                out.push_back(s.text);
            }
        }
        return out;
    }

private:
    void pump()
    {
        size_t sent_at = 0;
        while (!stop_) {
            for (const std::string& msg : client_.take_signals()) {
                ravu_p2p_rtc_set_signaling("app1", msg.c_str(), static_cast<int>(msg.size()));
            }
            const std::vector<Sent> all = Collector::get().all();
            for (; sent_at < all.size(); ++sent_at) {
                if (all[sent_at].cb == "mqtt") {
                    cJSON* cmd = cJSON_CreateObject();
                    cJSON_AddStringToObject(cmd, "cmd", "signal");
                    cJSON_AddStringToObject(cmd, "msg", all[sent_at].text.c_str());
                    char* text = cJSON_PrintUnformatted(cmd);
                    client_.command(text);
                    cJSON_free(text);
                    cJSON_Delete(cmd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    P2pClient& client_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> echo_stop_{false};
    std::thread pump_;
    std::vector<std::thread> echo_;
};

} // namespace rtctest
