// The LAN link against the independent phone-side client: framing, limits,
// data-point commands and their report fan-out, queries, type 32 and the
// configuration frames (types 12, 14, 15). Each test re-runs itself in a
// private network namespace, where the fixed port 6668 is its own.
#include "dp_engine_env.h"
#include "lan_peer_fixture.h"

#include "base/crypto/crc32.h"
#include "base/time/uni_time.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "device/dp/smart_frame.h"
#include "device/lan/lan_pro_cntl.h"
#include "device/prov/lan_pro.h"
#include "device_core/upgrade_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{

std::mutex g_ipc_m;
std::string g_ipc_text;

OPERATE_RET on_ipc(INT_T, const CHAR_T* dev_id, const CHAR_T* data, UINT_T len)
{
    std::lock_guard<std::mutex> lock(g_ipc_m);
    g_ipc_text = std::string(dev_id) + " " + std::string(data, len);
    return OPRT_OK;
}

TEST_F(LanLinkPeer, FramingTable)
{
    RERUN_OUTSIDE();
    client("framing");
}

TEST_F(LanLinkPeer, ClientLimitAndSilentClient)
{
    RERUN_OUTSIDE();
    sync_clock();
    client("limits");
}

// An unchanged command is answered by the engine; the answer reaches every
// connected client as a type-8 report the Python codec decodes.
TEST_F(LanLinkPeer, CommandAndReportFanOut)
{
    RERUN_OUTSIDE();
    sync_clock();
    set_cache_bool(1, true, VALID_CLOUD);
    const std::string out = client("command --dps '{\"dps\":{\"1\":true}}'");
    EXPECT_NE(std::string::npos, out.find("report 0 {\"dps\":{\"1\":true}"));
    EXPECT_NE(std::string::npos, out.find("report 1 {\"dps\":{\"1\":true}"));
    ASSERT_TRUE(dptest::wait_events(1)); // the callback may follow the reports on "cmmod"
    EXPECT_EQ("obj 0 0 - 1:b1", dptest::events().back());
}

// A connection that has not shown the key hears no report (a report of an
// opening is, byte for byte, the command that opens); once its stamped
// query has been taken, it hears the next one.
TEST_F(LanLinkPeer, ReportsOnlyToClientsThatShowedTheKey)
{
    RERUN_OUTSIDE();
    sync_clock();
    set_cache_bool(1, true, VALID_CLOUD); // an unchanged command is answered with a report
    const std::string out = client(R"(withheld --dps '{"dps":{"1":true}}' --dps2 '{"dps":{"1":true}}')");
    EXPECT_NE(std::string::npos, out.find("ok stranger_no_report")) << out;
    EXPECT_NE(std::string::npos, out.find("stranger report {\"dps\":{\"1\":true}")) << out;
}

TEST_F(LanLinkPeer, CommandWhileUpgradingRefused)
{
    RERUN_OUTSIDE();
    upgrade_state_image_arriving();
    int rc = -1;
    const std::string out = ravu_test::run_command(std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR +
                                                       "/tools/appsim/lan_client.py command --version " +
                                                       get_gw_cntl()->gw_if.lan_prtl_ver + " 2>&1",
                                                   &rc);
    EXPECT_NE(std::string::npos, out.find("error device is upgrading...\n")) << out;
    upgrade_state_clear();
    EXPECT_TRUE(dptest::events().empty());
}

// Types 7 and 13 are commands alike, under the legacy signed version: a
// captured command sent again on a new connection, and ones stamped an hour
// or a day ago, 0 or a day ahead open nothing once the clock is synced;
// fresh ones do. Before the sync nothing can be judged: a stale one is taken.
class LanCommandStamps : public LanLinkPeer, public ::testing::WithParamInterface<int>
{
};

TEST_P(LanCommandStamps, TakenOnceAndOnlyWhenFresh)
{
    RERUN_OUTSIDE();
    const std::string stamps = "stamps --type " + std::to_string(GetParam());
    ASSERT_NE(OPRT_OK, uni_time_check_time_sync());
    client(stamps + R"( --dps '{"dps":{"1":true}}' --rows '[["unsynced_stale", -86400, "taken"]]')");
    ASSERT_TRUE(dptest::wait_events(1));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(static_cast<TIME_T>(time(nullptr)), 1));
    ASSERT_EQ(OPRT_OK, uni_time_check_time_sync());
    client(stamps +
           R"( --dps '{"dps":{"1":true}}' --rows '[["fresh", 0, "taken"], ["repeat", "again", "refused"],)"
           R"( ["day_old", -86400, "refused"], ["hour_old", -3600, "refused"], ["zero", "zero", "refused"],)"
           R"( ["future", 86400, "refused"], ["fresh_again", 1, "taken"]]')");
    // A distinct command behind them: once it has run, so has every one taken before.
    client(stamps + R"( --dps '{"dps":{"1":false}}' --rows '[["barrier", 2, "taken"]]')");
    ASSERT_TRUE(ravu_test::wait_until([] {
        const std::vector<std::string> e = dptest::events();
        return !e.empty() && e.back() == "obj 0 0 - 1:b0";
    }));
    const std::vector<std::string> got = dptest::events();
    EXPECT_EQ(std::vector<std::string>(3, "obj 0 0 - 1:b1"),
              std::vector<std::string>(got.begin(), got.end() - 1));
}

INSTANTIATE_TEST_SUITE_P(Types, LanCommandStamps, ::testing::Values(7, 13));

// The device's report of a command, received by the phone that sent it,
// sent back as a type-7 command on a connection of its own: the same plain
// text as a command of the phone, but the device's own document. Refused,
// and nothing reaches the engine.
TEST_F(LanLinkPeer, AReportSentBackAsACommandIsRefused)
{
    RERUN_OUTSIDE();
    const TIME_T now = static_cast<TIME_T>(time(nullptr));
    sync_clock();
    set_cache_bool(1, true, VALID_CLOUD);
    const auto command = [](const char* dps, TIME_T t) { return lantest::pack(dps, t); };
    // Stamped a second before the device's clock: its report is another text.
    const std::string unlock = lantest::app_frame(41, 7, command(R"({"dps":{"1":true}})", now - 1));
    const int phone = lantest::lan_connect(); // after the frame's making: 5 s to its first frame
    ASSERT_GE(phone, 0);
    ASSERT_EQ(static_cast<ssize_t>(unlock.size()), send(phone, unlock.data(), unlock.size(), MSG_NOSIGNAL));
    std::string report;
    for (bool answered = false; report.empty() || !answered;) {
        const lantest::GwFrame f = lantest::gw_frame(phone);
        ASSERT_NE(-1, f.type) << "no answer or report";
        if (f.type == 8) {
            report = f.data;
        } else if (f.type == 7) {
            answered = true;
            EXPECT_EQ(0u, f.ret);
        }
    }
    ASSERT_TRUE(dptest::wait_events(1));
    const int other = lantest::lan_connect();
    ASSERT_GE(other, 0);
    const std::string back = lantest::app_frame(42, 7, report);
    ASSERT_EQ(static_cast<ssize_t>(back.size()), send(other, back.data(), back.size(), MSG_NOSIGNAL));
    lantest::GwFrame answer;
    do {
        answer = lantest::gw_frame(other);
    } while (answer.type == 8);
    EXPECT_EQ(7, answer.type);
    EXPECT_EQ(1u, answer.ret);
    close(phone);
    close(other);
    // A distinct command behind it: once it has run, so would have the report.
    client(R"(stamps --dps '{"dps":{"1":false}}' --rows '[["barrier", 2, "taken"]]')");
    ASSERT_TRUE(ravu_test::wait_until([] {
        const std::vector<std::string> e = dptest::events();
        return !e.empty() && e.back() == "obj 0 0 - 1:b0";
    }));
    EXPECT_EQ((std::vector<std::string>{"obj 0 0 - 1:b1", "obj 0 0 - 1:b0"}), dptest::events());
}

// A name that holds an escaped NUL reads as "1" once parsed ("1\u0000",
// "1\u0000x"): such a command (type 7 or 13) is refused before the engine
// sees it, with a fresh stamp, and the canonical command behind it is taken.
TEST_F(LanLinkPeer, NameWithAnEscapedNulIsRefused)
{
    RERUN_OUTSIDE();
    client(R"(stamps --dps '{"dps":{"1\u0000":true}}' --rows '[["nul_end", 0, "refused"]]')");
    client(R"(stamps --dps '{"dps":{"1\u0000x":true}}' --rows '[["nul_inside", 1, "refused"]]')");
    client(R"(stamps --type 13 --dps '{"dps":{"1\u0000":true}}' --rows '[["nul_type13", 2, "refused"]]')");
    client(R"(stamps --dps '{"dps":{"1":false}}' --rows '[["barrier", 3, "taken"]]')");
    ASSERT_TRUE(ravu_test::wait_until([] { return !dptest::events().empty(); }));
    EXPECT_EQ(std::vector<std::string>{"obj 0 0 - 1:b0"}, dptest::events());
}

TEST_F(LanLinkPeer, QueryParseErrorsAndType32)
{
    RERUN_OUTSIDE();
    sync_clock();
    ASSERT_EQ(OPRT_OK, lan_ipc_frm_register_cb(on_ipc));
    set_cache_bool(1, true, VALID_CLOUD);    // everything the cloud has is confirmed
    const std::string out = client("query"); // activated: frames under local_key
    EXPECT_NE(std::string::npos, out.find("pending 1 json obj data unvalid\n")) << out;
    lan_ipc_frm_unregister_cb();
    EXPECT_TRUE(dptest::wait_events(1));
    EXPECT_EQ("query own1 1,4", dptest::events().at(0));
    // A value not yet confirmed is what the pending query returns.
    set_cache_bool(1, false, VALID_ULING);
    EXPECT_NE(std::string::npos, client("query").find("pending 0 {\"dps\":{\"1\":false}}\n"));
    std::lock_guard<std::mutex> lock(g_ipc_m);
    EXPECT_EQ(R"(own1 {"sig":"offer"})", g_ipc_text);
}

std::mutex g_join_m;
std::vector<std::string> g_join;

INT_T on_permit_join(BYTE_T tp, BOOL_T permit, UINT_T timeout)
{
    std::lock_guard<std::mutex> lock(g_join_m);
    g_join.push_back(std::to_string(tp) + " " + std::to_string(permit) + " " + std::to_string(timeout));
    return timeout == 99 ? 0 : 1; // 1 is the application's yes
}

bool conn_set_posted()
{
    for (const auto& r : devtest::recorded()) {
        if (r.name == "gw_net_conn_set") {
            return true;
        }
    }
    return false;
}

// Token binding, permit join and Wi-Fi change: each row's answer as the
// client decrypted it, and what reached enrolment and the application.
TEST_F(LanLinkPeer, ConfigFrames)
{
    RERUN_OUTSIDE();
    sync_clock();
    get_gw_cntl()->gw_cbs.gw_add_dev_cb = on_permit_join;
    devtest::clear_recorded();
    const std::string rows = R"([[12, "{\"token\":\"AY12345678abcd\"}"],
        [12, "{\"tok\":\"AY12345678abcd\"}"],
        [12, "{\"token\":\"bad-token!\"}"],
        [12, "{not json}"],
        [14, "{\"type\":1,\"time\":60}"],
        [14, "{\"type\":0,\"time\":99}"],
        [14, "{\"type\":1}"],
        [14, "{\"type\":6e66,\"time\":6}"],
        [14, "{\"type\":254,\"time\":6}"],
        [14, "{\"type\":1,\"time\":-1}"],
        [14, "{\"type\":1,\"time\":1e300}"],
        [12, "{\"token\":\"AY12345678abcd\"}"],
        [14, "{\"type\":1,\"time\":60}"],
        [15, "{\"ssid\":\"s33-45678901234567890123456789012\",\"passwd\":\"pw2-secret\"}"],
        [15, "{\"ssid\":\"\",\"passwd\":\"pw2-secret\"}"],
        [15, "{\"ssid\":\"net7\",\"passwd\":\"pw2-sec\"}"],
        [15, "{\"ssid\":\"net64\",\"passwd\":\"pw2-secret-pw2-secret-pw2-secret-pw2-secret-pw2-secret-pw2-secre\"}"],
        [15, "{\"ssid\":\"net64x\",\"passwd\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg\"}"],
        [15, "{\"ssid\":\"net65\",\"passwd\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0\"}"],
        [15, "{\"ssid\":\"netnum\",\"passwd\":12345678}"],
        [15, "{\"ssid\":\"netdup\",\"ssid\":\"other\",\"passwd\":\"password9\"}"],
        [15, "{\"ssid\":\"s32-4567890123456789012345678901\",\"passwd\":\"pw2-sec8\"}"],
        [15, "{\"ssid\":\"net63\",\"passwd\":\"pw2-secret-pw2-secret-pw2-secret-pw2-secret-pw2-secret-pw2-secr\"}"],
        [15, "{\"ssid\":\"nethex\",\"passwd\":\"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef\"}"],
        [15, "{\"ssid\":\"open\",\"passwd\":\"\"}"],
        [15, "{\"ssid\":\"net2\",\"passwd\":\"pw2-secret\"}"],
        [15, "{\"ssid\":\"net2\",\"passwd\":\"pw2-secret\"}"],
        [15, "{\"ssid\": \"net\\u0032\",  \"passwd\":\"pw2-secret\"}"],
        [15, "{\"passwd\":\"pw2-secret\"}"]])";
    const std::string out = client("config --rows '" + rows + "'");
    const char* want[] = {"answer 12 0 \n",
                          "answer 12 1 data format error\n",
                          "answer 12 1 inner process failed\n",
                          "answer 12 1 data format error\n",
                          "answer 14 0 \n",
                          "answer 14 1 permit join set error\n",
                          "answer 14 1 data format error\n",
                          "answer 14 1 data format error\n",
                          "answer 14 1 data format error\n",
                          "answer 14 1 data format error\n",
                          "answer 14 1 data format error\n",
                          "answer 12 1 data format error\n", // a repeat of the token taken above
                          "answer 14 1 data format error\n", // a repeat of the permit join
                          "answer 15 1 data format error\n", // SSID of 33 bytes
                          "answer 15 1 data format error\n", // empty SSID
                          "answer 15 1 data format error\n", // password of 7
                          "answer 15 1 data format error\n", // 64, not all hex
                          "answer 15 1 data format error\n", // 64 hex with a "g"
                          "answer 15 1 data format error\n", // 65
                          "answer 15 1 data format error\n", // password not a text
                          "answer 15 1 data format error\n", // "ssid" named twice
                          "answer 15 0 \n",                  // SSID of 32, password of 8
                          "answer 15 0 \n",                  // password of 63
                          "answer 15 0 \n",                  // 64 hex digits
                          "answer 15 0 \n",                  // open network
                          "answer 15 0 \n",                  // net2
                          "answer 15 1 data format error\n", // net2 again: a repeat
                          "answer 15 1 data format error\n", // the same document spelt otherwise
                          "answer 15 1 data format error\n"};
    size_t at = 0;
    for (const char* w : want) {
        const size_t found = out.find(w, at);
        EXPECT_NE(std::string::npos, found) << w << " in\n" << out;
        at = found == std::string::npos ? at : found + 1;
    }
    EXPECT_STREQ("12345678", get_gw_cntl()->gw_wsm.token);
    EXPECT_STREQ("net2", get_gw_cntl()->gw_wsm.ssid);
    EXPECT_TRUE(ravu_test::wait_until(conn_set_posted));
    {
        std::lock_guard<std::mutex> lock(g_join_m);
        EXPECT_EQ((std::vector<std::string>{"3 1 60", "2 1 99"}), g_join);
    }
    EXPECT_EQ(std::string::npos, out.find("pw2")); // never echoed
    EXPECT_STREQ("pw2-secret", get_gw_cntl()->gw_wsm.passwd);
    // Before activation new credentials are refused.
    get_gw_cntl()->gw_wsm.stat = GW_REGISTERED;
    const std::string pre =
        client(R"(config --app-key3 rv8lanPreActKey3 --rows '[[15, "{\"ssid\":\"n3\"}"]]')");
    get_gw_cntl()->gw_wsm.stat = GW_ACTIVED;
    EXPECT_NE(std::string::npos, pre.find("answer 15 1 inner process failed\n")) << pre;
}

// A Wi-Fi change taken before a restart of the link (as after a power cut:
// the memory is read back from the record store) is still a repeat; a new
// one is taken.
TEST_F(LanLinkPeer, ConfigRepeatRefusedAfterRestart)
{
    RERUN_OUTSIDE();
    sync_clock();
    const std::string wifi = R"(config --rows '[[15, "{\"ssid\":\"net5\",\"passwd\":\"password5\"}"]]')";
    EXPECT_NE(std::string::npos, client(wifi).find("answer 15 0 \n"));
    ASSERT_EQ(OPRT_OK, lan_pro_cntl_exit());
    std::snprintf(get_gw_cntl()->gw_wsm.ssid, sizeof(get_gw_cntl()->gw_wsm.ssid), "%s", "other");
    ASSERT_EQ(OPRT_OK, lan_pro_cntl_init(FALSE));
    ASSERT_TRUE(ravu_test::wait_until([] { return lantest::port_open(); }));
    const std::string again = client(wifi);
    EXPECT_NE(std::string::npos, again.find("answer 15 1 data format error\n")) << again;
    EXPECT_STREQ("other", get_gw_cntl()->gw_wsm.ssid);
    const std::string fresh =
        client(R"(config --rows '[[15, "{\"ssid\":\"net6\",\"passwd\":\"password6\"}"]]')");
    EXPECT_NE(std::string::npos, fresh.find("answer 15 0 \n")) << fresh;
    EXPECT_STREQ("net6", get_gw_cntl()->gw_wsm.ssid);
}

// The memory of configuration frames taken holds the 32 latest: the 32nd
// before the newest is still a repeat, the 33rd is forgotten and taken.
TEST_F(LanLinkPeer, ConfigMemoryHoldsTheLatest32)
{
    RERUN_OUTSIDE();
    sync_clock();
    std::string rows = "[";
    for (int n = 1; n <= 33; ++n) {
        rows += "[14, \"{\\\"type\\\":1,\\\"time\\\":" + std::to_string(n) + "}\"],";
    }
    rows += "[14, \"{\\\"type\\\":1,\\\"time\\\":2}\"], [14, \"{\\\"type\\\":1,\\\"time\\\":1}\"]]";
    const std::string out = client("config --rows '" + rows + "'");
    size_t taken = 0;
    for (size_t at = out.find("answer 14 0 "); at != std::string::npos;
         at = out.find("answer 14 0 ", at + 1)) {
        ++taken;
    }
    EXPECT_EQ(34u, taken) << out; // 33 new ones, and the forgotten first
    const size_t last = out.rfind("answer 14 ");
    const size_t before = out.rfind("answer 14 ", last - 1);
    EXPECT_EQ(0u, out.compare(before, 33, "answer 14 1 data format error\nok ")) << out; // time 2 again
    EXPECT_EQ(0u, out.compare(last, 13, "answer 14 0 \n")) << out;                       // time 1 again
}

// Three connections trickling a heartbeat a byte a second hold every slot
// and are never silent for 30 s: the phone still gets in, a later stranger
// pushes out one of them rather than the phone, and they are closed.
TEST_F(LanLinkPeer, SlowClientsDoNotKeepThePhoneOut)
{
    RERUN_OUTSIDE();
    sync_clock();
    client("slots");
}

// A bare app connection of this test: heartbeats and the closed check.
class RawApp
{
public:
    RawApp()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(LAN_TCP_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        timeval tv{60, 0}; // ends a hung run only
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawApp() { close(fd_); }
    RawApp(const RawApp&) = delete;
    RawApp& operator=(const RawApp&) = delete;
    // Sends a heartbeat; true when the 28-byte answer came back.
    bool heartbeat() { return ok_ && lantest::heartbeat(fd_); }
    // True once the device closed the connection.
    bool closed()
    {
        unsigned char b;
        return recv(fd_, &b, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Idle for 30 s (by the time service) closes a client at the next round,
// which a heartbeat from another client brings; a 30-day jump keeps it.
TEST_F(LanLinkPeer, IdleCloseAndClockJump)
{
    RERUN_OUTSIDE();
    RawApp idle;
    RawApp jumper;
    RawApp waker;
    ASSERT_TRUE(idle.heartbeat());
    ASSERT_TRUE(jumper.heartbeat());
    ASSERT_TRUE(waker.heartbeat());
    const TIME_T t0 = uni_time_get_posix();
    uni_time_set_posix(t0 + 40 * 86400, 2); // a clock change: nobody is closed
    ASSERT_TRUE(waker.heartbeat());
    ASSERT_TRUE(waker.heartbeat());
    EXPECT_TRUE(idle.heartbeat()); // idle refreshed after the change, jumper not
    uni_time_set_posix(t0 + 40 * 86400 + 20, 2);
    ASSERT_TRUE(waker.heartbeat());
    uni_time_set_posix(t0 + 40 * 86400 + 31, 2); // idle quiet for 31 s, waker for 11
    ASSERT_TRUE(waker.heartbeat());              // wakes the loop: the check runs at the next round
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(jumper.heartbeat()); // its last frame lies 40 days back: a clock change, kept
    EXPECT_TRUE(waker.heartbeat());
    uni_time_set_posix(t0, 2);
}

// A connection that sends nothing is closed within seconds, whatever the
// device's clock does (here it goes back a day: the 30 s rule keeps such a
// client as a clock change).
TEST_F(LanLinkPeer, SilentClientClosed)
{
    RERUN_OUTSIDE();
    RawApp silent;
    ASSERT_TRUE(ravu_test::wait_until([] { return lan_pro_cntl_get_valid_connect_cnt() == 1; }));
    const TIME_T t0 = uni_time_get_posix();
    uni_time_set_posix(t0 - 86400, 2);
    EXPECT_TRUE(silent.closed());
    uni_time_set_posix(t0, 2);
}

std::mutex g_ap_m;
std::vector<std::string> g_ap;

void ap_finish(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token)
{
    {
        std::lock_guard<std::mutex> lock(g_ap_m);
        g_ap.push_back(std::string(ssid) + "/" + (passwd != nullptr ? passwd : "-") + "/" + token);
    }
    if (strcmp(ssid, "stop") == 0) {
        lan_ap_nw_cfg_stop(); // as enrolment does, on the receiver's own thread
    }
}

// The datagram table: accepted rows reach the finish callback, refused ones
// are ignored, a callback that does not stop leaves the receiver listening,
// and one that stops it on its own thread ends it cleanly (ASan). Refused on
// arrival as the LAN's Wi-Fi change is: an SSID not of 1 to 32 bytes, a
// password not of 8 to 63 bytes nor 64 hex digits, a token not of 1 to 16
// letters and digits, a member named twice, bytes after the document, an
// escaped NUL; nothing is cut short.
TEST_F(LanLinkPeer, AccessPointDatagrams)
{
    RERUN_OUTSIDE();
    ASSERT_EQ(OPRT_OK, lan_ap_nw_cfg_start(ap_finish));
    client("ap");
    ASSERT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> lock(g_ap_m);
        return !g_ap.empty() && g_ap.back().rfind("stop/", 0) == 0;
    }));
    const std::string longest = std::string(32, 'L') +
                                "/a1B2a1B2a1B2a1B2a1B2a1B2a1B2a1B2a1B2a1B2a1B2a1B2a1B2a1B2a1B2a1B2/" +
                                std::string(16, 'T');
    const std::vector<std::string> want{
        "s1/-/t1", "s2/pw-of-8ch/t2", "s3/-/t3",  longest, "s5/" + std::string(63, 'w') + "/t5",
        "s8/-/t8", "refuse/-/tr",     "stop/-/tz"};
    std::lock_guard<std::mutex> lock(g_ap_m);
    EXPECT_EQ(want, g_ap);
}

class LanSendConcurrency : public LanLinkPeer
{
};

// Type-32 sends from another thread while clients come and go: every send
// looks the socket up under the table's mutex (TSan, ASan).
TEST_F(LanSendConcurrency, SendWhileClientsComeAndGo)
{
    RERUN_OUTSIDE();
    std::atomic<bool> stop{false};
    std::thread sender([&stop] {
        const BYTE_T text[] = R"({"sig":"candidate"})";
        while (!stop) {
            EXPECT_EQ(OPRT_OK, lan_ipc_tcp_send(text, sizeof(text) - 1));
        }
    });
    for (int i = 0; i < 20; ++i) {
        RawApp app;
        (void)app.heartbeat(); // its answer may queue behind type-32 frames
    }
    RawApp last;
    stop = true;
    sender.join();
    EXPECT_GE(lan_pro_cntl_get_valid_connect_cnt(), 0);
}

} // namespace
