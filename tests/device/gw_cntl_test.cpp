// The control block: start-up from stores written by Python, the first step
// posted on "cmmod", the network-status table and ext_stat under threads.
#include "device_env.h"

#include "base/queue/cmmod.h"
#include "base/timer/sys_timer.h"
#include "common/thread_state.h"
#include "common/wait_until.h"
#include "device/enrol/gw_enrol.h"
#include "device/iot/ravu_iot_init.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace gw_cntl_test
{

namespace
{

using devtest::members;
using Records = std::vector<std::pair<std::string, std::string>>;

// The status callback is a plain function pointer and cannot capture, so it reaches the running
// fixture's vector through this pointer; start sets it and stop clears it, and a status reported
// while it is null is dropped.
std::vector<int>* g_status = nullptr;
void on_status(GW_STATUS_E st)
{
    if (g_status != nullptr) {
        g_status->push_back(st);
    }
}

// The seeded identity; the production_test case swaps its first "false", which is the prod_test
// value, for "true", and empty_uuid swaps "uuidA" for an empty string.
const std::string kBi = R"({"uuid":"uuidA","auth_key":"authA","country_code":"US","prod_test":false})";
// The stored description; its swv and dev_swv equal Input's defaults and its s_id names the "sch1"
// record, so an unchanged start keeps the device activated and does not set sync.
const std::string kDi =
    R"({"abi":0,"id":"devid1","swv":"1.0.0","bv":"30.01","pv":"2.1","lpv":"4.0","pk":"ProdKey",)"
    R"("cadv":"1.0.1","cdv":"1.0.0","dev_swv":"2.0.0","s_id":"sch1","dtp":0,"sync":0,"attr_num":0})";
// The stored activation; activated_without_time_zone empties time_z, and that start is then
// treated as a factory one.
const std::string kAi =
    R"({"key":"k","lckey":"0123456789abcdef","h_url":"https://a","mq_url":"mqtt://b","time_z":"+08:00"})";
const std::string kSchema = R"({"id":1,"mode":"rw","property":{"type":"bool"}})";

// Builds a work-state record with fixed Wi-Fi fields and token "tok"; for example wsm(4, 0, 2)
// gives nc_tp 4, md 0 and stat 2, the work state an activated seed uses by default.
std::string wsm(int nc_tp, int md, int stat)
{
    return R"({"nc_tp":)" + std::to_string(nc_tp) + R"(,"ssid":"c3NpZA==","passwd":"cHc=","md":)" +
           std::to_string(md) + R"(,"wfb64":1,"stat":)" + std::to_string(stat) + R"(,"token":"tok"})";
}

// An activated device: identity, work state, description, activation, schema.
Records activated(const std::string& work = wsm(4, 0, 2))
{
    // Five records, identity first; the with and without helpers edit this list by key.
    return {{"gw_bi", kBi}, {"gw_wsm", work}, {"gw_di", kDi}, {"gw_ai", kAi}, {"sch1", kSchema}};
}

// Replaces the value of the first record with that key, or appends a new record when no key
// matches, so with(activated(), "gw_wsm", ...) still has five records.
Records with(Records r, const std::string& key, const std::string& json)
{
    for (auto& kv : r) {
        if (kv.first == key) {
            kv.second = json;
            return r;
        }
    }
    r.push_back({key, json});
    return r;
}

// Erases at most one record, the first with that key; a missing key leaves the list unchanged.
Records without(Records r, const std::string& key)
{
    for (auto it = r.begin(); it != r.end(); ++it) {
        if (it->first == key) {
            r.erase(it);
            break;
        }
    }
    return r;
}

// Replaces only the first match and returns the string unchanged when there is none.
std::string replaced(std::string s, const std::string& from, const std::string& to)
{
    const auto at = s.find(from);
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

// The arguments for gw_cntl_init; the defaults agree with the seeded description, so each case
// changes exactly one field.
struct Input {
    // Aggregate order is abi, mthd, a flag, then wifi_start_mode; the cases change mthd, abi and
    // wifi_start_mode by name.
    GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
    std::string pk = "ProdKey";
    std::string sw_ver = "1.0.0";
    std::string dev_sw_ver = "2.0.0";
    DEV_TYPE_T tp = 0;
};

class GwCntlFixture
{
protected:
    // Recorded handlers are cleared before init runs, so handlers() sees only what this test
    // posts; the status callback is registered before the control block starts, so a factory
    // start's status is not missed.
    void start()
    {
        devtest::start_runners();
        devtest::install_recording_hooks();
        devtest::clear_recorded();
        devtest::wifi_reset();
        g_status = &status;
        QZ_IOT_CBS_S cbs{};
        cbs.gw_status_cb = on_status;
        gw_register_cbs(&cbs);
    }
    // The control block is uninitialised while the store is still open; any hooks a test replaced
    // are then reset, and the status pointer is cleared last.
    void stop()
    {
        gw_cntl_uninit();
        store.close();
        gw_cntl_set_hooks(nullptr);
        g_status = nullptr;
    }
    // No attach attributes are passed (nullptr, 0).
    OPERATE_RET init(const Input& in = Input())
    {
        return gw_cntl_init(&in.cfg, in.pk.c_str(), in.sw_ver.c_str(), in.dev_sw_ver.c_str(), in.tp, nullptr,
                            0);
    }
    bool posted(const std::string& name) { return devtest::wait_recorded(name); }
    // The handlers that ran, once the first one did.
    std::vector<std::string> handlers()
    {
        std::vector<std::string> out;
        for (const auto& r : devtest::recorded()) {
            if (r.name.rfind("gw_", 0) == 0 || r.name.rfind("wf_", 0) == 0) {
                out.push_back(r.name);
            }
        }
        return out;
    }

    // A store folder per test; seed writes its records before open.
    devtest::StoreRoot store;
    std::vector<int> status;
};

// ------------------------------------------------------ Seeded-store table

struct SeedCase {
    const char* name;
    Records records;
    Input input;
    // The expected return of init; when it is not OK, only is_init and the block's ext_stat are
    // checked.
    OPERATE_RET rc;
    // Also means gw_wsm's nc_tp is rewritten to 1 or 2 and the activation record is kept.
    bool factory;      // gw_status_cb(2) and a fresh description
    const char* first; // the handler posted first ("" for none)
    int ext_stat;
    // Expects gw_if.sync set and the stored description rewritten with the new swv, while stat
    // stays 2.
    bool sync;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const SeedCase& c, std::ostream* os)
{
    *os << c.name;
}

class GwCntlSeedPeer : public ::testing::TestWithParam<SeedCase>, protected GwCntlFixture
{
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

// Only a captureless lambda converts to this function pointer, which is why the table's edits
// capture nothing.
Input input_with(void (*edit)(Input&))
{
    Input in;
    edit(in);
    return in;
}

TEST_P(GwCntlSeedPeer, StartUp)
{
    const SeedCase& c = GetParam();
    ASSERT_TRUE(store.seed(c.records));
    ASSERT_EQ(OPRT_OK, store.open());
    ASSERT_EQ(c.rc, init(c.input));
    // The block is read even when init fails, so its is_init and ext_stat can show the refusal.
    GW_CNTL_S* gw = get_gw_cntl();
    if (c.rc != OPRT_OK) {
        EXPECT_FALSE(gw->is_init);
        EXPECT_EQ(c.ext_stat, gw->ext_stat);
        return;
    }
    EXPECT_TRUE(gw->is_init);
    EXPECT_EQ(c.ext_stat, get_gw_ext_stat());
    EXPECT_EQ("uuidA", devtest::tls_uuid());
    // Streams the name of the first handler, so a failure shows which handler never ran.
    ASSERT_TRUE(posted(c.first)) << c.first;
    // Exactly one handler ran: the first step, and nothing after it.
    EXPECT_EQ(std::vector<std::string>{c.first}, handlers());
    // A factory start reports exactly one status, 2; an activated start reports none.
    EXPECT_EQ(c.factory, status == std::vector<int>{2});
    EXPECT_EQ(c.sync, gw->gw_if.sync != 0);
    const auto recs = store.py_records();
    // These values come from init and not from the seed, since only_identity seeds no description
    // at all.
    if (c.factory) {
        auto di = members(recs.at("gw_di"));
        EXPECT_EQ("str:\"30.01\"", di["bv"]);
        // The main channel's codec version is chosen at that channel's start,
        // with its broker's URLs: none is stored before.
        EXPECT_EQ("null:null", di["pv"]);
        EXPECT_EQ("str:\"4.0\"", di["lpv"]); // the LAN sessions
        EXPECT_EQ("str:\"1.0.1\"", di["cadv"]);
        EXPECT_EQ("str:\"1.0.0\"", di["cdv"]);
        EXPECT_EQ("str:\"" + c.input.sw_ver + "\"", di["swv"]);
        EXPECT_EQ("null:null", di["id"]); // the cloud's id is gone
        // Smart-config first stores nc_tp 1; the access-point start stores 2.
        const bool smart = std::string(c.first) == "gw_nw_smt_cfg";
        EXPECT_EQ(smart ? "int:1" : "int:2", members(recs.at("gw_wsm"))["nc_tp"]);
        EXPECT_EQ(1u, recs.count("gw_ai"));
    }
    // A changed firmware or device version rewrites the description in place without resetting the
    // work state.
    if (c.sync) {
        EXPECT_EQ("int:1", members(recs.at("gw_di"))["sync"]);
        EXPECT_EQ("str:\"" + c.input.sw_ver + "\"", members(recs.at("gw_di"))["swv"]);
        EXPECT_EQ("int:2", members(recs.at("gw_wsm"))["stat"]); // no reset
    }
}

// A product key that differs only in case still counts as activated; a missing time zone, a
// changed abi or type, a missing schema or a work state without a token each start the device as a
// factory one. Names come from each case's name field, so they must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, GwCntlSeedPeer,
    ::testing::Values(
        SeedCase{"only_identity", {{"gw_bi", kBi}}, Input(), 0, true, "gw_nw_ap_cfg", EXT_NORMAL_S, false},
        SeedCase{"activated", activated(), Input(), 0, false, "gw_net_conn_set", EXT_NORMAL_S, false},
        SeedCase{"activated_without_time_zone", with(activated(), "gw_ai", replaced(kAi, "+08:00", "")),
                 Input(), 0, true, "gw_nw_ap_cfg", EXT_NORMAL_S, false},
        SeedCase{"product_key_in_other_case", activated(), input_with([](Input& in) { in.pk = "PRODKEY"; }),
                 0, false, "gw_net_conn_set", EXT_NORMAL_S, false},
        SeedCase{"firmware_changed", activated(), input_with([](Input& in) { in.sw_ver = "1.0.1"; }), 0,
                 false, "gw_net_conn_set", EXT_NORMAL_S, true},
        SeedCase{"device_version_changed", activated(), input_with([](Input& in) { in.dev_sw_ver = "2.1"; }),
                 0, false, "gw_net_conn_set", EXT_NORMAL_S, true},
        SeedCase{"production_test",
                 {{"gw_bi", replaced(kBi, "false", "true")}},
                 Input(),
                 0,
                 false,
                 "gw_nw_lowpower",
                 EXT_PROD_TEST,
                 false},
        SeedCase{"abi_changed", with(activated(), "gw_di", replaced(kDi, R"("abi":0)", R"("abi":1)")),
                 Input(), 0, true, "gw_nw_ap_cfg", EXT_NORMAL_S, false},
        SeedCase{"type_changed", activated(), input_with([](Input& in) { in.tp = 1; }), 0, true,
                 "gw_nw_ap_cfg", EXT_NORMAL_S, false},
        SeedCase{"schema_missing", without(activated(), "sch1"), Input(), 0, true, "gw_nw_ap_cfg",
                 EXT_NORMAL_S, false},
        SeedCase{"configured_without_token", with(activated(), "gw_wsm", R"({"nc_tp":4,"stat":2})"), Input(),
                 0, true, "gw_nw_ap_cfg", EXT_NORMAL_S, false},
        SeedCase{"smart_first",
                 {{"gw_bi", kBi}},
                 input_with([](Input& in) { in.cfg.wifi_start_mode = WF_START_SMART_FIRST; }),
                 0,
                 true,
                 "gw_nw_smt_cfg",
                 EXT_NORMAL_S,
                 false},
        SeedCase{"no_identity", {{"other", "{}"}}, Input(), OPRT_DB_READ_FAIL, false, "", EXT_UNAUTH, false},
        SeedCase{"empty_uuid",
                 {{"gw_bi", replaced(kBi, "uuidA", "")}},
                 Input(),
                 OPRT_GW_IDENTITY_INVALID,
                 false,
                 "",
                 EXT_UNAUTH,
                 false},
        SeedCase{"identity_unreadable",
                 {{"gw_bi", R"({"uuid":5})"}},
                 Input(),
                 OPRT_GW_IDENTITY_INVALID,
                 false,
                 "",
                 EXT_UNAUTH,
                 false}),
    [](const ::testing::TestParamInfo<SeedCase>& info) { return std::string(info.param.name); });

class GwCntlPeer : public ::testing::Test, protected GwCntlFixture
{
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

// A second init returns OK but changes nothing: the block is byte-identical, the store's write
// count is the same and no second handler runs.
TEST_F(GwCntlPeer, SecondInitChangesNothing)
{
    ASSERT_TRUE(store.seed(activated()));
    ASSERT_EQ(OPRT_OK, store.open());
    ASSERT_EQ(OPRT_OK, init());
    ASSERT_TRUE(posted("gw_net_conn_set"));
    // The copy is taken only after the first step has been posted, so the first init's work is
    // done.
    const GW_CNTL_S before = *get_gw_cntl();
    const auto header = store.py_header();
    Input other;
    other.sw_ver = "9.9.9";
    EXPECT_EQ(OPRT_OK, init(other));
    EXPECT_EQ(0, memcmp(&before, get_gw_cntl(), sizeof(before)));
    // An equal wr_count in the store header means the second init wrote nothing.
    EXPECT_EQ(header.at("wr_count"), store.py_header().at("wr_count"));
    EXPECT_EQ(1u, handlers().size());
}

// Has no fixture, so it runs with no store and no runners; every bad argument is refused before
// the block is marked initialised.
TEST(GwCntlInput, Refusals)
{
    GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
    EXPECT_EQ(OPRT_INVALID_PARM, gw_cntl_init(nullptr, "pk", "1.0", "", 0, nullptr, 0));
    EXPECT_EQ(OPRT_INVALID_PARM, gw_cntl_init(&cfg, nullptr, "1.0", "", 0, nullptr, 0));
    // A software version with a non-numeric part is refused, and so is a device version starting
    // with a letter on the next line.
    EXPECT_EQ(OPRT_INVALID_PARM, gw_cntl_init(&cfg, "pk", "1.x", "", 0, nullptr, 0));
    EXPECT_EQ(OPRT_INVALID_PARM, gw_cntl_init(&cfg, "pk", "1.0", "v2", 0, nullptr, 0));
    EXPECT_EQ(OPRT_INVALID_PARM, gw_cntl_init(&cfg, "pk", "1.0", "", 2, nullptr, 0)); // tp 2 needs abi 2
    cfg.abi = GW_ENTITY;
    const GW_ATTACH_ATTR_T attrs[5] = {};
    // Even with the entity abi, type 2 with these five attributes is refused.
    EXPECT_EQ(OPRT_INVALID_PARM, gw_cntl_init(&cfg, "pk", "1.0", "", 2, attrs, 5));
    EXPECT_FALSE(get_gw_cntl()->is_init);
}

// ---------------------------------------------------------- Posting table

struct PostCase {
    const char* name;
    // The configuration method; the low-power and special methods open the tmm_short/tmm_long
    // window, and GWCM_OLD does not.
    GW_WF_CFG_MTHD_SEL mthd;
    // The seeded work state's nc_tp and md; the seed's stat is always 2.
    int nc_tp, md;
    const char* first;
    int nc_tp_after, stat_after;
    bool window; // tmm_short and tmm_long started
};

class GwCntlPostPeer : public ::testing::TestWithParam<PostCase>, protected GwCntlFixture
{
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

TEST_P(GwCntlPostPeer, FirstStep)
{
    const PostCase& c = GetParam();
    // Every case seeds an activated device, so the status callback must stay silent.
    ASSERT_TRUE(store.seed(activated(wsm(c.nc_tp, c.md, 2))));
    ASSERT_EQ(OPRT_OK, store.open());
    Input in;
    in.cfg.mthd = c.mthd;
    ASSERT_EQ(OPRT_OK, init(in));
    ASSERT_TRUE(posted(c.first));
    EXPECT_EQ(std::vector<std::string>{c.first}, handlers());
    const GW_CNTL_S* gw = get_gw_cntl();
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(c.nc_tp_after, gw->gw_wsm.nc_tp);
    EXPECT_EQ(c.stat_after, get_gw_wsm_stat());
    EXPECT_EQ(c.window, IsThisSysTimerRun(gw->tmm_short->timer) != 0);
    EXPECT_EQ(c.window, IsThisSysTimerRun(gw->tmm_long->timer) != 0);
    if (c.window) {
        // The window's ends reach their callbacks on "cmmod" once due.
        devtest::advance_clock_ms(10500);
        EXPECT_TRUE(devtest::wait_recorded("tmm_short"));
        devtest::advance_clock_ms(170000);
        EXPECT_TRUE(devtest::wait_recorded("tmm_long"));
    }
}

// A non-zero md overrides nc_tp: nc_tp 3 with md 1 goes to smart config, and nc_tp 4 with md 2
// goes to the access point, both with stat 1. Low power (nc_tp 0) and configured (nc_tp 4, md 0)
// keep stat 2.
INSTANTIATE_TEST_SUITE_P(
    Table, GwCntlPostPeer,
    ::testing::Values(PostCase{"low_power", GWCM_SPCL_MODE, 0, 0, "gw_nw_lowpower", 0, 2, false},
                      PostCase{"smart", GWCM_SPCL_MODE, 1, 0, "gw_nw_smt_cfg", 1, 1, true},
                      PostCase{"access_point", GWCM_SPCL_MODE, 2, 0, "gw_nw_ap_cfg", 2, 1, true},
                      PostCase{"configured", GWCM_SPCL_MODE, 4, 0, "gw_net_conn_set", 4, 2, false},
                      PostCase{"configured_reset_to_smart", GWCM_SPCL_MODE, 3, 1, "gw_nw_smt_cfg", 1, 1,
                               true},
                      PostCase{"configured_reset_to_ap", GWCM_SPCL_MODE, 4, 2, "gw_nw_ap_cfg", 2, 1, true},
                      PostCase{"low_power_method", GWCM_LOW_POWER, 1, 0, "gw_nw_smt_cfg", 1, 1, true},
                      PostCase{"plain_method_no_window", GWCM_OLD, 2, 0, "gw_nw_ap_cfg", 2, 1, false}),
    [](const ::testing::TestParamInfo<PostCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------- Network-status table

struct NwCase {
    const char* name;
    int ext_stat;
    int nc_tp;
    WF_WK_MD_E mode;
    const char* ip;
    int mqtt;
    GW_WIFI_NW_STAT_E code;
    // The folded value get_gw_nw_status returns for the same state; the table uses 0, 1 and 2.
    BYTE_T folded;
};

class GwNwStatus : public ::testing::TestWithParam<NwCase>, protected GwCntlFixture
{
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

// The block is never initialised here; the test writes ext_stat and nc_tp directly and sets the
// radio fake's mode, MQTT state and station address.
TEST_P(GwNwStatus, Table)
{
    const NwCase& c = GetParam();
    set_gw_ext_stat(static_cast<GW_EXT_STAT_T>(c.ext_stat));
    get_gw_cntl()->gw_wsm.nc_tp = static_cast<BYTE_T>(c.nc_tp);
    devtest::wifi().mode = c.mode;
    devtest::wifi().mqtt = c.mqtt;
    devtest::set_station_ip(c.ip);
    // Starts at STAT_LOW_POWER, so a call that leaves code untouched passes only in the low-power
    // rows.
    GW_WIFI_NW_STAT_E code = STAT_LOW_POWER;
    ASSERT_EQ(OPRT_OK, get_wf_gw_nw_status(&code));
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.folded, get_gw_nw_status());
}

constexpr const char* kIp = "192.0.2.10";

INSTANTIATE_TEST_SUITE_P(
    Table, GwNwStatus,
    ::testing::Values(NwCase{"no_identity", 0, 4, WWM_STATION, kIp, 1, STAT_AP_STA_UNCFG, 1},
                      NwCase{"enrolment_gave_up", 6, 4, WWM_STATION, "", 0, STAT_REG_FAIL, 2},
                      NwCase{"cloud_refused", 8, 4, WWM_STATION, "", 0, STAT_UNPROVISION_AP_STA_UNCFG, 2},
                      NwCase{"low_power_mode", 2, 4, WWM_LOWPOWER, kIp, 1, STAT_LOW_POWER, 0},
                      NwCase{"low_power_config", 2, 0, WWM_STATION, kIp, 1, STAT_LOW_POWER, 0},
                      NwCase{"smart_config", 2, 1, WWM_STATION, kIp, 1, STAT_UNPROVISION, 0},
                      NwCase{"sniffer_mode", 2, 4, WWM_SNIFFER, kIp, 1, STAT_UNPROVISION, 0},
                      NwCase{"ap_config", 2, 2, WWM_STATIONAP, kIp, 1, STAT_AP_STA_UNCFG, 1},
                      NwCase{"access_point_only", 2, 4, WWM_SOFTAP, kIp, 1, STAT_AP_STA_DISC, 1},
                      NwCase{"ap_station_cloud", 2, 4, WWM_STATIONAP, kIp, 1, STAT_AP_CLOUD_CONN, 2},
                      NwCase{"ap_station_local", 2, 4, WWM_STATIONAP, kIp, 0, STAT_AP_STA_CONN, 1},
                      NwCase{"station_cloud", 2, 4, WWM_STATION, kIp, 1, STAT_CLOUD_CONN, 2},
                      NwCase{"station_p2p_failed", 7, 4, WWM_STATION, kIp, 0, STAT_OFFLINE, 2},
                      NwCase{"station_local", 2, 4, WWM_STATION, kIp, 0, STAT_STA_CONN, 1},
                      NwCase{"ap_station_no_address", 2, 4, WWM_STATIONAP, "", 1, STAT_AP_STA_DISC, 1},
                      NwCase{"station_no_address", 2, 4, WWM_STATION, "", 1, STAT_STA_DISC, 0},
                      NwCase{"station_zero_address", 2, 4, WWM_STATION, "0.0.0.0", 1, STAT_STA_DISC, 0}),
    [](const ::testing::TestParamInfo<NwCase>& info) { return std::string(info.param.name); });

// The link to the router drops: a one-off "router" sequence reports the old and the new code.
TEST_F(GwNwStatus, RouterDropIsReported)
{
    // Access-point provisioning finished, MQTT up and an address: the folded status is
    // GNS_WAN_VALID before the address goes.
    set_gw_ext_stat(EXT_NORMAL_S);
    get_gw_cntl()->gw_wsm.nc_tp = GNC_FIN_AP;
    devtest::wifi().mqtt = 1;
    devtest::set_station_ip(kIp);
    EXPECT_EQ(GNS_WAN_VALID, get_gw_nw_status());
    devtest::set_station_ip("");
    EXPECT_EQ(GNS_UNVALID, get_gw_nw_status());
    std::vector<devtest::Recorded> seqs;
    for (const auto& r : devtest::recorded()) {
        if (r.name == "router_seq") {
            seqs.push_back(r);
        }
    }
    ASSERT_EQ(1u, seqs.size());
    // The sequence holds two steps, 10 and 11, each with its code in seq_text.
    EXPECT_EQ((std::vector<int>{10, 11}), seqs[0].steps);
    EXPECT_NE(std::string::npos, seqs[0].seq_text.find("[10:7 | 11:5]")) << seqs[0].seq_text;
    // Still without an address: no new drop.
    EXPECT_EQ(GNS_UNVALID, get_gw_nw_status());
    // Counts every router_seq record on the spot; it is still one, because the drop is reported
    // only when the status changes.
    EXPECT_EQ(1u, [] {
        size_t n = 0;
        for (const auto& r : devtest::recorded()) {
            n += r.name == "router_seq";
        }
        return n;
    }());
}

TEST_F(GwNwStatus, MqttStatusGoesToTheApplication)
{
    // Static, so the captureless lambda can reach it and convert to the callback pointer; it is
    // cleared because it outlives a single run.
    static std::vector<int> seen;
    seen.clear();
    get_gw_cntl()->get_wf_nw_stat_cb = [](GW_WIFI_NW_STAT_E st) { seen.push_back(st); };
    gw_mqtt_status(TRUE);
    gw_mqtt_status(FALSE);
    // Connected maps to 11 and disconnected to 12, in call order.
    EXPECT_EQ((std::vector<int>{11, 12}), seen);
}

// ---------------------------------------------------------- ext_stat

class GwCntlConcurrency : public ::testing::Test, protected GwCntlFixture
{
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
    // A stored identity, then the control block up.
    void init_with_identity()
    {
        // The identity is written through wd_gw_base_if_write after open rather than seeded, then
        // init runs on it.
        GW_BASE_IF_S bi{};
        strcpy(bi.uuid, "u");
        strcpy(bi.auth_key, "a");
        ASSERT_EQ(OPRT_OK, store.open());
        ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));
        ASSERT_EQ(OPRT_OK, init());
    }
};

TEST_F(GwCntlConcurrency, ExtStatFromSeveralThreads)
{
    ASSERT_NO_FATAL_FAILURE(init_with_identity());
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        // Each of the four threads writes its own value, 2 to 5, so any read outside 2..5 is a
        // value no thread wrote.
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 2000; ++i) {
                set_gw_ext_stat(static_cast<GW_EXT_STAT_T>(t + 2));
                const int st = get_gw_ext_stat();
                if (st < 2 || st > 5) {
                    ++bad;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(0, bad.load());
}

// Enrolment sets the work state on its own thread while the application
// (and the LAN and RTC services) ask it on theirs.
TEST_F(GwCntlConcurrency, WorkStateSetWhileOthersAskIt)
{
    ASSERT_NO_FATAL_FAILURE(init_with_identity());
    // Only the identity is stored, so the device reads unregistered before the enrolment thread
    // runs.
    ASSERT_EQ(GW_UNREGISTERED, ravu_iot_get_active_stat());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> asked{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 3; ++t) {
        askers.emplace_back([&] {
            while (!stop) {
                const BYTE_T st = ravu_iot_get_active_stat();
                // A reader may see either state but nothing else while set_gw_active runs.
                if (st != GW_UNREGISTERED && st != GW_ACTIVED) {
                    ++bad;
                }
                ++asked;
            }
        });
    }
    // Waits until the askers have read more than 30 times, so the writes overlap running reads;
    // this is bounded at 60 s.
    ASSERT_TRUE(ravu_test::wait_until([&] { return asked > 30; }, std::chrono::seconds(60)));
    std::thread enrolment([] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(OPRT_OK, set_gw_active(GW_ACTIVED));
        }
    });
    enrolment.join();
    stop = true;
    for (auto& th : askers) {
        th.join();
    }
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(GW_ACTIVED, ravu_iot_get_active_stat());
}

// The network status reads the provisioning way on the MQTT thread while
// enrolment and a reset change the work state on theirs.
TEST_F(GwCntlConcurrency, NetworkStatusAskedWhileTheWorkStateChanges)
{
    ASSERT_NO_FATAL_FAILURE(init_with_identity());
    set_gw_ext_stat(EXT_NORMAL_S);
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    // The results are ignored; the test needs the reads to run alongside the writes and the final
    // nc_tp to be right.
    std::thread asker([&] {
        while (!stop) {
            GW_WIFI_NW_STAT_E code = STAT_LOW_POWER;
            get_wf_gw_nw_status(&code);
            ++asked;
        }
    });
    ASSERT_TRUE(ravu_test::wait_until([&] { return asked > 30; }, std::chrono::seconds(60)));
    std::thread enrolment([] {
        for (int i = 0; i < 200; ++i) {
            GW_WORK_STAT_MAG_S wsm{};
            get_gw_wsm(&wsm);
            // Each pass writes the whole work state, then nc_tp alone with the opposite value: odd
            // i gives smart and then done, even i gives done and then smart. The last pass, i =
            // 199, is odd, so the work state ends at GNC_CONN_DONE.
            wsm.nc_tp = (i % 2) != 0 ? GNC_SMART_CFG : GNC_CONN_DONE;
            set_gw_wsm(&wsm);
            set_gw_wsm_nc_tp((i % 2) != 0 ? GNC_CONN_DONE : GNC_SMART_CFG);
        }
    });
    enrolment.join();
    stop = true;
    asker.join();
    EXPECT_EQ(GNC_CONN_DONE, get_gw_wsm_nc_tp());
}

// ---------------------------------------------------------- teardown

// An activation step held on "cmmod" while another thread tears the block
// down: what the step reads at its end (the activated step's id, the next
// timer) must still be there, and what it posts or starts never runs.
struct HeldStep {
    // The teardown thread's id, set before it calls the teardown, so the step can see when that
    // thread sleeps.
    std::atomic<pid_t> uninit_tid{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> waited{false};
    // True when the step, at its end, still finds the activated message id, both timers and the
    // mutex.
    std::atomic<bool> intact{false};
    // Set once the step's post and timer start have returned.
    std::atomic<bool> returned{false};
};
// Outlives the test: a step still queued when a test stops early finds it.
HeldStep g_held;

// Installed as the activation timer's handler; it runs on "cmmod" and holds that queue until the
// teardown thread is asleep waiting for it.
void held_actv_step(TM_MSG_S*)
{
    HeldStep& h = g_held;
    h.entered = true;
    // Until the teardown sleeps: it is waiting for this step, having cleared
    // whatever it clears before that.
    h.waited =
        ravu_test::wait_until([&h] { return h.uninit_tid != 0 && ravu_test::thread_sleeping(h.uninit_tid); });
    // Read only after the teardown is waiting, so it sees whatever the teardown clears before it
    // waits.
    GW_CNTL_S* gw = get_gw_cntl();
    h.intact = gw->mid_gw_actived != GW_MSG_ID_INVALID && gw->tmm_gw_register != nullptr &&
               gw->tmm_gw_actv != nullptr && gw->gw_mutex != nullptr;
    // The step's own end: activated, or the register step again.
    cmmod_post_msg(gw->mid_gw_actived, nullptr, 0);
    cmmod_start_tm_msg(gw->tmm_gw_register, 0, TIMER_ONCE);
    h.returned = true;
}

// Both halves of a shut-down wait for the running step; after gw_cntl_stop
// the handles stay and a step posted or due never runs.
TEST_F(GwCntlConcurrency, TeardownWaitsForARunningStepBeforeClearingItsHandles)
{
    struct Row {
        const char* name;
        VOID_T (*teardown)(VOID_T);
    };
    // Both the full uninit and gw_cntl_stop are run through the same checks.
    const Row rows[] = {{"gw_cntl_uninit", gw_cntl_uninit}, {"gw_cntl_stop", gw_cntl_stop}};
    HeldStep& held = g_held;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // g_held is shared by both rows, so its flags and the recorded handlers are reset at the
        // start of each row.
        for (std::atomic<bool>* flag : {&held.entered, &held.waited, &held.intact, &held.returned}) {
            *flag = false;
        }
        held.uninit_tid = 0;
        devtest::clear_recorded();
        // Copies the current hooks and replaces only the activation timer's callback.
        GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
        hooks.tmm_gw_actv_cb = held_actv_step;
        gw_cntl_set_hooks(&hooks);
        ASSERT_NO_FATAL_FAILURE(init_with_identity());
        // A zero delay makes the activation step run on "cmmod" at once; the test waits until it
        // is inside.
        ASSERT_EQ(OPRT_OK, cmmod_start_tm_msg(get_gw_cntl()->tmm_gw_actv, 0, TIMER_ONCE));
        ASSERT_TRUE(ravu_test::wait_until([&] { return held.entered.load(); }));

        std::atomic<bool> step_done_at_return{false};
        // The teardown runs on its own thread, whose id the held step waits on; the id is stored
        // before the teardown starts.
        std::thread teardown([&] {
            held.uninit_tid = ravu_test::this_tid();
            row.teardown();
            // Read right after the teardown returns: it is true only if the teardown waited for
            // the held step to finish.
            step_done_at_return = held.returned.load();
        });
        teardown.join();
        EXPECT_TRUE(held.waited);
        EXPECT_TRUE(held.intact) << "the handles were cleared under the running step";
        EXPECT_TRUE(step_done_at_return);
        // After gw_cntl_stop the handles remain, so posting and starting on them still return OK;
        // gw_cntl_uninit then finishes the shut-down.
        if (row.teardown == gw_cntl_stop) {
            GW_CNTL_S* gw = get_gw_cntl();
            EXPECT_EQ(OPRT_OK, cmmod_post_msg(gw->mid_gw_actived, nullptr, 0));
            EXPECT_EQ(OPRT_OK, cmmod_start_tm_msg(gw->tmm_gw_register, 0, TIMER_ONCE));
            gw_cntl_uninit();
        }
        // What the step posted and started was dropped: its handlers never ran.
        for (const auto& r : devtest::recorded()) {
            EXPECT_NE("gw_actived", r.name);
            EXPECT_NE("tmm_gw_register", r.name);
        }
        // Closed so the next row can open it again through init_with_identity.
        store.close();
    }
}

} // namespace

} // namespace gw_cntl_test
