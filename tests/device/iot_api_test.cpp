// The public device API: bring-up in a process of its own, product
// information, the Wi-Fi init variants, the network-status monitor,
// data-point composition read back by Python, the unactivation modes.
#include "device_env.h"
#include "unlinked_service_fakes.h"

#include "base/kv_test_util.h"
#include "base/mem/mem_pool.h"
#include "base/timer/sys_timer.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/iot/dp_compose.h"
#include "device/iot/ravu_iot_init.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace
{

// Presence of this variable marks a run as the child of the bring-up test, and its value picks the
// mode, "path" or "nopath"; the parent sets it for each re-run it starts.
constexpr const char* kChildEnv = "RAVU_BRINGUP_CHILD";

// The names of this process's threads.
std::set<std::string> thread_names()
{
    std::set<std::string> names;
    // Each entry of /proc/self/task is one thread, and its comm file holds that thread's name; if
    // the folder cannot be opened the set stays empty, so a wait_until on it keeps failing until
    // its limit.
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = readdir(d)) {
        // The "." and ".." entries are read too: "./comm" does not exist and adds nothing, while
        // "../comm" is the process's own comm, the main thread's name.
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(f, n)) {
            names.insert(n);
        }
    }
    closedir(d);
    return names;
}

// Runs in a child of its own: the platform's bring-up can happen once per
// process only.
TEST(IotBringUp, InOrderOnAnEmptyFolder)
{
    // With no child variable this is the parent: it re-runs this one test twice, once per mode,
    // and passes only if each child exits with status 0.
    const char* child = std::getenv(kChildEnv);
    if (child == nullptr) {
        for (const char* mode : {"path", "nopath"}) {
            SCOPED_TRACE(mode);
            int rc = -1;
            const std::string out =
                ravu_test::run_child(ravu_test::self_command("IotBringUp.InOrderOnAnEmptyFolder",
                                                             std::string(kChildEnv) + "=" + mode),
                                     &rc);
            // Only the last 6000 characters of the child's output are shown; a 10000-character
            // output is printed from offset 4000, and a shorter one whole.
            EXPECT_EQ(0, rc) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
        }
        return;
    }
    kvtest::TempRoot root;
    if (std::string(child) == "nopath") {
        // With no folder and no parameters, init is refused before any bring-up, and the child
        // returns normally.
        EXPECT_EQ(OPRT_INVALID_PARM, ravu_iot_init_params(nullptr, nullptr));
        return;
    }
    QZ_INIT_PARAMS_S params{};
    // The key array is filled with exactly sizeof bytes from the caller key; the two texts go
    // through snprintf, which truncates them to their arrays and ends them with a terminator.
    std::memcpy(params.encrypt_key, kvtest::kCallerKey, sizeof params.encrypt_key);
    std::snprintf(params.sys_env, sizeof params.sys_env, "env1");
    std::snprintf(params.log_seq_path, sizeof params.log_seq_path, "/tmp/seq");
    ASSERT_EQ(OPRT_OK, ravu_iot_init_params(kvtest::kDir, &params));
    // A thread takes its name once it runs, which a loaded machine can delay.
    const char* const expected[] = {"sys_timer", "cmmod", "wk_th-0", "wk_th-1"};
    std::set<std::string> names;
    // Polls until each of the four names is present once; the loop below checks them again, so a
    // name that never appeared is reported on its own.
    ravu_test::wait_until([&] {
        names = thread_names();
        for (const char* n : expected) {
            if (names.count(n) != 1) {
                return false;
            }
        }
        return true;
    });
    for (const char* n : expected) {
        EXPECT_TRUE(names.count(n) == 1) << n;
    }
    // The log-service fake recorded one call, whose argument is sys_env and log_seq_path joined by
    // a space.
    const auto log = unlinked::calls("log_serv_init");
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("env1 /tmp/seq", log[0].arg);
    // A record written through the store is read back by the independent
    // reader with the store's key; the files are the owner's only.
    GW_BASE_IF_S bi{};
    std::snprintf(bi.uuid, sizeof bi.uuid, "uuidA");
    std::snprintf(bi.auth_key, sizeof bi.auth_key, "authA");
    ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));
    // The Python reader dumps every record under the temp root; the loop only has to find one
    // record keyed "gw_bi" whose value holds the written uuid.
    const kvtest::PyDump dump = kvtest::py_dump(root.dir());
    ASSERT_TRUE(dump.ok);
    bool found = false;
    for (const auto& r : dump.recs) {
        found = found || (r.key == "gw_bi" && r.value.find("uuidA") != std::string::npos);
    }
    EXPECT_TRUE(found);
    for (const char* f : {"ravu_user.db", "ravu_enckey.db"}) {
        struct stat st {
        };
        ASSERT_EQ(0, ::stat(root.path(f).c_str(), &st)) << f;
        // Masking with 0777 drops the file-type bits, so each file's permissions must be exactly
        // owner read and write.
        EXPECT_EQ(0600u, st.st_mode & 0777u) << f;
    }
    // A second init in the same process must fail, because bring-up can happen only once per
    // process.
    EXPECT_NE(OPRT_OK, ravu_iot_init_params(kvtest::kDir, &params));
    // std::_Exit runs no atexit handlers or static destructors while the platform's threads still
    // run, so buffered output is flushed first; the status, 1 on any failure, is what the parent
    // checks.
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Builds one schema entry, e.g. dp_obj(1, R"({"type":"bool"})") gives
// {"id":1,"mode":"rw","type":"obj","property":{"type":"bool"}}; SetUp joins the entries with
// nothing between them.
std::string dp_obj(int id, const std::string& property)
{
    return R"({"id":)" + std::to_string(id) + R"(,"mode":"rw","type":"obj","property":)" + property + "}";
}

// A device with its identity stored and the data points bool 1, value 2,
// string 3, enum 4 ("low", "hi\"gh") and bitmap 5 bound under "d1".
class IotApi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Runs the test runners, installs the recording hooks, resets Wi-Fi and clears the fakes
        // before the store opens, so each test starts from an empty call log.
        devtest::start_runners();
        devtest::install_recording_hooks();
        devtest::wifi_reset();
        unlinked::reset();
        ASSERT_EQ(OPRT_OK, store.open());
        GW_BASE_IF_S bi{};
        std::strcpy(bi.uuid, "uuidA");
        std::strcpy(bi.auth_key, "authA");
        // The identity is in the store before gw_cntl_init runs.
        ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));
        // A virtual gateway that starts in access-point mode; the tests that restart the control
        // block build this same configuration.
        const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
        ASSERT_EQ(OPRT_OK, gw_cntl_init(&cfg, "pk", "1.0.0", "", 0, nullptr, 0));
        DEV_DESC_IF_S d{};
        std::strcpy(d.id, "d1");
        std::strcpy(d.schema_id, "sch");
        const std::string schema = dp_obj(1, R"({"type":"bool"})") +
                                   dp_obj(2, R"({"type":"value","min":-100,"max":100})") +
                                   dp_obj(3, R"({"type":"string","maxlen":255})") +
                                   dp_obj(4, R"({"type":"enum","range":["low","hi\"gh"]})") +
                                   dp_obj(5, R"({"type":"bitmap","maxlen":8})");
        // Binds "d1" to the five data points the composition tests use; ids outside 1 to 5 are
        // unknown to it.
        ASSERT_EQ(OPRT_OK, gw_lc_bind_device(&d, schema.c_str()));
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order, and clearing the hooks removes any that a test installed.
        gw_cntl_uninit();
        store.close();
        gw_cntl_set_hooks(nullptr);
    }
    devtest::StoreRoot store;
};

// The text as Python's json reads it, printed back with sorted keys.
std::string py_json(const std::string& text)
{
    // Python reads the text and prints it with sorted keys and no spaces, so a comparison does not
    // depend on key order or whitespace; text Python cannot read comes back prefixed "unreadable:
    // ", which no expected JSON equals.
    ravu_test::TempDir dir("/tmp/ravu_iot_");
    const std::string file = dir.path() + "/t.json";
    std::ofstream(file, std::ios::binary) << text;
    int rc = -1;
    std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) +
                                   " -c \"import json,sys; print(json.dumps(json.load(open(sys.argv[1])), "
                                   "sort_keys=True, separators=(',',':')))\" " +
                                   file + " 2>&1",
                               &rc);
    // Strips the newline that print adds.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return rc == 0 ? out : "unreadable: " + out;
}

// A zero-initialised data point; with the default stamp of 0 it gets no entry in the time text, as
// the bool_two_is_false row (times "") shows.
QZ_OBJ_DP_S dp(BYTE_T id, DP_PROP_TP_E tp, UINT_T stamp = 0)
{
    QZ_OBJ_DP_S v{};
    v.dpid = id;
    v.type = tp;
    v.time_stamp = stamp;
    return v;
}

TEST_F(IotApi, CompositionTable)
{
    QZ_OBJ_DP_S b2 = dp(1, PROP_BOOL);
    // Only 1 reads as true: the first row expects the value 2 to compose as false.
    b2.value.dp_bool = 2;
    QZ_OBJ_DP_S b1 = dp(1, PROP_BOOL, 1700000000);
    b1.value.dp_bool = 1;
    QZ_OBJ_DP_S num = dp(2, PROP_VALUE);
    num.value.dp_value = -42;
    char quoted[] = "a \"quote\", a \\ and\ta line\n";
    QZ_OBJ_DP_S str = dp(3, PROP_STR, 1700000001);
    str.value.dp_str = quoted;
    QZ_OBJ_DP_S en = dp(4, PROP_ENUM);
    // Index 1 is the second name of the enum's range, "hi\"gh"; index 2 below is past the two
    // names.
    en.value.dp_enum = 1;
    QZ_OBJ_DP_S en_out = dp(4, PROP_ENUM);
    en_out.value.dp_enum = 2;
    QZ_OBJ_DP_S bm = dp(5, PROP_BITMAP);
    bm.value.dp_bitmap = 5;
    QZ_OBJ_DP_S bm_high = dp(5, PROP_BITMAP);
    bm_high.value.dp_bitmap = 0x80000001u; // bit 31 is a bit like the others
    // Id 9 is not in the schema; id 2 is bound as a value, not a string.
    QZ_OBJ_DP_S unknown = dp(9, PROP_BOOL);
    QZ_OBJ_DP_S mismatch = dp(2, PROP_STR);
    mismatch.value.dp_str = quoted;

    struct Row {
        const char* name;
        std::vector<QZ_OBJ_DP_S> values;
        OPERATE_RET rc;
        std::string want;  // Python's reading of the values text
        std::string times; // of the time text; "" for none
    };
    const std::vector<Row> rows = {
        {"bool_two_is_false", {b2}, OPRT_OK, R"({"1":false})", ""},
        {"all_types",
         {b1, num, str, en, bm},
         OPRT_OK,
         R"({"1":true,"2":-42,"3":"a \"quote\", a \\ and\ta line\n","4":"hi\"gh","5":5})",
         R"({"1":1700000000,"3":1700000001})"},
        {"bitmap_bit_31_unsigned", {bm_high}, OPRT_OK, R"({"5":2147483649})", ""},
        {"enum_index_past_names", {b1, en_out}, OPRT_DP_ENUM_OUT_OF_RANGE, "", ""},
        {"unknown_dp", {b1, unknown}, OPRT_DP_NOT_FOUND, "", ""},
        {"type_mismatch", {mismatch}, OPRT_DP_TYPE_MISMATCH, "", ""},
    };
    // On a refusal the values text must stay null and nothing is freed; on success both texts are
    // compared through Python and then freed with Free.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CHAR_T* values = nullptr;
        CHAR_T* times = nullptr;
        ASSERT_EQ(r.rc, dp_obj_compose("d1", r.values.data(), static_cast<UINT_T>(r.values.size()), &values,
                                       &times));
        if (r.rc != OPRT_OK) {
            EXPECT_EQ(nullptr, values);
            continue;
        }
        EXPECT_EQ(r.want, py_json(values));
        EXPECT_EQ(r.times, times != nullptr ? py_json(times) : "");
        Free(values);
        Free(times);
    }
    // A null array is refused even though the count is 1.
    EXPECT_EQ(OPRT_INVALID_PARM, dp_obj_compose("d1", nullptr, 1, nullptr, nullptr));

    // A refused report sends nothing; an accepted one hands the text over.
    unlinked::reset();
    // The refused report must leave no call at the fake's cloud sender; the accepted one passes
    // the device id, the values text and the flag as 1.
    EXPECT_EQ(OPRT_DP_NOT_FOUND, dev_report_dp_json_async("d1", &unknown, 1, FALSE));
    EXPECT_TRUE(unlinked::calls("sf_obj_dp_report_async").empty());
    EXPECT_EQ(OPRT_OK, dev_report_dp_json_async("d1", &b2, 1, TRUE));
    ASSERT_EQ(1u, unlinked::calls("sf_obj_dp_report_async").size());
    EXPECT_EQ(R"(d1 {"1":false} 1)", unlinked::calls("sf_obj_dp_report_async")[0].arg);
    EXPECT_EQ(OPRT_OK, dev_report_dp_stat_sync_extend("d1", &b1, 1, 5, TRUE));
    // The synchronous status report also carries the time text and the 5 it was given.
    EXPECT_EQ(R"(d1 {"1":true} {"1":1700000000} 5 1)", unlinked::calls("sf_stat_dp_report_sync")[0].arg);
}

// Texts whose sizes sum past 65535: the whole text, nothing overrun.
TEST_F(IotApi, ManyLongStringsComposeWhole)
{
    // 30 values of 3000 characters each make 90000 characters before escaping, past 65535, so a
    // 16-bit length anywhere would wrap; the leading quote of each value is escaped, adding one
    // character apiece.
    std::string big(3000, 'x');
    big[0] = '"';
    std::vector<QZ_OBJ_DP_S> values(30, dp(3, PROP_STR, 1700000000));
    for (auto& v : values) {
        v.value.dp_str = big.data();
    }
    CHAR_T* text = nullptr;
    CHAR_T* times = nullptr;
    ASSERT_EQ(OPRT_OK,
              dp_obj_compose("d1", values.data(), static_cast<UINT_T>(values.size()), &text, &times));
    EXPECT_GT(std::strlen(text), 90000u);
    const std::string read = py_json(text);
    // Every value has id 3, and Python keeps the last of duplicate keys, so the reading is a
    // single "3" entry; rfind at offset 0 checks that the reading starts with that key and the
    // escaped quote.
    EXPECT_EQ(0u, read.rfind("{\"3\":\"\\\"xx", 0)) << read.substr(0, 80);
    Free(text);
    Free(times);
}

TEST_F(IotApi, ProductInformation)
{
    char uuid[] = "uuid0a1b2c3d4e5f";
    char auth[] = "AuthKey0123456789abcdefABCDEF012";
    char ssid[] = "MyAp";
    char pw1[] = "pass1";
    char pw2[] = "pass2";
    // The last field is the access-point password, which this test changes to pw2 further down.
    WF_GW_PROD_INFO_S info{uuid, auth, ssid, pw1};
    ASSERT_EQ(OPRT_OK, ravu_iot_set_wf_gw_prod_info(&info));
    GW_WORK_STAT_MAG_S wsm{};
    // An activated status with a stored network and a sub-device "node1" give the later steps
    // something to reset.
    wsm.stat = GW_ACTIVED;
    std::strcpy(wsm.ssid, "home");
    ASSERT_EQ(OPRT_OK, wd_gw_wsm_write(&wsm));
    DEV_DESC_IF_S ddi{};
    std::strcpy(ddi.id, "node1");
    ASSERT_EQ(OPRT_OK, wd_dev_if_write(&ddi));

    // The same again: nothing written.
    const std::string before = store.py_header()["wr_count"];
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(OPRT_OK, ravu_iot_set_wf_gw_prod_info(&info));
    EXPECT_EQ(before, store.py_header()["wr_count"]);
    GW_WORK_STAT_MAG_S got{};
    ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&got));
    EXPECT_EQ(GW_ACTIVED, got.stat);

    // Only the access-point password changed: a new device.
    info.ap_passwd = pw2;
    EXPECT_EQ(OPRT_OK, ravu_iot_set_wf_gw_prod_info(&info));
    ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&got));
    // A changed password counts as a new device: the status goes back to unregistered, the stored
    // network is cleared, and the sub-device record can no longer be read.
    EXPECT_EQ(GW_UNREGISTERED, got.stat);
    EXPECT_STREQ("", got.ssid);
    UINT_T index = 0;
    EXPECT_NE(OPRT_OK, wd_dev_if_read(&index, &ddi));
    GW_BASE_IF_S bi{};
    ASSERT_EQ(OPRT_OK, wd_gw_base_if_read(&bi));
    EXPECT_STREQ("pass2", bi.ap_passwd);

    char empty[] = "";
    // Null uuid, empty uuid and null auth key are each refused.
    for (WF_GW_PROD_INFO_S bad : {WF_GW_PROD_INFO_S{nullptr, auth, nullptr, nullptr},
                                  WF_GW_PROD_INFO_S{empty, auth, nullptr, nullptr},
                                  WF_GW_PROD_INFO_S{uuid, nullptr, nullptr, nullptr}}) {
        EXPECT_EQ(OPRT_INVALID_PARM, ravu_iot_set_wf_gw_prod_info(&bad));
    }
}

// A lambda passed as a plain callback cannot capture, so the vector is reached through this
// pointer; each test resets it to null at its end, so a later report writes nowhere.
std::vector<int>* g_nw = nullptr;

TEST_F(IotApi, MonitorReportsFirstThenChanges)
{
    std::vector<int> seen;
    g_nw = &seen;
    // A null callback is refused.
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_iot_reg_get_wf_nw_stat_cb_params(nullptr, 1));
    // A long interval: the test drives the ticks itself.
    ASSERT_EQ(OPRT_OK, ravu_iot_reg_get_wf_nw_stat_cb_params(
                           [](GW_WIFI_NW_STAT_E s) {
                               if (g_nw != nullptr) {
                                   g_nw->push_back(s);
                               }
                           },
                           3600));
    GW_WIFI_NW_STAT_E first = STAT_LOW_POWER;
    ASSERT_EQ(OPRT_OK, get_wf_gw_nw_status(&first));
    // The low-power status is the status with value 0; the monitor's first tick reports it, and
    // the second tick, with nothing changed, adds nothing.
    get_gw_cntl()->gw_wsm.nc_tp = GNC_LOWPOWER; // status 0 is reported too
    ASSERT_EQ(OPRT_OK, get_wf_gw_nw_status(&first));
    ravu_iot_nw_stat_monitor_tick();
    ravu_iot_nw_stat_monitor_tick();
    EXPECT_EQ(std::vector<int>{first}, seen);
    get_gw_cntl()->gw_wsm.nc_tp = GNC_CONN_DONE;
    // A finished connection with a station address gives a different status; of the next two ticks
    // only the first reports it.
    devtest::set_station_ip("192.0.2.10");
    GW_WIFI_NW_STAT_E next = STAT_LOW_POWER;
    ASSERT_EQ(OPRT_OK, get_wf_gw_nw_status(&next));
    ASSERT_NE(first, next);
    ravu_iot_nw_stat_monitor_tick();
    ravu_iot_nw_stat_monitor_tick();
    EXPECT_EQ((std::vector<int>{first, next}), seen);
    // The MQTT channel's 11 and 12 reach the same callback.
    gw_mqtt_status(TRUE);
    gw_mqtt_status(FALSE);
    EXPECT_EQ((std::vector<int>{first, next, STAT_MQTT_ONLINE, STAT_MQTT_OFFLINE}), seen);
    g_nw = nullptr;
}

// The control block torn down and brought up again (a restart of the device
// core in one process): its monitor timer goes with it, and a registration
// after the restart makes a new one that reports.
TEST_F(IotApi, MonitorRegistersAgainAfterTheControlBlockRestarts)
{
    std::vector<int> seen;
    g_nw = &seen;
    const auto cb = [](GW_WIFI_NW_STAT_E s) {
        if (g_nw != nullptr) {
            g_nw->push_back(s);
        }
    };
    ASSERT_EQ(OPRT_OK, ravu_iot_reg_get_wf_nw_stat_cb_params(cb, 3600));
    // The id is kept to check, after the teardown, that this timer no longer runs.
    const TIMER_ID before = get_gw_cntl()->nw_stat_moni_tm;
    gw_cntl_uninit();
    EXPECT_FALSE(IsThisSysTimerRun(before)); // no timer left ticking for a gone block
    const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
    ASSERT_EQ(OPRT_OK, gw_cntl_init(&cfg, "pk", "1.0.0", "", 0, nullptr, 0));
    ASSERT_EQ(OPRT_OK, ravu_iot_reg_get_wf_nw_stat_cb_params(cb, 3600));
    EXPECT_TRUE(IsThisSysTimerRun(get_gw_cntl()->nw_stat_moni_tm));
    ravu_iot_nw_stat_monitor_tick();
    // The 3600-second interval means no timer tick ran on its own, so this single tick is the
    // first report.
    EXPECT_EQ(1u, seen.size());
    g_nw = nullptr;
}

TEST_F(IotApi, UnactiveCustomMode)
{
    // Copies the current hooks and replaces only the unactive handler; the handler notes the
    // message's first byte and frees the message data itself.
    GW_CNTL_HOOKS_S hooks = *gw_cntl_get_hooks();
    hooks.gw_unactive_cb = [](MESSAGE* m) {
        unlinked::note("gw_unactive", std::to_string(static_cast<const unsigned char*>(m->pMsgData)[0]));
        Free(m->pMsgData);
    };
    // The handlers are registered when the control block starts.
    gw_cntl_uninit();
    gw_cntl_set_hooks(&hooks);
    const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
    ASSERT_EQ(OPRT_OK, gw_cntl_init(&cfg, "pk", "1.0.0", "", 0, nullptr, 0));
    // Mode 2 selects access-point-first and mode 3 smart-first; the toggle value set before each
    // call makes the change visible.
    for (const auto& [mode, start] : {std::pair<int, int>{2, WF_START_AP_FIRST}, {3, WF_START_SMART_FIRST}}) {
        SCOPED_TRACE(mode);
        unlinked::reset();
        get_gw_cntl()->wifi_start_mode = WF_START_SMART_TOGGLE;
        EXPECT_EQ(OPRT_OK, iot_wf_gw_unactive_custom_mode(mode));
        EXPECT_EQ(start, get_gw_cntl()->wifi_start_mode);
        // Waits for the handler's note, which need not be there when the call returns; both modes
        // send a first byte of 0.
        ASSERT_TRUE(unlinked::wait("gw_unactive"));
        EXPECT_EQ("0", unlinked::calls("gw_unactive")[0].arg);
    }
    unlinked::reset();
    // Mode 1 is refused with OPRT_COM_ERROR and no message is sent.
    EXPECT_EQ(OPRT_COM_ERROR, iot_wf_gw_unactive_custom_mode(1));
    EXPECT_TRUE(unlinked::calls("gw_unactive").empty());
}

} // namespace

namespace
{

// What each Wi-Fi init variant stores in "gw_di": ability, device type, the
// device version and the attributes; any missing pointer is -2.
TEST_F(IotApi, InitVariantsTable)
{
    // Empty callback tables and two attributes; only the second attribute is checked.
    const QZ_IOT_CBS_S cbs{};
    const QZ_IOT_GW_CBS_S gw_cbs{};
    GW_ATTACH_ATTR_T attr[2] = {{1, "9.1.0"}, {2, "9.2.0"}};
    struct Row {
        const char* name;
        std::function<OPERATE_RET()> init;
        int abi, tp;
        const char* dev_sw_ver;
        int attr_num;
    };
    const std::vector<Row> rows = {
        {"soc", [&] { return ravu_iot_wf_soc_dev_init(GWCM_OLD, WF_START_AP_FIRST, &cbs, "pk", "1.2.3"); },
         GW_VIRTUAL, 0, "1.2.3", 0},
        {"mcu",
         [&] { return ravu_iot_wf_mcu_dev_init(GWCM_OLD, WF_START_AP_FIRST, &cbs, "pk", "1.2.3", "4.5.6"); },
         GW_VIRTUAL, 1, "4.5.6", 0},
        {"gateway",
         [&] {
             return ravu_iot_wf_gw_init(GWCM_OLD, WF_START_AP_FIRST, &cbs, &gw_cbs, "pk", "1.2.3", attr, 2);
         },
         GW_ENTITY, 0, "", 2},
        {"gateway_device",
         [&] {
             return ravu_iot_wf_gw_dev_init(GWCM_OLD, WF_START_AP_FIRST, &cbs, &gw_cbs, "pk", "1.2.3", attr,
                                            2);
         },
         GW_ENTITY_ATTH_DEV, 0, "1.2.3", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from a torn-down control block, whether SetUp or the previous row
        // initialised it.
        gw_cntl_uninit();
        ASSERT_EQ(OPRT_OK, r.init());
        GW_DESC_IF_S di{};
        ASSERT_EQ(OPRT_OK, wd_gw_desc_if_read(&di));
        EXPECT_EQ(r.abi, di.abi);
        EXPECT_EQ(r.tp, di.tp);
        // The SoC variant stores its one version as the device version, the MCU variant its second
        // version, the gateway none, and the gateway device its one version; the software version
        // is "1.2.3" in every row.
        EXPECT_STREQ(r.dev_sw_ver, di.dev_sw_ver);
        EXPECT_STREQ("1.2.3", di.sw_ver);
        ASSERT_EQ(r.attr_num, di.attr_num);
        if (r.attr_num == 2) {
            EXPECT_EQ(2, di.attr[1].tp);
            EXPECT_STREQ("9.2.0", di.attr[1].ver);
        }
    }
    gw_cntl_uninit();
    // A null callback table, a null MCU version, null gateway callbacks and a null product key are
    // each refused.
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_iot_wf_soc_dev_init(GWCM_OLD, WF_START_AP_FIRST, nullptr, "pk", "1"));
    EXPECT_EQ(OPRT_INVALID_PARM,
              ravu_iot_wf_mcu_dev_init(GWCM_OLD, WF_START_AP_FIRST, &cbs, "pk", "1", nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM,
              ravu_iot_wf_gw_init(GWCM_OLD, WF_START_AP_FIRST, &cbs, nullptr, "pk", "1", attr, 2));
    EXPECT_EQ(OPRT_INVALID_PARM,
              ravu_iot_wf_gw_dev_init(GWCM_OLD, WF_START_AP_FIRST, &cbs, &gw_cbs, nullptr, "1", attr, 2));
}

} // namespace
