// Enrolment without a cloud: the token intake, the summer-time table, the
// Wi-Fi reset decision and the ways back with the reboot caught.
#include "device_env.h"
#include "prov_peer.h"
#include "unlinked_service_fakes.h"

#include "base/queue/cmmod.h"
#include "base/time/uni_time.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/enrol/gw_enrol.h"
#include "device/enrol/gw_reset.h"
#include "device/prov/nw_smt_cfg.h"
#include "device/prov/wf_nw_cfg.h"
#include "device_core/dc_errno.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "platform/reboot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Identity seeded under "gw_bi" before every fixture test; the store is opened only after it is
// written, so each start finds an identity and no other stored state.
const std::string kBi = R"({"uuid":"uuidA","auth_key":"authA","country_code":"US","prod_test":false})";

// Counts reboots taken by the catcher set in SetUp; atomic because tests poll it through
// wait_until while the reboot arrives asynchronously.
std::atomic<int> g_reboots{0};
// The callbacks given to gw_register_cbs are captureless lambdas, so they reach the running
// fixture's vectors only through these pointers; TearDown nulls them and the callbacks then drop
// late calls.
std::vector<int>* g_resets = nullptr;
std::vector<int>* g_status = nullptr;

// A device whose identity is stored and nothing else; its enrolment handlers
// recorded, except those a test installs for real.
class EnrolFixture : public ::testing::Test
{
protected:
    // Order matters: runners and recording hooks come first, then every fake and counter is
    // cleared, and the store is seeded before it is opened. An ASSERT failure here skips the test
    // body.
    void SetUp() override
    {
        devtest::start_runners();
        devtest::install_recording_hooks();
        devtest::clear_recorded();
        devtest::wifi_reset();
        unlinked::reset();
        g_reboots = 0;
        g_resets = &resets;
        g_status = &status;
        // Each caught reboot only bumps the counter, so the process survives the reset paths and
        // the test can read the stored state afterwards.
        plat_reboot_set_catcher([] { ++g_reboots; });
        ASSERT_TRUE(store.seed({{"gw_bi", kBi}}));
        ASSERT_EQ(OPRT_OK, store.open());
    }
    // Reverse of SetUp: the controller is uninitialised before the store closes, then the hook
    // table, reboot catcher and callback pointers are cleared for the next test.
    void TearDown() override
    {
        gw_cntl_uninit();
        store.close();
        gw_cntl_set_hooks(nullptr);
        plat_reboot_set_catcher(nullptr);
        g_resets = nullptr;
        g_status = nullptr;
    }
    // enrol: the enrolment entries real, the rest recorded.
    OPERATE_RET init(GW_WF_CFG_MTHD_SEL mthd = GWCM_OLD, GW_WF_START_MODE start = WF_START_AP_FIRST,
                     bool enrol = false)
    {
        // Starts from the installed table (recording hooks) and overwrites only the enrolment
        // entries with the real ones; this must happen before gw_cntl_init for init to use them.
        if (enrol) {
            GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
            gw_enrol_fill_hooks(&hooks);
            gw_cntl_set_hooks(&hooks);
        }
        const GW_CFG_S cfg{GW_VIRTUAL, mthd, FALSE, start};
        // The callbacks are registered after init, and init's code is returned only afterwards, so
        // a failed init still leaves them registered.
        const OPERATE_RET rc = gw_cntl_init(&cfg, "ProdKey", "1.0.0", "2.0.0", 0, nullptr, 0);
        // Zero-initialised so any callback not set below stays null.
        QZ_IOT_CBS_S cbs{};
        cbs.gw_status_cb = [](GW_STATUS_E s) {
            if (g_status != nullptr) {
                g_status->push_back(s);
            }
        };
        cbs.gw_reset_cb = [](GW_RESET_TYPE_E t) {
            if (g_resets != nullptr) {
                g_resets->push_back(t);
            }
        };
        gw_register_cbs(&cbs);
        return rc;
    }
    devtest::StoreRoot store;
    std::vector<int> resets;
    std::vector<int> status;
};

TEST_F(EnrolFixture, TokenIntake)
{
    // Each row splits the token into region (first 2 characters), token (next 8) and registration
    // key (next 4), e.g. "AYabcdefgh1234xy" gives AY, abcdefgh, 1234 and drops "xy"; shorter
    // tokens fill what they reach, 17 characters fail with OPRT_COM_ERROR, and quotes, ampersands,
    // spaces, CR/LF or non-ASCII bytes give OPRT_INVALID_PARM with nothing stored.
    ASSERT_EQ(OPRT_OK, init());
    struct Row {
        const char* name;
        const char* token; // nullptr: none
        OPERATE_RET rc;
        const char* region;
        const char* tok;
        const char* regkey;
    };
    const std::vector<Row> rows = {
        {"sixteen", "AYabcdefgh1234xy", OPRT_OK, "AY", "abcdefgh", "1234"},
        {"short_cut_at_its_end", "EUabc", OPRT_OK, "EU", "abc", ""},
        {"region_only", "A", OPRT_OK, "A", "", ""},
        {"seventeen", "AYabcdefgh1234xyz", OPRT_COM_ERROR, "", "", ""},
        {"none", nullptr, OPRT_INVALID_PARM, "", "", ""},
        {"empty", "", OPRT_INVALID_PARM, "", "", ""},
        {"quote", "AYabc\"efgh1234", OPRT_INVALID_PARM, "", "", ""},
        {"ampersand", "AYabc&efgh1234", OPRT_INVALID_PARM, "", "", ""},
        {"space", "AY abcdefgh", OPRT_INVALID_PARM, "", "", ""},
        {"crlf", "AYabcdefgh\r\n12", OPRT_INVALID_PARM, "", "", ""},
        {"non_ascii",
         "AY\xc3\xa9"
         "bcdefgh",
         OPRT_INVALID_PARM, "", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GW_WORK_STAT_MAG_S& wsm = get_gw_cntl()->gw_wsm;
        // Every row starts from the same running state with the three fields zeroed, so a previous
        // row's strings can never satisfy this row's comparisons.
        wsm.nc_tp = GNC_FIN_SMART;
        std::memset(wsm.region, 0, sizeof wsm.region);
        std::memset(wsm.token, 0, sizeof wsm.token);
        std::memset(wsm.regist_key, 0, sizeof wsm.regist_key);
        devtest::clear_recorded();
        unlinked::reset();
        EXPECT_EQ(r.rc, gw_user_token_bind(r.token));
        EXPECT_STREQ(r.region, wsm.region);
        EXPECT_STREQ(r.tok, wsm.token);
        EXPECT_STREQ(r.regkey, wsm.regist_key);
        // A successful bind goes on to set the network connection asynchronously, so the recorded
        // hook is awaited rather than checked at once.
        if (r.rc == OPRT_OK) {
            EXPECT_TRUE(devtest::wait_recorded("gw_net_conn_set"));
        }
    }
}

TEST_F(EnrolFixture, AirKissBindsWxAndKeepsRegion)
{
    // Finishing with GNC_FIN_AIRKISS stores the fixed token "wx", leaves the region already set,
    // takes the random value from the first byte of the last argument ("\x07" gives 7) and stores
    // the SSID; GNC_CONN_DONE is not a finishing type and is rejected.
    ASSERT_EQ(OPRT_OK, init());
    GW_WORK_STAT_MAG_S& wsm = get_gw_cntl()->gw_wsm;
    std::snprintf(wsm.region, sizeof wsm.region, "EU");
    EXPECT_EQ(OPRT_OK, gw_nw_cfg_finish(GNC_FIN_AIRKISS, "ssid", "pw", "\x07"));
    EXPECT_STREQ("wx", wsm.token);
    EXPECT_STREQ("EU", wsm.region);
    EXPECT_EQ(7, wsm.random);
    EXPECT_STREQ("ssid", wsm.ssid);
    EXPECT_EQ(OPRT_INVALID_PARM, gw_nw_cfg_finish(GNC_CONN_DONE, "ssid", "pw", "AYabc"));
}

TEST(EnrolSummerTable, LoadsWellFormedRangesOnly)
{
    // Rules shown by the rows: at most six ranges (seven rejects the whole table), an empty array
    // is rejected, unparsable text or a non-array gives OPRT_DB_JSON_PARSE, and a range that is
    // not exactly two integers within 32 bits is skipped while the rest load, e.g. [1,4294967296]
    // leaves neither 5 nor 4294967295 inside.
    struct Row {
        const char* name;
        const char* text;
        OPERATE_RET rc;
        std::vector<TIME_T> inside;
        std::vector<TIME_T> outside;
    };
    const std::vector<Row> rows = {
        {"two_ranges", "[[1000,2000],[5000,6000]]", OPRT_OK, {1500, 5500}, {2500, 999}},
        {"six", "[[1,2],[3,4],[5,6],[7,8],[9,10],[1000,2000]]", OPRT_OK, {1500}, {2500}},
        {"seven", "[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[1000,2000]]", OPRT_INVALID_PARM, {}, {1500}},
        {"unreadable", "[[1000,2000]", OPRT_DB_JSON_PARSE, {}, {1500}},
        {"not_an_array", R"({"a":1})", OPRT_DB_JSON_PARSE, {}, {1500}},
        {"empty", "[]", OPRT_INVALID_PARM, {}, {1500}},
        {"three_numbers", "[[1000,2000,3000],[5000,6000]]", OPRT_OK, {5500}, {1500}},
        {"negative", "[[-5,10],[5000,6000]]", OPRT_OK, {5500}, {5}},
        {"fraction", "[[1.5,10],[5000,6000]]", OPRT_OK, {5500}, {5}},
        {"above_32_bits", "[[1e12,2],[5000,6000]]", OPRT_OK, {5500}, {1}},
        {"end_above_32_bits", "[[1,4294967296]]", OPRT_OK, {}, {5, 4294967295u}},
        {"largest", "[[4294967294,4294967295]]", OPRT_OK, {4294967294u}, {5}},
        {"strings", R"([["1000","2000"],[5000,6000]])", OPRT_OK, {5500}, {1500}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared before each load so that a rejected table can be checked to leave no ranges, not
        // ones from an earlier row.
        uni_set_sum_zone_tbl(nullptr, 0);
        EXPECT_EQ(r.rc, gw_load_sum_time_zone_tbl(r.text));
        for (const TIME_T t : r.inside) {
            EXPECT_TRUE(uni_is_in_sum_zone(t)) << t;
        }
        for (const TIME_T t : r.outside) {
            EXPECT_FALSE(uni_is_in_sum_zone(t)) << t;
        }
    }
    // Cleared again so no range leaks into later tests in the same process.
    uni_set_sum_zone_tbl(nullptr, 0);
}

// The next provisioning after a Wi-Fi reset: (method, start mode, reset type,
// remote, running nc_tp and md, stored nc_tp and stat) -> (nc_tp, md, stat).
TEST_F(EnrolFixture, WifiResetDecision)
{
    // Method 0 reading of the rows: type 0 gives nc_tp 1, type 1 gives 2, type 2 swaps a running 1
    // and 2 and otherwise picks by start mode (start 0 gives 1, start 2 gives 2). Method 2 local
    // with stored stat 2 keeps the stored nc_tp, e.g. stored 4 with type 1 stays 4 with md 2.
    ASSERT_EQ(OPRT_OK, init());
    struct Row {
        int mthd, start, type, remote, nc_tp, md, stored_nc_tp, stored_stat;
        int want_nc_tp, want_md, want_stat;
    };
    const std::vector<Row> rows = {
        // Methods 0, 1 and 3: the stored state does not matter.
        {0, 0, 0, 0, 6, 0, 9, 9, 1, 0, 2},
        {0, 0, 1, 0, 6, 0, 9, 9, 2, 0, 2},
        {0, 0, 2, 0, 1, 0, 9, 9, 2, 0, 2},
        {0, 0, 2, 0, 2, 0, 9, 9, 1, 0, 2},
        {0, 2, 2, 0, 6, 0, 9, 9, 2, 0, 2},
        {0, 0, 2, 0, 6, 0, 9, 9, 1, 0, 2},
        {1, 1, 1, 1, 3, 1, 9, 9, 2, 1, 2},
        {3, 0, 0, 0, 2, 0, 9, 9, 1, 0, 2},
        // Method 2: stored nc_tp and stat; remote or unconfigured decides anew.
        {2, 0, 1, 1, 6, 1, 4, 2, 2, 0, 2},
        {2, 0, 2, 0, 6, 1, 1, 1, 2, 0, 1},
        // Method 2, local, configured: nc_tp kept, md marks the next window.
        {2, 0, 1, 0, 6, 0, 4, 2, 4, 2, 2},
        {2, 0, 2, 0, 6, 1, 3, 2, 3, 2, 2},
        {2, 2, 2, 0, 6, 0, 3, 2, 3, 2, 2},
        {2, 0, 2, 0, 6, 0, 3, 2, 3, 1, 2},
        {2, 0, 0, 0, 6, 2, 3, 2, 3, 1, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "mthd " << r.mthd << " start " << r.start << " type " << r.type << " remote "
                     << r.remote << " nc_tp " << r.nc_tp << " md " << r.md);
        GW_CNTL_S* gw = get_gw_cntl();
        gw->mthd = static_cast<GW_WF_CFG_MTHD_SEL>(r.mthd);
        gw->wifi_start_mode = static_cast<GW_WF_START_MODE>(r.start);
        // Written to the store before the decision because method 2 reads the stored nc_tp and
        // stat, while the running state fixes stat at 2.
        GW_WORK_STAT_MAG_S stored{};
        stored.nc_tp = static_cast<GW_NW_CFG_TP_T>(r.stored_nc_tp);
        stored.stat = static_cast<BYTE_T>(r.stored_stat);
        ASSERT_EQ(OPRT_OK, wd_gw_wsm_write(&stored));
        GW_WORK_STAT_MAG_S wsm{};
        wsm.nc_tp = static_cast<GW_NW_CFG_TP_T>(r.nc_tp);
        wsm.md = static_cast<BYTE_T>(r.md);
        wsm.stat = 2;
        ASSERT_EQ(OPRT_OK, gw_wifi_reset_decide(static_cast<BYTE_T>(r.type), r.remote ? TRUE : FALSE, &wsm));
        EXPECT_EQ(r.want_nc_tp, wsm.nc_tp);
        EXPECT_EQ(r.want_md, wsm.md);
        EXPECT_EQ(r.want_stat, wsm.stat);
    }
    // A method outside 0 to 3 is rejected with OPRT_COM_ERROR.
    get_gw_cntl()->mthd = 4;
    GW_WORK_STAT_MAG_S wsm{};
    EXPECT_EQ(OPRT_COM_ERROR, gw_wifi_reset_decide(0, FALSE, &wsm));
}

// The ways back, each ending in the (caught) reboot: what is stored, what the
// application and the layers above are told.
TEST_F(EnrolFixture, UnactivateAndUnregister)
{
    struct Row {
        const char* name;
        int mthd;
        int start;
        bool remote;
        bool unregister;
        int want_nc_tp, want_md, want_stat;
        bool creds_kept;
        int want_reset_cb;
    };
    // Reset callback values by row: local unactive 2, remote unactive 1, local unregister 0,
    // remote unregister 3. Only method 2 local unactive keeps SSID, password and token, storing
    // nc_tp 4 with md 2.
    const std::vector<Row> rows = {
        {"local_unactive", 0, 0, false, false, 2, 0, 1, false, 2},
        {"remote_unactive_smart_first", 0, 1, true, false, 1, 0, 1, false, 1},
        {"local_unregister", 0, 0, false, true, 2, 0, 0, false, 0},
        {"remote_unregister_toggle", 0, 2, true, true, 2, 0, 0, false, 3},
        {"method2_local_unactive_keeps_credentials", 2, 0, false, false, 4, 2, 1, true, 2},
        {"method2_remote_unactive", 2, 0, true, false, 2, 0, 1, false, 1},
    };
    // The first start of a factory device writes its description.
    ASSERT_EQ(OPRT_OK, init());
    // init is called once and undone so each row starts a device whose description was already
    // written.
    gw_cntl_uninit();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        resets.clear();
        status.clear();
        g_reboots = 0;
        unlinked::reset();
        // Every row stores the same registered state with credentials and one device description,
        // so the only differences come from method, start mode, remote flag and the call made.
        GW_WORK_STAT_MAG_S seeded{};
        seeded.nc_tp = GNC_FIN_AP;
        seeded.stat = GW_REGISTERED; // activated would need the activation records too
        std::snprintf(seeded.ssid, sizeof seeded.ssid, "home");
        std::snprintf(seeded.passwd, sizeof seeded.passwd, "secret");
        std::snprintf(seeded.token, sizeof seeded.token, "abcdefgh");
        std::snprintf(seeded.region, sizeof seeded.region, "AY");
        ASSERT_EQ(OPRT_OK, wd_gw_wsm_write(&seeded));
        DEV_DESC_IF_S ddi{};
        std::snprintf(ddi.id, sizeof ddi.id, "node1");
        ASSERT_EQ(OPRT_OK, wd_dev_if_write(&ddi));
        ASSERT_EQ(OPRT_OK, init(static_cast<GW_WF_CFG_MTHD_SEL>(r.mthd),
                                static_cast<GW_WF_START_MODE>(r.start), true));
        // The remote flag is the reset request's first field, 1 for remote and 0 for local.
        const GW_RESET_S rst{static_cast<BYTE_T>(r.remote ? 1 : 0)};
        ASSERT_EQ(OPRT_OK, r.unregister ? gw_unregister(&rst) : gw_unactive(&rst));
        // The reboot comes asynchronously after the call returns, so it is awaited before the
        // store is read.
        ASSERT_TRUE(ravu_test::wait_until([] { return g_reboots.load() == 1; }));
        GW_WORK_STAT_MAG_S got{};
        ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&got));
        EXPECT_EQ(r.want_nc_tp, got.nc_tp);
        EXPECT_EQ(r.want_md, got.md);
        EXPECT_EQ(r.want_stat, got.stat);
        EXPECT_EQ(r.creds_kept ? "home" : "", std::string(got.ssid));
        EXPECT_EQ(r.creds_kept ? "secret" : "", std::string(got.passwd));
        EXPECT_EQ(r.creds_kept ? "abcdefgh" : "", std::string(got.token));
        EXPECT_EQ(std::vector<int>{r.want_reset_cb}, resets);
        ASSERT_FALSE(status.empty());
        // The application's first status report after a way back is 0, and the unlinked reset
        // callback fires exactly once per path.
        EXPECT_EQ(0, status.front());
        EXPECT_EQ(1u, unlinked::calls("iot_gw_reset_cb").size());
        UINT_T index = 0;
        DEV_DESC_IF_S left{};
        // Unregister removes the stored device description, so reading it fails; unactive leaves
        // "node1" readable.
        EXPECT_EQ(r.unregister, wd_dev_if_read(&index, &left) != OPRT_OK);
        gw_cntl_uninit();
    }
}

TEST_F(EnrolFixture, WifiResetStoresTheNextProvisioningAndReboots)
{
    // The pairs run in order against one device, so the first type 2 swaps the stored 2 from type
    // 1 to 1 and the second swaps that 1 back to 2.
    ASSERT_EQ(OPRT_OK, init(GWCM_OLD, WF_START_AP_FIRST, true));
    // Type 2 toggles between the two provisionings.
    for (const auto& [type, want] : {std::pair<int, int>{0, 1}, {1, 2}, {2, 1}, {2, 2}}) {
        g_reboots = 0;
        ASSERT_EQ(OPRT_OK, gw_wifi_reset(static_cast<BYTE_T>(type)));
        ASSERT_TRUE(ravu_test::wait_until([] { return g_reboots.load() == 1; }));
        GW_WORK_STAT_MAG_S got{};
        ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&got));
        EXPECT_EQ(want, got.nc_tp);
    }
    gw_cntl_uninit();
    // Once the controller is uninitialised a Wi-Fi reset is refused with OPRT_COM_ERROR.
    EXPECT_EQ(OPRT_COM_ERROR, gw_wifi_reset(0));
}

// Smart configuration for real: the sniffer on the fake radio decodes a
// Python capture, the result is posted with the stop message, and enrolment
// takes it on "cmmod" once the capture thread is joined.
TEST_F(EnrolFixture, SmartConfigHandsTheSniffersResultToEnrolment)
{
    struct Case {
        const char* spec;
        GW_NW_CFG_TP_T nc_tp;
        const char* ssid;
        const char* pw;
        int random;
    };
    // spec is the Python helper's description of the capture to write; random -1 marks the case
    // without an AirKiss random value.
    const Case cases[] = {
        {R"({"encoding":"ez","channel":9,"noise_channels":[1],"ssid":"ez-net","password":"ez pw","token":"AYtok0123456789","key":"k5n2v8q1x6w3r9t4"})",
         GNC_FIN_SMART, "ez-net", "ez pw", -1},
        {R"({"encoding":"airkiss","channel":6,"noise_channels":[1],"ssid":"wx-net","password":"wx pw","random":42})",
         GNC_FIN_AIRKISS, "wx-net", "wx pw", 42},
    };
    ravu_test::TempDir dir("/tmp/ravu_smt_");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ssid);
        devtest::radio_reset();
        // Old capture files are removed and the radio reset so the sniffer only sees this case's
        // channels.
        ravu_test::run_command("rm -f " + dir.path() + "/ch*.pcap");
        provtest::py({"capture", dir.path(), c.spec});
        ASSERT_GT(devtest::radio_load_captures(dir.path()), 0);
        // A short channel dwell speeds the scan; 400 is put back after the case.
        wf_nw_wifi_switch_signal_channel_time_set(20);
        {
            // The smart-configuration hooks go in first, and init then lays the real enrolment
            // hooks over the same table.
            GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
            gw_smt_cfg_fill_hooks(&hooks);
            gw_cntl_set_hooks(&hooks);
        }
        ASSERT_EQ(OPRT_OK, init(GWCM_OLD, WF_START_AP_FIRST, true));
        GW_WORK_STAT_MAG_S& wsm = get_gw_cntl()->gw_wsm;
        // Posting the stop message with no payload makes the sniffer hand over its result; the
        // SSID appearing in the running state marks that enrolment took it.
        ASSERT_EQ(OPRT_OK, cmmod_post_msg(get_gw_cntl()->mid_gw_nw_smt_cfg, nullptr, 0));
        ASSERT_TRUE(ravu_test::wait_until([&] { return std::string(wsm.ssid) == c.ssid; }));
        // Finished with the receiver's type, and enrolment may already have moved on to connecting.
        EXPECT_TRUE(wsm.nc_tp == c.nc_tp || wsm.nc_tp == GNC_CONN_DONE) << wsm.nc_tp;
        EXPECT_STREQ(c.pw, wsm.passwd);
        // The ez token "AYtok0123456789" is split as in TokenIntake, leaving "tok01234" as token;
        // AirKiss stores "wx" and the random value.
        EXPECT_STREQ(c.random >= 0 ? "wx" : "tok01234", wsm.token);
        if (c.random >= 0) {
            EXPECT_EQ(c.random, wsm.random);
        }
        // The capture thread must have ended before uninit, or it could still be sniffing when the
        // next case resets the radio.
        EXPECT_TRUE(ravu_test::wait_until([] { return !devtest::radio_sniffing(); }));
        gw_cntl_uninit();
        // The table is rebuilt from recording hooks so the next case starts from the same hooks.
        gw_cntl_set_hooks(nullptr);
        devtest::install_recording_hooks();
        wf_nw_wifi_switch_signal_channel_time_set(400);
    }
    devtest::radio_reset();
}

} // namespace

namespace
{

// The provisioning window of methods 1 and 2 on the tick seam: at 10 s the
// next start's state is stored (the running one unchanged), at 180 s the
// provisioning stops and the radio goes to low power.
TEST_F(EnrolFixture, ProvisioningWindow)
{
    struct Row {
        const char* name;
        int mthd;
        int seed_nc_tp, seed_md, seed_stat; // the state a Wi-Fi reset stored
        int running_nc_tp;                  // provisioning the start opened
        int next_nc_tp, next_stat;          // stored at 10 s
        const char* stop;                   // the provisioning stop at 180 s
        int connect_nc_tp;                  // stored at 180 s when the device connects (0: low power)
    };
    const std::vector<Row> rows = {
        {"low_power_after_ap_reset", 1, GNC_AP_CFG, 0, 1, GNC_AP_CFG, GNC_LOWPOWER, 1, "gw_nw_ap_cfg_stop",
         0},
        {"special_after_ap_reset", 2, GNC_AP_CFG, 0, 1, GNC_AP_CFG, GNC_LOWPOWER, 1, "gw_nw_ap_cfg_stop", 0},
        {"special_after_smart_reset", 2, GNC_FIN_SMART, 1, 1, GNC_SMART_CFG, GNC_FIN_SMART, 1,
         "gw_nw_smt_cfg_stop", 0},
        // An activated device nobody configured in the window goes back online.
        {"special_activated_nobody_configured", 2, GNC_AP_CFG, 0, 2, GNC_AP_CFG, GNC_LOWPOWER, 2,
         "gw_nw_ap_cfg_stop", GNC_FIN_AP},
    };
    // The first start of a factory device writes its description.
    ASSERT_EQ(OPRT_OK, init());
    gw_cntl_uninit();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        devtest::clear_recorded();
        unlinked::reset();
        GW_WORK_STAT_MAG_S seeded{};
        seeded.nc_tp = static_cast<GW_NW_CFG_TP_T>(r.seed_nc_tp);
        seeded.md = static_cast<BYTE_T>(r.seed_md);
        seeded.stat = static_cast<BYTE_T>(r.seed_stat);
        std::snprintf(seeded.ssid, sizeof seeded.ssid, "home");
        ASSERT_EQ(OPRT_OK, wd_gw_wsm_write(&seeded));
        // Only an activated seed needs activation records, a description with an id and schema,
        // and the schema itself for the start to treat it as activated.
        if (r.seed_stat == GW_ACTIVED) {
            // What activation stored; no PSK address, so the connect step
            // asks the cloud (which, without a station address, waits).
            GW_ACTV_IF_S ai{};
            std::snprintf(ai.key, sizeof ai.key, "k5n2v8q1x6w3r9t4");
            std::snprintf(ai.local_key, sizeof ai.local_key, "l5n2v8q1x6w3r9t4");
            std::snprintf(ai.http_url, sizeof ai.http_url, "http://api.test/d.json");
            std::snprintf(ai.mq_proto_url, sizeof ai.mq_proto_url, "broker.test");
            std::snprintf(ai.time_zone, sizeof ai.time_zone, "+01:00");
            ASSERT_EQ(OPRT_OK, wd_gw_actv_if_write(&ai));
            GW_DESC_IF_S di{};
            ASSERT_EQ(OPRT_OK, wd_gw_desc_if_read(&di));
            std::snprintf(di.id, sizeof di.id, "devid0a1b2c3d");
            std::snprintf(di.schema_id, sizeof di.schema_id, "sch1");
            ASSERT_EQ(OPRT_OK, wd_gw_desc_if_write(&di));
            ASSERT_EQ(OPRT_OK,
                      wd_dev_schema_write(
                          "sch1", R"([{"id":1,"mode":"rw","type":"obj","property":{"type":"bool"}}])"));
        }
        devtest::wifi_reset();
        ASSERT_EQ(OPRT_OK, init(static_cast<GW_WF_CFG_MTHD_SEL>(r.mthd), WF_START_AP_FIRST, true));
        // The start opens the provisioning named by the seed, which differs from the seed for
        // smart configuration (GNC_FIN_SMART opens GNC_SMART_CFG).
        ASSERT_EQ(r.running_nc_tp, get_gw_cntl()->gw_wsm.nc_tp);
        devtest::advance_clock_ms(10000);
        // The 10 s tick is handled on another thread, so the stored state is polled until nc_tp
        // and md 0 appear.
        ASSERT_TRUE(ravu_test::wait_until([&] {
            GW_WORK_STAT_MAG_S stored{};
            return wd_gw_wsm_read(&stored) == OPRT_OK && stored.nc_tp == r.next_nc_tp && stored.md == 0;
        }));
        GW_WORK_STAT_MAG_S stored{};
        ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&stored));
        EXPECT_EQ(r.next_stat, stored.stat);
        // The running provisioning must stay as it was; only the state for the next start is
        // stored, and the radio is not yet in low power.
        EXPECT_EQ(r.running_nc_tp, get_gw_cntl()->gw_wsm.nc_tp);
        ASSERT_NE(WWM_LOWPOWER, devtest::wifi().mode.load());
        // 170 s more reaches the 180 s mark that ends the window.
        devtest::advance_clock_ms(170000);
        if (std::string(r.stop) == "gw_nw_ap_cfg_stop") {
            // The real AP stop shows up as a call to the unlinked fake; the smart stop is still a
            // recorded hook.
            EXPECT_TRUE(unlinked::wait("lan_ap_nw_cfg_stop")); // the real stop ran
        } else {
            EXPECT_TRUE(devtest::wait_recorded(r.stop));
        }
        if (r.connect_nc_tp == 0) {
            // The real handler: the radio goes to low power.
            EXPECT_TRUE(ravu_test::wait_until([] { return devtest::wifi().mode == WWM_LOWPOWER; },
                                              std::chrono::seconds(60)));
        } else {
            // Stored as configured and activated, and the connect step ran.
            EXPECT_TRUE(ravu_test::wait_until([] {
                // The fake radio's connect list is read under its mutex because the device thread
                // appends to it.
                std::lock_guard<std::mutex> lock(devtest::wifi().m);
                return devtest::wifi().connects == std::vector<std::string>{"home"};
            }));
            ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&stored));
            EXPECT_EQ(r.connect_nc_tp, stored.nc_tp);
            EXPECT_EQ(0, stored.md);
            EXPECT_EQ(GW_ACTIVED, stored.stat);
            EXPECT_EQ(GW_ACTIVED, get_gw_wsm_stat());
            EXPECT_NE(WWM_LOWPOWER, devtest::wifi().mode.load());
        }
        gw_cntl_uninit();
    }
}

} // namespace
