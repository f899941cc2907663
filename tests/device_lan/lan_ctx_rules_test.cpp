// The LAN link's rules as the context runs them, with sockets and a clock of
// the test's own: no socket, no thread. Rows of {setting, session, frame,
// stamp or sequence} and what must follow: taken, refused with its answer,
// or the connection ended. Payloads come from the independent Python codec
// and phone-side client.
#include "dp_engine_env.h"
#include "lan_peer_fixture.h"

#include "common/subprocess.h"
#include "device/guard/cmd_guard.h"
#include "device/lan/lan_keyholder.h"
#include "device/lan/lan_keys.h"
#include "device/lan/lan_link.h"
#include "device/lan/lan_session.h"
#include "device_core/gw_cntl.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace lan_ctx_rules_test
{

namespace
{

struct Sent {
    UINT_T num;
    UINT_T type;
    UINT_T ret;
    std::string data;
};

// The sockets: what the link sent to each client, and which it closed.
struct FakeIo {
    std::mutex m;
    std::map<INT_T, std::vector<Sent>> sent;
    std::set<INT_T> closed;
};

ssize_t io_send(VOID_T* user, INT_T fd, const BYTE_T* d, UINT_T len)
{
    auto* io = static_cast<FakeIo*>(user);
    const UINT_T flen = lantest::be32_at(d + 12);
    std::lock_guard<std::mutex> lock(io->m);
    io->sent[fd].push_back(Sent{lantest::be32_at(d + 4), lantest::be32_at(d + 8), lantest::be32_at(d + 16),
                                std::string(reinterpret_cast<const char*>(d) + 20, flen - 12)});
    return static_cast<ssize_t>(len);
}

ssize_t io_recv(VOID_T*, INT_T, BYTE_T*, UINT_T)
{
    errno = EAGAIN;
    return -1;
}

VOID_T io_close(VOID_T* user, INT_T fd)
{
    auto* io = static_cast<FakeIo*>(user);
    std::lock_guard<std::mutex> lock(io->m);
    io->closed.insert(fd);
}

// A clock that stands still unless the test moves it.
struct FakeClock {
    long long mono = 5000000;
    long long wall = 1800000000000LL;
    BOOL_T synced = TRUE;
};

long long clock_mono(VOID_T* user)
{
    return static_cast<FakeClock*>(user)->mono;
}
long long clock_wall(VOID_T* user)
{
    return static_cast<FakeClock*>(user)->wall;
}
BOOL_T clock_synced(VOID_T* user)
{
    return static_cast<FakeClock*>(user)->synced;
}

std::string py(const std::string& env, const std::string& code)
{
    int rc = -1;
    const std::string out = ravu_test::run_command(
        env + " D=" + RAVU_SOURCE_DIR + "/tools/appsim " + RAVU_PYTHON +
            " -c 'import os, sys; sys.path.insert(0, os.environ[\"D\"]); import lan_client as l; " + code +
            "'",
        &rc);
    EXPECT_EQ(0, rc) << out;
    return out;
}

std::string hex(const std::string& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (const unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// AES-128-ECB/PKCS#7 under the key given as bytes, by the phone-side client.
std::string ecb_under(const std::string& key, const std::string& text)
{
    return lantest::from_hex(py("K=" + hex(key) + " T='" + text + "'",
                                "print(l.ecb(bytes.fromhex(os.environ[\"K\"]), os.environ[\"T\"].encode(), "
                                "True).hex())"));
}

// A data-point command of the unsigned setting "3.3" around a ciphertext.
std::string unsigned_command(const std::string& cipher)
{
    return std::string("3.3") + lantest::be32(0) + lantest::be32(1) + lantest::be32(1) + cipher;
}

std::mutex g_m;
std::vector<std::string> g_joins;

INT_T on_join(BYTE_T tp, BOOL_T, UINT_T t)
{
    std::lock_guard<std::mutex> lock(g_m);
    g_joins.push_back(std::to_string(tp) + " " + std::to_string(t));
    return 1;
}

class LanCtxRules : public dptest::Engine
{
protected:
    void SetUp() override
    {
        dptest::Engine::SetUp();
        get_gw_cntl()->gw_cbs.gw_add_dev_cb = on_join;
        std::lock_guard<std::mutex> lock(g_m);
        g_joins.clear();
    }
    void TearDown() override
    {
        stop();
        dptest::Engine::TearDown();
    }
    // The link under the setting ver, its floor kept under record (NULL: nowhere).
    void start(const char* ver, bool activated = true, const CHAR_T* record = nullptr)
    {
        stop();
        std::snprintf(get_gw_cntl()->gw_if.lan_prtl_ver, sizeof(get_gw_cntl()->gw_if.lan_prtl_ver), "%s",
                      ver);
        set_gw_wsm_stat(activated ? GW_ACTIVED : GW_REGISTERED);
        ctx_ = std::make_unique<LAN_PRO_CNTL_S>();
        const LAN_IO_S io{io_send, io_recv, io_close, &io_};
        const LAN_CLOCK_S clock{clock_mono, clock_wall, clock_synced, &clock_};
        LAN_POLICY_S policy = lan_policy_of(ver);
        policy.floor_record = record;
        lan_ctx_init(ctx_.get(), &io, &clock, &policy);
    }
    void stop()
    {
        if (ctx_ != nullptr) {
            lan_ctx_close_all(ctx_.get());
            ctx_.reset();
        }
    }
    INT_T connect()
    {
        const INT_T fd = next_fd_++;
        EXPECT_TRUE(lan_ctx_admit(ctx_.get(), fd, 0x0A000002));
        return fd;
    }
    // The bytes as the server hands them on: reads of 512 bytes at most.
    void feed(INT_T fd, const std::string& bytes)
    {
        for (size_t at = 0; at < bytes.size(); at += 512) {
            const std::string part = bytes.substr(at, 512);
            lan_ctx_received(ctx_.get(), fd, reinterpret_cast<const BYTE_T*>(part.data()),
                             static_cast<UINT_T>(part.size()));
        }
    }
    void send(INT_T fd, UINT_T num, UINT_T type, const std::string& data)
    {
        feed(fd, lantest::app_frame(num, type, data));
    }
    std::vector<Sent> sent(INT_T fd)
    {
        std::lock_guard<std::mutex> lock(io_.m);
        return io_.sent[fd];
    }
    // The sweep the server runs each round; TRUE when fd was closed.
    bool ended(INT_T fd)
    {
        lan_ctx_sweep(ctx_.get(), 10000);
        std::lock_guard<std::mutex> lock(io_.m);
        return io_.closed.count(fd) != 0;
    }
    bool keyed(INT_T fd) { return lan_kh_is_keyed(ctx_.get(), fd) != FALSE; }
    TIME_T now_s() const { return static_cast<TIME_T>(clock_.wall / 1000); }
    static std::string stage_key()
    {
        BYTE_T k[LAN_KEY_LEN];
        lan_stage_key(k);
        return std::string(reinterpret_cast<const char*>(k), sizeof(k));
    }
    // Opens a session on fd as the phone does; the data of each later frame
    // {num, type, plain} sealed in order under the session's phone key.
    std::vector<std::string> open_session(INT_T fd,
                                          const std::vector<std::tuple<UINT_T, UINT_T, std::string>>& later)
    {
        const std::string nc(16, '\x5a');
        send(fd, 1, FRM_TP_SESS_HELLO, nc);
        const std::vector<Sent> s = sent(fd);
        EXPECT_FALSE(s.empty());
        if (s.empty() || s.back().data.size() != LAN_SESS_HELLO_REPLY_LEN) {
            return {};
        }
        std::string frames;
        for (const auto& f : later) {
            frames += std::to_string(std::get<0>(f)) + ":" + std::to_string(std::get<1>(f)) + ":" +
                      hex(std::get<2>(f)) + ",";
        }
        const std::string out =
            py("K=" + hex(stage_key()) + " NC=" + hex(nc) + " NS=" + hex(s.back().data.substr(0, 16)) +
                   " F=" + frames,
               "e = os.environ; k, nc, ns = (bytes.fromhex(e[x]) for x in (\"K\", \"NC\", \"NS\")); "
               "dev, ph, ko, ki = l.session_proofs(k, nc, ns); print(ph.hex()); "
               "fs = [f.split(\":\") for f in e[\"F\"].split(\",\") if f]; "
               "[print(l.seal(ko, i, int(n), int(t), bytes.fromhex(h)).hex()) for i, (n, t, h) in "
               "enumerate(fs)]");
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
            lines.push_back(lantest::from_hex(out.substr(at, nl - at)));
        }
        EXPECT_EQ(later.size() + 1, lines.size()) << out;
        if (lines.empty()) {
            return {};
        }
        send(fd, 2, FRM_TP_SESS_PROOF, lines[0]);
        lines.erase(lines.begin());
        return lines;
    }

    FakeIo io_;
    FakeClock clock_;
    std::unique_ptr<LAN_PRO_CNTL_S> ctx_;
    INT_T next_fd_ = 100;
};

// What must follow a frame: its answer (ret, and text when not sealed; -1 no
// answer), whether the connection ended, and whether it holds the key.
struct Expect {
    int ret;
    const char* text;
    bool ended;
    bool keyed;
};

constexpr int kNoAnswer = -1;

void check(const char* what, const std::vector<Sent>& s, const Expect& e, bool ended, bool keyed,
           const std::string& text_cipher)
{
    if (e.ret == kNoAnswer) {
        EXPECT_TRUE(s.empty()) << what;
    } else {
        EXPECT_EQ(1u, s.size()) << what;
    }
    if (e.ret != kNoAnswer && s.size() == 1) {
        EXPECT_EQ(static_cast<UINT_T>(e.ret), s[0].ret) << what;
        EXPECT_EQ(text_cipher, s[0].data) << what;
    }
    EXPECT_EQ(e.ended, ended) << what;
    EXPECT_EQ(e.keyed, keyed) << what;
}

// The key-holder rules and the gate, by setting: each row one frame on a
// connection of its own.
TEST_F(LanCtxRules, KeyHolderAndGateRows)
{
    set_cache_bool(1, true, VALID_CLOUD); // nothing pending: type 10 answers "json obj data unvalid"
    struct Row {
        const char* what;
        const char* setting;
        bool synced;
        UINT_T type;
        std::string (*data)(TIME_T now);
        Expect e;
    };
    static const Row rows[] = {
        {"3.3: a query without a stamp shows nothing",
         "3.3",
         true,
         10,
         [](TIME_T) { return lantest::ecb(R"({"cid":"own1"})"); },
         {1, "json obj data unvalid", false, false}},
        {"3.3: an empty query shows nothing",
         "3.3",
         true,
         10,
         [](TIME_T) { return lantest::ecb("{}"); },
         {1, "json obj data unvalid", false, false}},
        {"3.3: a stamped query of a query's members shows the key",
         "3.3",
         true,
         10,
         [](TIME_T now) { return lantest::ecb(R"({"t":)" + std::to_string(now) + "}"); },
         {1, "json obj data unvalid", false, true}},
        {"3.3: a stamped query before the sync shows nothing",
         "3.3",
         false,
         10,
         [](TIME_T now) { return lantest::ecb(R"({"t":)" + std::to_string(now + 1) + "}"); },
         {1, "json obj data unvalid", false, false}},
        {"3.3: a stamped query with a command's members is refused",
         "3.3",
         true,
         10,
         [](TIME_T now) { return lantest::ecb(R"({"dps":{"1":true},"t":)" + std::to_string(now + 2) + "}"); },
         {1, "data format error", false, false}},
        {"3.1: a stamped query, not signed, shows nothing",
         "3.1",
         true,
         10,
         [](TIME_T now) { return lantest::ecb(R"({"t":)" + std::to_string(now + 3) + "}"); },
         {1, "json obj data unvalid", false, false}},
        {"3.1: a signed query shows the key",
         "3.1",
         true,
         10,
         [](TIME_T now) { return lantest::pack("{}", now + 4, 1); },
         {1, "json obj data unvalid", false, true}},
        {"3.1: a signed query before the sync shows nothing",
         "3.1",
         false,
         10,
         [](TIME_T now) { return lantest::pack("{}", now + 5, 2); },
         {1, "json obj data unvalid", false, false}},
        {"3.1: a signed command shows the key",
         "3.1",
         true,
         7,
         [](TIME_T now) { return lantest::pack(R"({"dps":{"1":true}})", now + 6, 3); },
         {0, "", false, true}},
        {"3.1: a signed command two minutes off is refused",
         "3.1",
         true,
         7,
         [](TIME_T now) { return lantest::pack(R"({"dps":{"1":true}})", now - 121, 4); },
         {1, "data format error", false, false}},
        {"3.1: a stranger's Wi-Fi change is refused",
         "3.1",
         true,
         15,
         [](TIME_T) { return lantest::ecb(R"({"ssid":"elsewhere","passwd":"password9"})"); },
         {1, "data format error", false, false}},
        {"3.1: a stranger's signalling gets no answer",
         "3.1",
         true,
         32,
         [](TIME_T) { return lantest::ecb(R"({"sig":"stranger"})"); },
         {kNoAnswer, nullptr, false, false}},
        {"3.1: a type the link does not have",
         "3.1",
         true,
         21,
         [](TIME_T) { return lantest::ecb("{}"); },
         {kNoAnswer, nullptr, false, false}},
        {"4.0: a heartbeat before the session ends the connection",
         "4.0",
         true,
         9,
         [](TIME_T) { return std::string(); },
         {kNoAnswer, nullptr, true, false}},
        {"4.0: a command before the session ends the connection",
         "4.0",
         true,
         7,
         [](TIME_T) { return lantest::ecb(R"({"dps":{"1":true}})"); },
         {kNoAnswer, nullptr, true, false}},
        {"4.0: a proof before the hello ends the connection",
         "4.0",
         true,
         FRM_TP_SESS_PROOF,
         [](TIME_T) { return std::string(32, 'p'); },
         {kNoAnswer, nullptr, true, false}},
    };
    for (const Row& r : rows) {
        start(r.setting);
        clock_.synced = r.synced ? TRUE : FALSE;
        const INT_T fd = connect();
        const std::string data = r.data(now_s());
        send(fd, 70, r.type, data);
        const std::vector<Sent> s = sent(fd);
        const bool k = keyed(fd);
        check(r.what, s, r.e, ended(fd), k,
              r.e.text != nullptr && r.e.text[0] != '\0' ? lantest::ecb(r.e.text) : std::string());
    }
    // Of all the rows, the two commands taken alone acted.
    ASSERT_TRUE(dptest::wait_events(1));
    EXPECT_EQ(std::vector<std::string>{"obj 0 0 - 1:b1"}, dptest::events());
}

// A new device, not activated: a connection that has shown no key configures
// nothing; the phone's session (under the key of the link before activation)
// does.
TEST_F(LanCtxRules, ConfigurationBeforeActivationOnlyInASession)
{
    start("4.0", false);
    clock_.synced = FALSE;
    const std::string join = ecb_under(stage_key(), R"({"type":1,"time":60})");
    const INT_T stranger = connect();
    send(stranger, 70, FRM_TP_PERMIT_JOIN, join);
    EXPECT_TRUE(sent(stranger).empty());
    EXPECT_TRUE(ended(stranger));

    const INT_T phone = connect();
    const std::vector<std::string> sealed = open_session(phone, {{3, FRM_TP_PERMIT_JOIN, join}});
    ASSERT_EQ(1u, sealed.size());
    ASSERT_TRUE(keyed(phone));
    send(phone, 3, FRM_TP_PERMIT_JOIN, sealed[0]);
    const std::vector<Sent> s = sent(phone);
    ASSERT_EQ(3u, s.size()); // hello, proof, the join's answer
    EXPECT_EQ(FRM_TP_PERMIT_JOIN, s[2].type);
    EXPECT_EQ(0u, s[2].ret);
    EXPECT_FALSE(ended(phone));
    std::lock_guard<std::mutex> lock(g_m);
    EXPECT_EQ(std::vector<std::string>{"3 60"}, g_joins);
}

// Under the legacy settings a frame is taken as a whole when its len lies
// below the limit (len + 16 < 4096), and refused from 4080 on.
TEST_F(LanCtxRules, FrameLengthBoundary)
{
    start("3.1");
    struct Row {
        UINT_T len;
        bool answered;
    };
    for (const Row& r : {Row{4079, true}, Row{4080, false}, Row{4081, false}, Row{8, true}}) {
        const INT_T fd = connect();
        send(fd, 5, FRM_TP_HB, std::string(r.len - 8, 'x'));
        const std::vector<Sent> s = sent(fd);
        EXPECT_EQ(r.answered ? 1u : 0u, s.size()) << r.len;
        if (!s.empty()) {
            EXPECT_EQ(FRM_TP_HB, s[0].type) << r.len;
        }
    }
}

// A client is closed once 30 s have passed since its last whole frame on the
// device's clock; a gap of 30 days or more, or a negative one, is a clock
// change and keeps it.
TEST_F(LanCtxRules, IdleCloseAtThirtySeconds)
{
    start("3.1");
    struct Row {
        long long after_ms;
        bool closed;
    };
    const long long day = 86400000LL;
    for (const Row& r : {Row{29999, false}, Row{30000, true}, Row{30001, true}, Row{30 * day - 1, true},
                         Row{30 * day, false}, Row{-1, false}, Row{0, false}}) {
        const long long base = clock_.wall;
        const INT_T fd = connect();
        send(fd, 5, FRM_TP_HB, "");
        ASSERT_EQ(1u, sent(fd).size());
        clock_.wall = base + r.after_ms;
        EXPECT_EQ(r.closed, ended(fd)) << r.after_ms;
        clock_.wall = base;
        lan_ctx_close_all(ctx_.get());
    }
}

// The device's own sequence range: a command whose "s" lies from 0x40000000
// up is refused, whatever else it is (here no document the device sent).
TEST_F(LanCtxRules, OwnSequenceRangeRefused)
{
    start("3.1");
    struct Row {
        UINT_T seq;
        UINT_T ret;
    };
    TIME_T t = now_s();
    for (const Row& r :
         {Row{0x3FFFFFFFu, 0}, Row{0x40000000u, 1}, Row{0x40000001u, 1}, Row{0x7FFFFFFFu, 1}}) {
        const INT_T fd = connect();
        send(fd, 9, FRM_TP_CMD, lantest::pack(R"({"dps":{"1":true}})", ++t, r.seq));
        const std::vector<Sent> s = sent(fd);
        ASSERT_EQ(1u, s.size()) << r.seq;
        EXPECT_EQ(r.ret, s[0].ret) << r.seq;
        if (r.ret != 0) {
            EXPECT_EQ(lantest::ecb("data format error"), s[0].data) << r.seq;
        }
    }
    ASSERT_TRUE(dptest::wait_events(1));
    EXPECT_EQ(std::vector<std::string>{"obj 0 0 - 1:b1"}, dptest::events());
}

// Every answer the link sends under the key is noted as sent: one that
// carries a fresh stamp, sent back as a command, is the device's own.
TEST_F(LanCtxRules, AnAnswerWithItsStampSentBackIsRefused)
{
    start("3.3");
    const INT_T phone = connect();
    const std::string doc = R"({"dps":{"1":true},"t":)" + std::to_string(now_s()) + "}";
    ASSERT_EQ(OPRT_OK, lan_send_to(ctx_.get(), phone, 4, FRM_QUERY_STAT, 0,
                                   reinterpret_cast<const BYTE_T*>(doc.data()),
                                   static_cast<UINT_T>(doc.size()), TRUE));
    const std::vector<Sent> answer = sent(phone);
    ASSERT_EQ(1u, answer.size());
    ASSERT_EQ(lantest::ecb(doc), answer[0].data);
    const INT_T other = connect();
    send(other, 5, FRM_TP_CMD, unsigned_command(answer[0].data));
    std::vector<Sent> s = sent(other);
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(1u, s[0].ret);
    EXPECT_EQ(lantest::ecb("data format error"), s[0].data);
    // A command of the phone's own behind it is taken: the answer did not act.
    const std::string own = R"({"dps":{"1":false},"t":)" + std::to_string(now_s() + 1) + "}";
    send(other, 6, FRM_TP_CMD, unsigned_command(lantest::ecb(own)));
    s = sent(other);
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(0u, s[1].ret);
    ASSERT_TRUE(dptest::wait_events(1));
    EXPECT_EQ(std::vector<std::string>{"obj 0 0 - 1:b0"}, dptest::events());
}

// The LAN keeps the floor of stamps taken in a record of its own: a command
// it took raises no floor of the MQTT link, and its own floor outlives the
// link's restart.
TEST_F(LanCtxRules, TheLanKeepsAFloorOfItsOwn)
{
    const LAN_POLICY_S device = lan_policy_of("3.1");
    start("3.1", true, device.floor_record);
    const TIME_T t = now_s();
    const INT_T phone = connect();
    send(phone, 7, FRM_TP_CMD, lantest::pack(R"({"dps":{"1":true}})", t, 1));
    ASSERT_EQ(1u, sent(phone).size());
    ASSERT_EQ(0u, sent(phone)[0].ret);

    auto mqtt = std::make_unique<CMD_GUARD_S>();
    cmd_guard_init(mqtt.get(), CMD_GUARD_RECORD_MQTT, TRUE);
    const std::string earlier = R"({"dps":{"1":false},"t":)" + std::to_string(t - 5) + "}";
    EXPECT_TRUE(cmd_guard_take(mqtt.get(), earlier.c_str(), t, TRUE)); // the MQTT link's floor lies below

    start("3.1", true, device.floor_record); // a restart of the link
    const INT_T again = connect();
    send(again, 8, FRM_TP_CMD, lantest::pack(R"({"dps":{"1":false}})", t - 5, 2));
    ASSERT_EQ(1u, sent(again).size());
    EXPECT_EQ(1u, sent(again)[0].ret); // at or below the LAN's floor
}

} // namespace

} // namespace lan_ctx_rules_test
