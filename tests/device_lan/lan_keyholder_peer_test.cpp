// Who holds the key on the LAN link, against frames of an independent
// client: only a signed frame of its own that the replay guard takes, once
// the clock is synced, makes a connection a key holder; configuration and
// signalling after activation come from key holders alone; a query from
// anyone else is answered to it alone and makes no report; a command dropped
// while the firmware downloads is still met.
#include "lan_peer_fixture.h"

#include "base/mem/mem_pool.h"
#include "device/dp/smart_frame.h"
#include "device/lan/lan_discovery.h"
#include "device_core/codec_version.h"
#include "device_core/upgrade_state.h"
#include "platform/settings.h"

#include <map>
#include <mutex>
#include <regex>
#include <vector>

namespace lan_keyholder_peer_test
{

namespace
{

using lantest::GwFrame;

// One frame on a connection of its own: its answer (past reports) and how
// many key holders were connected once it came; the connection is closed
// and gone before this returns.
struct Outcome {
    GwFrame answer;
    INT_T keyed = -1;
};

Outcome on_new_connection(UINT_T type, const std::string& data)
{
    Outcome o;
    const INT_T before = lan_pro_cntl_get_valid_connect_cnt();
    const int fd = lantest::lan_connect();
    EXPECT_GE(fd, 0);
    const std::string fr = lantest::app_frame(70, type, data);
    EXPECT_EQ(static_cast<ssize_t>(fr.size()), send(fd, fr.data(), fr.size(), MSG_NOSIGNAL));
    do {
        o.answer = lantest::gw_frame(fd);
    } while (o.answer.type == 8);
    o.keyed = lan_pro_cntl_get_keyed_connect_cnt();
    close(fd);
    EXPECT_TRUE(ravu_test::wait_until([before] { return lan_pro_cntl_get_valid_connect_cnt() == before; }));
    return o;
}

// The answer as the device encrypts it: empty for success, else the text.
// Each text is encrypted once, before the first stamp is made: a row's
// Python must not age the stamps of the rows behind it.
std::string error_of(const std::string& text)
{
    static std::map<std::string, std::string> made;
    if (text.empty()) {
        return std::string();
    }
    auto it = made.find(text);
    if (it == made.end()) {
        it = made.emplace(text, lantest::ecb(text)).first;
    }
    return it->second;
}

// The error texts of the rows, made before their stamps.
void make_error_texts()
{
    for (const char* t :
         {"json obj data unvalid", "data format error", "parse data error", "query dp failed"}) {
        (void)error_of(t);
    }
}

// The signature's first character changed.
std::string bad_signature(std::string payload)
{
    payload[3] = payload[3] == 'a' ? 'b' : 'a';
    return payload;
}

// Waits until a distinct command has run: every command taken before it ran
// before it. The events then, the barrier's last.
std::vector<std::string> events_after_barrier(TIME_T t)
{
    const Outcome o = on_new_connection(7, lantest::pack(R"({"dps":{"1":false}})", t, 99));
    EXPECT_EQ(0u, o.answer.ret);
    EXPECT_TRUE(ravu_test::wait_until([] {
        const std::vector<std::string> e = dptest::events();
        return !e.empty() && e.back() == "obj 0 0 - 1:b0";
    }));
    return dptest::events();
}

struct Row {
    const char* what;
    UINT_T type;
    std::string data;
    UINT_T ret;
    std::string error; // the answer's text
    INT_T keyed;
};

VOID_T run_rows(const std::vector<Row>& rows)
{
    for (const Row& r : rows) {
        const Outcome o = on_new_connection(r.type, r.data);
        EXPECT_EQ(static_cast<int>(r.type), o.answer.type) << r.what;
        EXPECT_EQ(r.ret, o.answer.ret) << r.what;
        EXPECT_EQ(error_of(r.error), o.answer.data) << r.what;
        EXPECT_EQ(r.keyed, o.keyed) << r.what;
    }
}

std::mutex g_m;
std::vector<std::string> g_ipc;   // type-32 texts handed on
std::vector<std::string> g_joins; // permit joins handed on

OPERATE_RET on_ipc(INT_T, const CHAR_T*, const CHAR_T* data, UINT_T len)
{
    std::lock_guard<std::mutex> lock(g_m);
    g_ipc.emplace_back(data, len);
    return OPRT_OK;
}

INT_T on_join(BYTE_T tp, BOOL_T, UINT_T t)
{
    std::lock_guard<std::mutex> lock(g_m);
    g_joins.push_back(std::to_string(tp) + " " + std::to_string(t));
    return 1;
}

class LanKeyHolderPeer : public LanLinkPeer
{
};

// Clock synced: what makes a key holder, and what does not.
TEST_F(LanKeyHolderPeer, OnlyASignedFrameTheGuardTakesShowsTheKey)
{
    RERUN_OUTSIDE();
    make_error_texts();
    sync_clock();
    set_cache_bool(1, true, VALID_CLOUD); // nothing pending: type 10 answers "json obj data unvalid"
    const TIME_T now = static_cast<TIME_T>(time(nullptr));
    const std::string query = lantest::pack("{}", now, 1);
    const std::string command = lantest::pack(R"({"dps":{"1":true}})", now + 6, 2);
    run_rows({
        {"signed query", 10, query, 1, "json obj data unvalid", 1},
        {"the same signed query again", 10, query, 1, "data format error", 0},
        {"signed type 16", 16, lantest::pack("{}", now + 1, 3), 1, "json obj data unvalid", 1},
        {"signed type 18", 18, lantest::pack(R"({"dpId":[1]})", now + 2, 4), 0, "", 1},
        {"a query stamped, not signed", 10, lantest::ecb(R"({"t":)" + std::to_string(now + 3) + "}"), 1,
         "json obj data unvalid", 0},
        {"a query neither stamped nor signed", 10, lantest::ecb("{}"), 1, "json obj data unvalid", 0},
        {"signed query, signature changed", 10, bad_signature(lantest::pack("{}", now + 4, 5)), 1,
         "parse data error", 0},
        {"a signed command sent as a query", 10, lantest::pack(R"({"dps":{"1":true}})", now + 5, 6), 1,
         "data format error", 0},
        {"a signed report's members sent as a query", 10,
         lantest::pack(R"({"devId":"own1","dps":{"1":true}})", now + 7, 7), 1, "data format error", 0},
        {"signed query an hour old", 10, lantest::pack("{}", now - 3600, 8), 1, "data format error", 0},
        {"signed command", 7, command, 0, "", 1},
        {"the same command again (refused)", 7, command, 1, "data format error", 0},
        {"signed command, signature changed", 7,
         bad_signature(lantest::pack(R"({"dps":{"1":true}})", now + 8, 9)), 1, "parse data error", 0},
    });
    // The one command taken acted once; nothing refused reached the engine.
    EXPECT_EQ((std::vector<std::string>{"query own1 1", "obj 0 0 - 1:b1", "obj 0 0 - 1:b0"}),
              events_after_barrier(now + 9));
}

// Before the clock is synced no stamp can be judged: a signed query is
// answered and a signed command acts, but neither makes a key holder.
TEST_F(LanKeyHolderPeer, NoKeyHolderBeforeTheClockIsSynced)
{
    RERUN_OUTSIDE();
    ASSERT_NE(OPRT_OK, uni_time_check_time_sync());
    set_cache_bool(1, true, VALID_CLOUD);
    const TIME_T now = static_cast<TIME_T>(time(nullptr));
    run_rows({
        {"signed query", 10, lantest::pack("{}", now, 1), 1, "json obj data unvalid", 0},
        {"signed command", 7, lantest::pack(R"({"dps":{"1":true}})", now + 1, 2), 0, "", 0},
    });
}

// After activation a Wi-Fi change, a token and a permit join, and
// signalling, are taken from a key holder only; the stranger's frame is
// refused, so the key holder's same frame is still new.
TEST_F(LanKeyHolderPeer, ConfigurationAndSignallingFromKeyHoldersOnly)
{
    RERUN_OUTSIDE();
    sync_clock();
    ASSERT_EQ(OPRT_OK, lan_ipc_frm_register_cb(on_ipc));
    get_gw_cntl()->gw_cbs.gw_add_dev_cb = on_join;
    std::snprintf(get_gw_cntl()->gw_wsm.ssid, sizeof(get_gw_cntl()->gw_wsm.ssid), "%s", "home");
    const std::string wifi = lantest::ecb(R"({"ssid":"elsewhere","passwd":"password9"})");
    const std::string join = lantest::ecb(R"({"type":1,"time":60})");
    const std::string token = lantest::ecb(R"({"token":"AY12345678abcd"})");
    run_rows({
        {"stranger: Wi-Fi change", 15, wifi, 1, "data format error", 0},
        {"stranger: permit join", 14, join, 1, "data format error", 0},
        {"stranger: token", 12, token, 1, "data format error", 0},
    });
    // Every frame is made before its connection: a connection without a
    // whole frame within 5 s is closed, however long the making took.
    const std::string sig = lantest::app_frame(71, 32, lantest::ecb(R"({"sig":"stranger"})"));
    const int stranger = lantest::lan_connect();
    ASSERT_EQ(static_cast<ssize_t>(sig.size()), send(stranger, sig.data(), sig.size(), MSG_NOSIGNAL));
    EXPECT_STREQ("home", get_gw_cntl()->gw_wsm.ssid);

    // The phone, on one connection: shows the key, then the same frames.
    const TIME_T now = static_cast<TIME_T>(time(nullptr));
    std::string out =
        lantest::app_frame(72, 10, lantest::pack("{}", now, 1)) + lantest::app_frame(73, 14, join) +
        lantest::app_frame(74, 32, lantest::ecb(R"({"sig":"phone"})")) + lantest::app_frame(75, 15, wifi);
    const int phone = lantest::lan_connect();
    ASSERT_EQ(static_cast<ssize_t>(out.size()), send(phone, out.data(), out.size(), MSG_NOSIGNAL));
    std::vector<std::pair<int, UINT_T>> answers;
    while (answers.size() < 3) {
        const GwFrame f = lantest::gw_frame(phone);
        ASSERT_NE(-1, f.type);
        if (f.type != 8) {
            answers.emplace_back(f.type, f.ret);
        }
    }
    EXPECT_EQ((std::vector<std::pair<int, UINT_T>>{{10, 1}, {14, 0}, {15, 0}}), answers);
    EXPECT_STREQ("elsewhere", get_gw_cntl()->gw_wsm.ssid);
    lan_ipc_frm_unregister_cb();
    std::lock_guard<std::mutex> lock(g_m);
    EXPECT_EQ(std::vector<std::string>{"3 60"}, g_joins);
    EXPECT_EQ(std::vector<std::string>{R"({"sig":"phone"})"}, g_ipc); // the stranger's came first
    close(phone);
    close(stranger);
}

// A data-point query from a connection without the key is answered to it
// alone as failed: the application is not asked, so no report goes to the
// key holder (whose link a listener reads) either.
TEST_F(LanKeyHolderPeer, AStrangersQueryMakesNoReport)
{
    RERUN_OUTSIDE();
    sync_clock();
    const TIME_T now = static_cast<TIME_T>(time(nullptr));
    // Made before the connection: one without a whole frame within 5 s is closed.
    const std::string show = lantest::app_frame(80, 10, lantest::pack("{}", now, 1));
    const std::string mine = lantest::app_frame(81, 18, lantest::pack(R"({"dpId":[2]})", now + 1, 2));
    const std::vector<Row> strangers = {
        {"stranger: type 18", 18, lantest::ecb(R"({"dpId":[1,4]})"), 1, "query dp failed", 1},
        {"stranger: type 18 stamped", 18, lantest::ecb(R"({"dpId":[4],"t":)" + std::to_string(now) + "}"), 1,
         "query dp failed", 1},
    };
    const int phone = lantest::lan_connect();
    ASSERT_EQ(static_cast<ssize_t>(show.size()), send(phone, show.data(), show.size(), MSG_NOSIGNAL));
    ASSERT_EQ(10, lantest::gw_frame(phone).type);
    ASSERT_EQ(1, lan_pro_cntl_get_keyed_connect_cnt());
    run_rows(strangers);
    ASSERT_EQ(static_cast<ssize_t>(mine.size()), send(phone, mine.data(), mine.size(), MSG_NOSIGNAL));
    GwFrame f;
    do {
        f = lantest::gw_frame(phone);
    } while (f.type == 8);
    EXPECT_EQ(18, f.type);
    EXPECT_EQ(0u, f.ret);
    ASSERT_TRUE(dptest::wait_events(1));
    EXPECT_EQ(std::vector<std::string>{"query own1 2"}, dptest::events());
    close(phone);
}

// A command refused while the firmware downloads is met all the same: the
// same bytes once the download is over are a repeat, and open nothing.
TEST_F(LanKeyHolderPeer, ACommandDroppedDuringAnUpgradeIsStillMet)
{
    RERUN_OUTSIDE();
    sync_clock();
    const TIME_T now = static_cast<TIME_T>(time(nullptr));
    const std::string unlock = lantest::pack(R"({"dps":{"1":true}})", now, 1);
    upgrade_state_image_arriving();
    run_rows({{"during the download", 7, unlock, 1, "device is upgrading...", 1}});
    upgrade_state_download_ended();
    run_rows({{"the same bytes after it", 7, unlock, 1, "data format error", 0}});
    EXPECT_EQ(std::vector<std::string>{"obj 0 0 - 1:b0"}, events_after_barrier(now + 1));
}

// The owner taps "unlock" twice in one second: the second command carries
// the same values and stamp as the device's report of the first opening,
// and the phone's own counter. It is taken; only the report itself, sent
// back, is refused.
TEST_F(LanKeyHolderPeer, TheOwnersCommandEqualToAReportButForItsCounterIsTaken)
{
    RERUN_OUTSIDE();
    sync_clock();
    set_cache_bool(1, true, VALID_CLOUD);
    const std::string out = client("command --dps '{\"dps\":{\"1\":true}}'");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(report 1 \{"dps":\{"1":true\},"t":(\d+),"s":(\d+)\})")))
        << out;
    const TIME_T t = static_cast<TIME_T>(std::stoul(m[1]));
    const unsigned long s = std::stoul(m[2]);
    // The phone's counter counts from 1; the device's own numbers lie apart.
    EXPECT_GE(s, 1ul << 30) << out;
    const std::string report = lantest::pack(R"({"dps":{"1":true}})", t, static_cast<UINT_T>(s));
    const std::string owner =
        lantest::pack(R"({"dps":{"1":true}})", t, static_cast<UINT_T>(s & ((1ul << 30) - 1)));
    run_rows({
        {"the report sent back", 7, report, 1, "data format error", 0},
        {"the owner's command with its own counter", 7, owner, 0, "", 1},
    });
}

class LanUnsignedPeer : public LanLinkPeer
{
};

constexpr const char* kUnsigned = "RAVU_SETTING_LAN_CODEC_VERSION=3.3";

// The setting keeps the unsigned format: the device speaks and announces
// "3.3", and a stamped query stands in for the signature (the neighbour's
// power under it is written in docs/security.md).
TEST_F(LanUnsignedPeer, TheSettingKeepsTheUnsignedFormat)
{
    RERUN_OUTSIDE_WITH(kUnsigned);
    EXPECT_STREQ("3.3", get_gw_cntl()->gw_if.lan_prtl_ver);
    CHAR_T* msg = lan_dscvy_message("192.0.2.1", 1);
    ASSERT_NE(nullptr, msg);
    EXPECT_NE(nullptr, std::strstr(msg, R"("version":"3.3")")) << msg;
    Free(msg);
    sync_clock();
    set_cache_bool(1, true, VALID_CLOUD);
    const std::string out = client("command --dps '{\"dps\":{\"1\":true}}'");
    EXPECT_NE(std::string::npos, out.find("report 1 {\"dps\":{\"1\":true}")) << out;
}

// Under the unsigned format a neighbour can make a command of any cipher
// blocks the device sent: an answer under the key (the pending values) put
// behind a command's header is the device's own document, and refused.
TEST_F(LanUnsignedPeer, AnAnswerSentBackAsACommandIsRefused)
{
    RERUN_OUTSIDE_WITH(kUnsigned);
    set_cache_bool(1, false, VALID_ULING); // pending: type 10 answers {"dps":{"1":false}}
    const Outcome o = on_new_connection(10, lantest::ecb("{}"));
    ASSERT_EQ(0u, o.answer.ret);
    ASSERT_EQ(lantest::ecb(R"({"dps":{"1":false}})"), o.answer.data);
    const std::string header = std::string("3.3") + lantest::be32(0) + lantest::be32(1) + lantest::be32(1);
    run_rows({{"the answer as a command", 7, header + o.answer.data, 1, "data format error", 0}});
    // A distinct command behind it (unsynced: taken): the answer did not act.
    const Outcome b = on_new_connection(7, lantest::pack(R"({"dps":{"1":true}})", 1000, 2));
    EXPECT_EQ(0u, b.answer.ret);
    ASSERT_TRUE(dptest::wait_events(1));
    EXPECT_EQ(std::vector<std::string>{"obj 0 0 - 1:b1"}, dptest::events());
}

// The version setting: "3.1" unless it names "3.3"; any other value is
// the signed one.
TEST(LanCodecVersion, SettingRows)
{
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"", "4.0"},    {"4.0", "4.0"}, {"3.1", "3.1"},  {"3.3", "3.3"},
        {"3.2", "4.0"}, {"2.2", "4.0"}, {"3.3 ", "4.0"}, {"4.0 ", "4.0"}};
    for (const auto& r : rows) {
        if (r.first[0] == '\0') {
            plat_setting_reset();
        } else {
            plat_setting_set("lan.codec_version", r.first);
        }
        EXPECT_STREQ(r.second, codec_version_choose(CODEC_LINK_LAN).ver) << r.first;
    }
    plat_setting_reset();
    EXPECT_TRUE(codec_version_of(CODEC_LINK_LAN, "3.1").signs);
    EXPECT_TRUE(codec_version_of(CODEC_LINK_LAN, "").signs);
    EXPECT_FALSE(codec_version_of(CODEC_LINK_LAN, "3.3").signs);
    EXPECT_FALSE(codec_version_of(CODEC_LINK_LAN, "3.2").signs);
}

} // namespace

} // namespace lan_keyholder_peer_test
