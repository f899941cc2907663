// The phone-side P2P client (tools/appsim/p2p_client.py) as a child process in
// a namespace, and a device engine in the current namespace whose signalling
// the test hands to and from the client.
#pragma once

#include "../engine/engine_fixture.h"
#include "common/json_lines_child.h"
#include "common/wait_until.h"
#include "p2p/ice_test_util.h"
#include "rtc/engine/ravu_p2p_rtc.h"
#include "rtc/session/rtc_p2p_session.h"
#include "rtc/transfer/browser/qz_crypt.h"

#include <mbedtls/sha256.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A peer child that speaks signalling as JSON lines: {"cmd":"signal","msg"}
// in, {"type":"signal","msg"} out.
class SignalingChild : public ravu_test::JsonLinesChild
{
public:
    explicit SignalingChild(std::vector<std::string> argv) : JsonLinesChild(std::move(argv)) {}

    void command(const std::string& json_line)
    {
        if (!write_line(json_line)) {
            ADD_FAILURE() << "peer stdin closed";
        }
    }
    // Signalling lines the child wrote since the last call.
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
    std::string transcript() { return JsonLinesChild::transcript("signal"); }

private:
    size_t signal_at_ = 0;
};

// A parsed JSON text with typed member reads (-99 / "" when missing).
struct Json {
    explicit Json(const std::string& text) : j(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(j); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    double num(const char* k) const
    {
        const cJSON* v = cJSON_GetObjectItem(j, k);
        return cJSON_IsNumber(v) ? v->valuedouble : -99;
    }
    std::string str(const char* k) const
    {
        const cJSON* v = cJSON_GetObjectItem(j, k);
        return cJSON_IsString(v) ? v->valuestring : "";
    }
    cJSON* j;
};

// A command line for a peer child: {"cmd":name, rest...}.
inline std::string cmd(const std::string& name, const std::string& rest = "")
{
    return R"({"cmd":")" + name + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// The first event of type whose "ch" is ch (any when -1), or "".
inline std::string event(SignalingChild& c, const std::string& type, int ch = -1)
{
    for (const std::string& e : c.find_all(type)) {
        if (ch < 0 || Json(e).num("ch") == ch) {
            return e;
        }
    }
    return "";
}

inline bool wait_event(SignalingChild& c, const std::string& type, int ch = -1,
                       std::chrono::seconds limit = std::chrono::seconds(60))
{
    return ravu_test::wait_until([&] { return !event(c, type, ch).empty(); }, limit,
                                 std::chrono::milliseconds(10));
}

// A Python peer script of the source tree run in namespace ns.
inline std::vector<std::string> netns_python(const std::string& ns, const std::string& script,
                                             const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {
        "/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/python3", std::string(RAVU_SOURCE_DIR) + "/" + script};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// p2p_client.py in a namespace.
class P2pClient : public SignalingChild
{
public:
    P2pClient(const std::string& ns, const std::vector<std::string>& extra = {})
        : SignalingChild(netns_python(ns, "tools/appsim/p2p_client.py", extra))
    {
    }
};

// The device's P2P password and local key as the browser peers are given
// them; the device checks an offer's "auth" against them as the transfer
// module does.
constexpr const char* kBrowserPasswd = "pw4auth1";
constexpr const char* kBrowserLocalKey = "lk0123456789abcd";

inline int browser_auth_check(char* data, uint32_t, char* md, uint32_t md_len)
{
    const std::string key = std::string(kBrowserPasswd) + ":" + kBrowserLocalKey;
    return qz_crypt_hmac_sha256_base64(key.c_str(), data, md, md_len) == 0 ? 0 : -1;
}

// The next session ravu_p2p_rtc_listen gives, or -1 when none came within
// the hung-run limit: the listen is broken off then, so a peer that never
// offers again fails the test instead of hanging it.
inline int listen_within(std::chrono::milliseconds limit = ravu_test::kHungRunLimit)
{
    std::atomic<int> handle{0};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        handle = ravu_p2p_rtc_listen();
        returned = true;
    });
    const bool in_time = ravu_test::wait_until([&] { return returned.load(); }, limit);
    if (!in_time) {
        ravu_p2p_rtc_listen_break();
    }
    waiter.join();
    return in_time ? handle.load() : -1;
}

// The last n lines of a log text.
inline std::string last_lines(const std::string& text, size_t n)
{
    size_t at = text.size();
    for (size_t i = 0; i <= n && at != std::string::npos && at > 0; ++i) {
        at = text.rfind('\n', at - 1);
    }
    return at == std::string::npos ? text : text.substr(at + 1);
}

// The device: the engine with the engine's own sessions, signalling pumped to
// and from the client, an echo service per data channel once a session streams.
class Device
{
public:
    // on_pass: the application's pass of the engine loop (as the device's
    // transfer module gives it), or none.
    explicit Device(SignalingChild& client, uint32_t max_sessions = 8, int (*on_pass)(void) = nullptr)
        : client_(client)
    {
        Collector::get().clear();
        ravu_p2p_rtc_set_session_ops(ravu_p2p_rtc_engine_session_ops());
        ravu_p2p_rtc_options_t o = engine_options();
        o.max_session_number = max_sessions;
        o.cb.on_pass = on_pass;
        o.cb.on_auth = browser_auth_check;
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
    // A further client whose signalling goes to and from the engine under
    // its local id (the first client is "app1").
    void add_client(SignalingChild& c, const std::string& id)
    {
        std::lock_guard<std::mutex> lock(more_mutex_);
        more_.emplace_back(&c, id);
    }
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
            std::vector<std::pair<SignalingChild*, std::string>> clients = {{&client_, "app1"}};
            {
                std::lock_guard<std::mutex> lock(more_mutex_);
                clients.insert(clients.end(), more_.begin(), more_.end());
            }
            for (const auto& [child, id] : clients) {
                for (const std::string& msg : child->take_signals()) {
                    ravu_p2p_rtc_set_signaling(id.c_str(), msg.c_str(), static_cast<int>(msg.size()));
                }
            }
            const std::vector<Sent> all = Collector::get().all();
            for (; sent_at < all.size(); ++sent_at) {
                if (all[sent_at].cb == "mqtt") {
                    SignalingChild* to = &client_;
                    for (const auto& [child, id] : clients) {
                        to = all[sent_at].to == id ? child : to;
                    }
                    cJSON* cmd = cJSON_CreateObject();
                    cJSON_AddStringToObject(cmd, "cmd", "signal");
                    cJSON_AddStringToObject(cmd, "msg", all[sent_at].text.c_str());
                    char* text = cJSON_PrintUnformatted(cmd);
                    to->command(text);
                    cJSON_free(text);
                    cJSON_Delete(cmd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    SignalingChild& client_;
    std::mutex more_mutex_;
    std::vector<std::pair<SignalingChild*, std::string>> more_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> echo_stop_{false};
    std::thread pump_;
    std::vector<std::thread> echo_;
};

} // namespace rtctest
