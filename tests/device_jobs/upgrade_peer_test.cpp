// Firmware upgrade against the API double's offers and nginx as the range
// server: the application stages the streamed image and commits it only on a
// result of 0; the double (Python hashlib/hmac) names the expected HMAC.
#include "jobs_env.h"

#include "app/controller/app_state.h"
#include "app/system/upgrade.h"
#include "base/crypto/base64.h"
#include "base/fileio/file_io.h"
#include "base/fileio/file_io_seam.h"
#include "base/mem/mem_pool.h"
#include "base/queue/cmmod.h"
#include "base/time/uni_time.h"
#include "base/timer/sys_timer.h"
#include "capture/capture_hooks.h"
#include "cloud/api/gw_file_download.h"
#include "cloud/cloud_test_env.h"
#include "common/file_util.h"
#include "common/loopback_namespace.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/enrol/gw_enrol_internal.h"
#include "device/iot/ravu_iot_upgrade.h"
#include "device/jobs/gw_upgrade.h"
#include "device/jobs/gw_upgrade_memory.h"
#include "device_core/upgrade_state.h"
#include "device_core/ws_db.h"
#include "media/facade/ravu_ipc_sdk.h"
#include "platform/device_path.h"
#include "platform/reboot.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr size_t kFileLen = 100 * 1024 + 17;

// The intercom's failed upgrades so far, however each ended.
UINT_T upgrade_failures()
{
    UPGRADE_FAILURES_S f{};
    UpgradeGetFailures(&f);
    return f.nothing_stopped + f.resumed + f.rebooted;
}

// The application: stages every block to a file and commits the staged image
// only on a result of 0.
struct FakeApp {
    std::mutex m;
    std::string dir;
    std::vector<int> results;
    std::vector<FW_UG_S> offers;
    std::atomic<int> start_rc{1};
    bool accept = true;
    bool mark_stored = false; // tells the device once an image is committed
    BOOL_T progress = TRUE;

    std::string staged() const { return dir + "/staged.bin"; }
    std::string image() const { return dir + "/image.bin"; }
};

FakeApp* g_app = nullptr;

OPERATE_RET stage(const FW_UG_S*, UINT_T, UINT_T, const BYTE_T* data, UINT_T len, UINT_T* remain, VOID_T* pri)
{
    auto* app = static_cast<FakeApp*>(pri);
    std::ofstream f(app->staged(), std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(data), len);
    *remain = 0;
    return f ? OPRT_OK : OPRT_COM_ERROR;
}

VOID_T notify(const FW_UG_S* fw, INT_T result, VOID_T* pri)
{
    auto* app = static_cast<FakeApp*>(pri);
    if (result == 0) {
        std::rename(app->staged().c_str(), app->image().c_str());
        if (app->mark_stored) {
            gw_upgrade_offer_stored(fw);
        }
    } else {
        std::remove(app->staged().c_str());
    }
    std::lock_guard<std::mutex> lock(app->m);
    app->results.push_back(result);
}

INT_T on_offer(const FW_UG_S* fw)
{
    FakeApp* app = g_app;
    {
        std::lock_guard<std::mutex> lock(app->m);
        app->offers.push_back(*fw);
    }
    if (app->accept) {
        app->start_rc = ravu_iot_upgrade_gw_notify(fw, stage, notify, app, app->progress, 4096);
    }
    return 0;
}

std::atomic<int> g_hostile_reboots{0};
std::atomic<size_t> g_failed_status_at_reboot{0};

class UpgradePeer : public jobstest::JobsWorld
{
protected:
    // Reboots counted, with the failed statuses the cloud had heard by then.
    static void catch_reboots()
    {
        plat_reboot_set_catcher([] {
            size_t failed = 0;
            for (const auto& b : bodies("ravu.device.upgrade.status.update")) {
                failed += b.find(R"("upgradeStatus":4)") != std::string::npos ? 1 : 0;
            }
            g_failed_status_at_reboot = failed;
            ++g_hostile_reboots;
        });
    }
    void SetUp() override
    {
        JobsWorld::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(nginx().ok());
        // The real request handler and silent check in place of the recorders.
        GW_CNTL_HOOKS_S h = {};
        gw_upgrade_fill_hooks(&h);
        GW_CNTL_S* gw = get_gw_cntl();
        ASSERT_EQ(OPRT_OK, cmmod_reg_msgcb(gw->mid_get_upgrd_if, h.get_upgrd_if_cb));
        cmmod_release_tm_msg(gw->tmm_gw_fw_ug);
        ASSERT_EQ(OPRT_OK, cmmod_cr_tm_msg_hand(h.tmm_gw_fw_ug_cb, nullptr, &gw->tmm_gw_fw_ug));
        app_.dir = dir_.path();
        g_app = &app_;
        const QZ_IOT_CBS_S cbs{nullptr, on_offer, nullptr, nullptr, nullptr, nullptr, nullptr};
        gw_register_cbs(&cbs);
        image_ = random_bytes(kFileLen);
        ravu_test::write_file(nginx().www("files/fw.bin"), image_);
        ravu_test::write_file(app_.image(), "old image");
        offer(R"({"version":"1.2.0"})");
    }
    void TearDown() override
    {
        // No download may outlive the test's application.
        EXPECT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
        g_app = nullptr;
        JobsWorld::TearDown();
    }
    static cloudtest::Nginx& nginx()
    {
        static cloudtest::Nginx n;
        return n;
    }
    static std::string random_bytes(size_t n)
    {
        std::string out(n, '\0');
        uint32_t x = 0x2545F491;
        for (char& c : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return out;
    }
    // The double's offer: the nginx file over TLS plus the members given.
    void offer(const std::string& members)
    {
        jobs_state(R"({"upgrade":{"url":"https://api.test:)" + std::to_string(nginx().https_port()) +
                   R"(/files/fw.bin","file":")" + nginx().www("files/fw.bin") +
                   R"(","omit":null,"hmac_case":null,"size_text":null}})");
        jobs_state(R"({"upgrade":)" + members + "}");
    }
    // The MQTT channel's upgrade request for the device itself.
    static void request()
    {
        auto* ug = static_cast<GW_UG_MAG_S*>(Malloc(sizeof(GW_UG_MAG_S)));
        std::memset(ug, 0, sizeof *ug);
        ASSERT_EQ(OPRT_OK, gw_get_upgrd_if(ug));
    }
    std::vector<int> results()
    {
        std::lock_guard<std::mutex> lock(app_.m);
        return app_.results;
    }
    std::vector<std::string> statuses() { return bodies("ravu.device.upgrade.status.update"); }

    // The double's own /files/ route serves `file` (its ranges as the state
    // "files" says) and the offer names `size` (the file's length when empty).
    void offer_from_cloudsim(const std::string& file, const std::string& size, const std::string& version)
    {
        ravu_test::write_file(cloud().sim().file("fw.bin"), file);
        jobs_state(R"({"upgrade":{"url":"https://api.test:)" + std::to_string(cloud().sim().https_port()) +
                   R"(/files/fw.bin","file":")" + cloud().sim().file("fw.bin") + R"(","size_text":)" +
                   (size.empty() ? "null" : "\"" + size + "\"") + R"(,"version":")" + version + R"("}})");
    }
    static size_t file_gets()
    {
        size_t n = 0;
        for (const auto& e : cloud().sim().journal()) {
            n += e.target.rfind("/files/fw.bin", 0) == 0 ? 1 : 0;
        }
        return n;
    }
    static size_t silent_gets() { return bodies("ravu.device.upgrade.silent.get").size(); }
    // One silent check, made now: its answer taken and the next one planned;
    // a download it starts may still run.
    void silent_check_started()
    {
        const size_t before = silent_gets();
        GW_CNTL_S* gw = get_gw_cntl();
        ASSERT_EQ(OPRT_OK, cmmod_start_tm_msg(gw->tmm_gw_fw_ug, 15000, TIMER_ONCE));
        advance(15000);
        ASSERT_TRUE(ravu_test::wait_until(
            [&] { return silent_gets() > before && IsThisSysTimerRun(get_gw_cntl()->tmm_gw_fw_ug->timer); }));
    }
    // One silent check, made now: its answer taken and the next one planned.
    void silent_check()
    {
        silent_check_started();
        ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
    }
    // At time t the silent check finds an offer whose HMAC is wrong: its one
    // download has failed when this returns.
    void first_failed_try(TIME_T t)
    {
        set_clock(t);
        offer_from_cloudsim(image_, "", "1.2.0");
        jobs_state(R"({"upgrade":{"hmac_case":"lower"}})");
        silent_check();
        ASSERT_TRUE(ravu_test::wait_until([&] { return !results().empty(); }));
        ASSERT_EQ(1u, file_gets());
    }
    // The record store closed and opened again, as at a restart.
    void restart_store()
    {
        store.close();
        ASSERT_EQ(OPRT_OK, store.open());
    }

    ravu_test::TempDir dir_{"/tmp/ravu_ug_"};
    FakeApp app_;
    std::string image_;
};

TEST_F(UpgradePeer, OfferDownloadedCheckedAndCommitted)
{
    request();
    ASSERT_TRUE(ravu_test::wait_until([&] { return !results().empty(); }));
    EXPECT_EQ(OPRT_OK, app_.start_rc.load());
    ASSERT_EQ(std::vector<int>{0}, results());
    EXPECT_TRUE(ravu_test::read_file(app_.image()) == image_) << "committed image differs";
    ASSERT_EQ(1u, app_.offers.size());
    EXPECT_STREQ("1.2.0", app_.offers[0].sw_ver);
    EXPECT_EQ(kFileLen, app_.offers[0].file_size);
    const auto st = statuses();
    ASSERT_EQ(1u, st.size());
    EXPECT_NE(std::string::npos, st[0].find(R"("upgradeStatus":2)")) << st[0];
    // The check's log lines name the HMAC computed over the file and the one
    // offered, each under its own label (here they are the same value).
    const std::string log = cloudtest::LogCapture::get().text();
    const std::string offered = app_.offers[0].fw_hmac;
    ASSERT_EQ(64u, offered.size());
    EXPECT_NE(std::string::npos, log.find("calculated file hmac: " + offered)) << log;
    EXPECT_NE(std::string::npos, log.find("target file hmac:" + offered)) << log;
    EXPECT_NE(std::string::npos, log.find("file hmac check success.")) << log;
}

TEST_F(UpgradePeer, RefusedOffersAndFailedChecks)
{
    struct Row {
        const char* what;
        std::string offer;
        bool reaches_app;
        std::vector<int> results;
    } rows[] = {
        // The HMAC differs only in letter case: the image is never committed.
        {"lower-case hmac", R"({"hmac_case":"lower"})", true, {-1}},
        {"no hmac", R"({"omit":"hmac"})", false, {}},
        // HMACs that are almost right: all 64 digits must match.
        {"hmac last digit changed", R"({"hmac_near":"last_char"})", true, {-1}},
        {"hmac cut by one", R"({"hmac_near":"cut_one"})", true, {-1}},
        {"hmac of 8 digits", R"({"hmac_near":"prefix8"})", true, {-1}},
        {"hmac of 32 digits", R"({"hmac_near":"half"})", true, {-1}},
        {"empty hmac", R"({"hmac_near":"empty"})", true, {-1}},
        {"hmac one digit longer", R"({"hmac_near":"one_longer"})", false, {}},
        {"size not decimal", R"({"size_text":"12a"})", false, {}},
        {"size beyond 32 bits", R"({"size_text":"4294967296"})", false, {}},
        {"version too long", R"({"version":"1.2.3.4.5.6.7.8.9.10.11"})", false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_cloud();
        offer(r.offer);
        {
            std::lock_guard<std::mutex> lock(app_.m);
            app_.results.clear();
            app_.offers.clear();
        }
        request();
        ASSERT_TRUE(ravu_test::wait_until([&] { return statuses().size() >= (r.reaches_app ? 2u : 1u); }));
        ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
        EXPECT_EQ(r.reaches_app ? 1u : 0u, app_.offers.size());
        EXPECT_EQ(r.results, results());
        EXPECT_NE(std::string::npos, statuses().back().find(R"("upgradeStatus":4)")) << statuses().back();
        // The device is back in (or never left) its normal state.
        EXPECT_EQ(EXT_NORMAL_S, get_gw_ext_stat());
        EXPECT_EQ("old image", ravu_test::read_file(app_.image()));
    }
}

// The intercom's own upgrade callback on the offer, downloading through the
// camera SDK's calls: the image is stored whole and marked; an image whose
// HMAC fails is removed and the device reboots.
std::atomic<int> g_intercom_reboots{0};

TEST_F(UpgradePeer, IntercomUpgradeMarksOnlyAWholeImage)
{
    // The capture hooks the application defines, linked in with it.
    ASSERT_NE(reinterpret_cast<void*>(&RAVU_APP_Put_Frame), nullptr);
    ASSERT_NE(reinterpret_cast<void*>(&SendBlackScreen), nullptr);
    // The world's device root (its CA file lies there too).
    const std::string root = plat_device_root();
    ASSERT_EQ(0, plat_mkdirs("/dev"));
    plat_reboot_set_catcher([] { ++g_intercom_reboots; });
    const UPGRADE_SDK_OPS_S ops = {ravu_ipc_upgrade_sdk, ravu_ipc_upgrade_progress_report};
    UpgradeSetSdkOps(&ops);
    const QZ_IOT_CBS_S cbs{nullptr, IPC_APP_Upgrade_Inform_cb, nullptr, nullptr, nullptr, nullptr, nullptr};
    gw_register_cbs(&cbs);

    struct Row {
        const char* what;
        const char* offer;
        bool stored;
    } rows[] = {{"whole image", R"({"version":"1.2.0"})", true},
                {"lower-case hmac", R"({"hmac_case":"lower"})", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_cloud();
        offer(r.offer);
        g_intercom_reboots = 0;
        RAVU_APP_State_Reset(); // each upgrade holds the doors until the (caught) restart
        std::filesystem::remove(root + UPGRADE_FILE_PATH);
        std::filesystem::remove(root + UPGRADE_MARKER_PATH);
        request();
        ASSERT_TRUE(ravu_test::wait_until(
            [&] { return std::filesystem::exists(root + UPGRADE_MARKER_PATH) || g_intercom_reboots > 0; }));
        ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
        EXPECT_EQ(r.stored, std::filesystem::exists(root + UPGRADE_MARKER_PATH));
        if (r.stored) {
            EXPECT_TRUE(ravu_test::read_file(root + UPGRADE_FILE_PATH) == image_) << "stored image differs";
            EXPECT_EQ(0, g_intercom_reboots.load());
        } else {
            EXPECT_FALSE(std::filesystem::exists(root + UPGRADE_FILE_PATH));
            EXPECT_EQ(1, g_intercom_reboots.load());
        }
    }
    UpgradeSetSdkOps(nullptr);
    plat_reboot_set_catcher(nullptr);
    std::filesystem::remove(root + UPGRADE_FILE_PATH);
    std::filesystem::remove(root + UPGRADE_MARKER_PATH);
}

TEST_F(UpgradePeer, SecondStartWhileOneRunsIsRefused)
{
    // The application is slow to take blocks: the first download is still
    // running when the second start comes.
    app_.accept = false;
    FW_UG_S fw = {};
    std::snprintf(fw.fw_url, sizeof fw.fw_url, "https://api.test:%u/files/fw.bin", nginx().https_port());
    fw.file_size = kFileLen;
    std::snprintf(fw.fw_hmac, sizeof fw.fw_hmac, "%s", "0");
    static std::atomic<bool> hold{true};
    hold = true;
    auto slow = [](const FW_UG_S* f, UINT_T t, UINT_T o, const BYTE_T* d, UINT_T l, UINT_T* r, VOID_T* p) {
        while (hold) {
            std::this_thread::yield();
        }
        return stage(f, t, o, d, l, r, p);
    };
    ASSERT_EQ(OPRT_OK, gw_start_upgrade(nullptr, &fw, slow, &app_, notify, FALSE, 0));
    EXPECT_EQ(OPRT_COM_ERROR, gw_start_upgrade(nullptr, &fw, stage, &app_, notify, FALSE, 0));
    EXPECT_EQ(OPRT_INVALID_PARM, gw_start_upgrade(nullptr, nullptr, stage, &app_, notify, FALSE, 0));
    hold = false;
    ASSERT_TRUE(ravu_test::wait_until([&] { return !results().empty(); }));
    // The first one ran to its end (its HMAC, "0", cannot match).
    EXPECT_EQ(std::vector<int>{-1}, results());
    EXPECT_EQ("old image", ravu_test::read_file(app_.image()));
}

// The silent check: 15 s after activation, then 6 h without an offer and 2 h
// after one. Each request's "t" is the device time it was made at. That clock
// also runs with real time between the steps, so each request is placed
// between the one before it plus the planned delay (not early: the check is
// planned after that request) and the device time once the request was seen
// (not late: the step itself brings it).
TEST_F(UpgradePeer, SilentCheckSchedule)
{
    app_.accept = false;
    jobs_state(R"({"upgrade":null})");
    const TIME_T t0 = 1797229775;
    set_clock(t0);
    GW_CNTL_S* gw = get_gw_cntl();
    ASSERT_EQ(OPRT_OK, cmmod_start_tm_msg(gw->tmm_gw_fw_ug, 15000, TIMER_ONCE));
    auto times = [] {
        std::vector<long> out;
        for (const auto& e : cloud().sim().journal()) {
            if (apitest::query_param(e.target, "a") == "ravu.device.upgrade.silent.get") {
                out.push_back(std::stol(apitest::query_param(e.target, "t")));
            }
        }
        return out;
    };
    struct Window {
        long earliest;
        long latest;
    };
    std::vector<Window> windows;
    // The last 5 s of each step come apart from the rest: a check planned
    // shorter than the step would be made at the first part, before the
    // window opens.
    long prev = static_cast<long>(t0);
    auto step_until = [&](int64_t ms, size_t n) {
        advance(ms - 5000);
        advance(5000);
        // The request made and the check planned again.
        const bool seen = ravu_test::wait_until(
            [&] { return times().size() >= n && IsThisSysTimerRun(get_gw_cntl()->tmm_gw_fw_ug->timer); });
        // Whole seconds on both sides: one second of rounding.
        windows.push_back({prev + static_cast<long>(ms / 1000) - 1, static_cast<long>(uni_time_get_posix())});
        const auto t = times();
        prev = t.empty() ? prev : t.back();
        return seen;
    };
    ASSERT_TRUE(step_until(15000, 1));
    ASSERT_TRUE(step_until(21600000, 2));
    // An offer now: the application hears of it. It downloads nothing, so the
    // device is not upgrading: the commands are taken as before.
    offer(R"({"version":"1.3.0"})");
    ASSERT_TRUE(step_until(21600000, 3));
    ASSERT_TRUE(ravu_test::wait_until([&] {
        std::lock_guard<std::mutex> lock(app_.m);
        return !app_.offers.empty();
    }));
    EXPECT_EQ(EXT_NORMAL_S, get_gw_ext_stat());
    EXPECT_STREQ("1.3.0", app_.offers[0].sw_ver);
    ASSERT_TRUE(step_until(7200000, 4));
    const auto t = times();
    ASSERT_EQ(4u, t.size());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(t[i], windows[i].earliest) << "request " << i << " early";
        EXPECT_LE(t[i], windows[i].latest) << "request " << i << " late";
    }
}

TEST_F(UpgradePeer, VersionUpdateTable)
{
    // The enrolment's version sync in place of the recorder.
    GW_CNTL_S* gw = get_gw_cntl();
    cmmod_release_tm_msg(gw->tmm_gw_if_sync);
    ASSERT_EQ(OPRT_OK, cmmod_cr_tm_msg_hand(gw_if_sync_tm, nullptr, &gw->tmm_gw_if_sync));
    struct Row {
        DEV_TYPE_T tp;
        BYTE_T type;
        const char* field; // what changes
    } rows[] = {{0, 0, "soft"}, {1, 1, "mcu"}, {1, 0, "soft"}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.tp) + "/" + std::to_string(r.type));
        gw->gw_if.abi = 0;
        gw->gw_if.tp = r.tp;
        gw->gw_if.sync = FALSE;
        const std::string ver = "2.0." + std::to_string(++n);
        ASSERT_EQ(OPRT_OK, ravu_iot_gw_version_update(r.type, ver.c_str()));
        EXPECT_STREQ(ver.c_str(), std::string(r.field) == "mcu" ? gw->gw_if.dev_sw_ver : gw->gw_if.sw_ver);
        advance(1000);
        ASSERT_TRUE(ravu_test::wait_until(
            [&] { return bodies("ravu.device.versions.update").size() >= static_cast<size_t>(n); }));
        EXPECT_NE(std::string::npos, bodies("ravu.device.versions.update").back().find(ver));
    }
    // The same version again (another case) changes and sends nothing.
    ASSERT_EQ(OPRT_OK, ravu_iot_gw_version_update(0, "2.0.3"));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_iot_gw_version_update(0, "2.x"));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_iot_gw_version_update(0, nullptr));
    advance(1000);
    advance(1000);
    EXPECT_EQ(3u, bodies("ravu.device.versions.update").size());
}

// Bytes the device wrote into files opened at a path ending in `suffix`,
// counted by a file seam of its own.
struct ImageWrites {
    static std::mutex& m()
    {
        static std::mutex mu;
        return mu;
    }
    static std::string& suffix()
    {
        static std::string s;
        return s;
    }
    static std::vector<FILE*>& files()
    {
        static std::vector<FILE*> f;
        return f;
    }
    static std::atomic<uint64_t>& bytes()
    {
        static std::atomic<uint64_t> b{0};
        return b;
    }
    static FIO_VERDICT_E before(FIO_CALL_S*) { return FIO_GO; }
    static VOID_T after(FIO_CALL_S* c)
    {
        std::lock_guard<std::mutex> lock(m());
        const std::string& sfx = suffix();
        if (c->op == FIO_OP_OPEN && c->ok && c->path != nullptr) {
            const std::string path = c->path;
            if (path.size() >= sfx.size() && path.compare(path.size() - sfx.size(), sfx.size(), sfx) == 0) {
                files().push_back(c->file);
            }
        } else if (c->op == FIO_OP_WRITE && c->len > 0) {
            for (FILE* f : files()) {
                if (f == c->file) {
                    bytes() += static_cast<uint64_t>(c->len);
                }
            }
        }
    }
    explicit ImageWrites(const std::string& sfx)
    {
        {
            std::lock_guard<std::mutex> lock(m());
            suffix() = sfx;
            files().clear();
            bytes() = 0;
        }
        fio_seam_set(&kSeam);
    }
    ~ImageWrites() { fio_seam_set(nullptr); }
    void restart()
    {
        std::lock_guard<std::mutex> lock(m());
        files().clear();
        bytes() = 0;
    }
    static constexpr FIO_SEAM_S kSeam = {before, after};
};

// What the intercom's progress entry was given.
struct Progress {
    static std::mutex& m()
    {
        static std::mutex mu;
        return mu;
    }
    static std::vector<UINT_T>& seen()
    {
        static std::vector<UINT_T> v;
        return v;
    }
    static OPERATE_RET record(UINT_T percent)
    {
        std::lock_guard<std::mutex> lock(m());
        seen().push_back(percent);
        return OPRT_OK;
    }
    static std::vector<UINT_T> get()
    {
        std::lock_guard<std::mutex> lock(m());
        return seen();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(m());
        seen().clear();
    }
};

// The intercom's own upgrade against file hosts that do not keep to the
// offer: nothing is written past the offered size, the image is removed, the
// cloud hears status 4 before the device restarts, and progress stays within
// 0..100. The last row is a host that keeps to it.
TEST_F(UpgradePeer, HostileFileHostsWriteNothingPastTheOffer)
{
    const std::string root = plat_device_root();
    ASSERT_EQ(0, plat_mkdirs("/dev"));
    catch_reboots();
    const UPGRADE_SDK_OPS_S ops = {ravu_ipc_upgrade_sdk, Progress::record};
    UpgradeSetSdkOps(&ops);
    const QZ_IOT_CBS_S cbs{nullptr, IPC_APP_Upgrade_Inform_cb, nullptr, nullptr, nullptr, nullptr, nullptr};
    gw_register_cbs(&cbs);
    ImageWrites writes(UPGRADE_FILE_PATH);

    struct Row {
        const char* what;
        const char* files;
        size_t served;
        const char* offered; // "" for the served length
        bool stored;
        bool hmac_wrong = false; // the whole image served, its HMAC offered in lower case
    } rows[] = {
        {"ranges ignored: 204,800 bytes served for 1,000", R"({"ranges":"ignore"})", 204800, "1000", false},
        {"no ranges (full GET): 204,800 bytes for 1,000", R"({"ranges":"none"})", 204800, "1000", false},
        {"ranges served, body shorter than offered", R"({"ranges":"bytes"})", 500, "1000", false},
        {"no ranges, body shorter than offered", R"({"ranges":"none"})", 500, "1000", false},
        {"the offered size served, HMAC wrong", R"({"ranges":"none"})", 20000, "", false, true},
        {"the offered size served", R"({"ranges":"none"})", 20000, "", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_cloud();
        cloud().sim().state("files", r.files);
        offer_from_cloudsim(random_bytes(r.served), r.offered,
                            std::string("9.0.") + std::to_string(&r - rows));
        jobs_state(std::string(R"({"upgrade":{"hmac_case":)") + (r.hmac_wrong ? R"("lower"}})" : "null}}"));
        writes.restart();
        Progress::clear();
        g_hostile_reboots = 0;
        g_failed_status_at_reboot = 0;
        RAVU_APP_State_Reset(); // each upgrade holds the doors until the (caught) restart
        std::filesystem::remove(root + UPGRADE_FILE_PATH);
        std::filesystem::remove(root + UPGRADE_MARKER_PATH);
        const UINT_T failed_before = upgrade_failures();
        request();
        ASSERT_TRUE(ravu_test::wait_until([&] {
            return std::filesystem::exists(root + UPGRADE_MARKER_PATH) || upgrade_failures() != failed_before;
        }));
        ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
        const uint64_t offered = r.offered[0] != '\0' ? std::stoull(r.offered) : r.served;
        std::printf("[ figures  ] %s: offered %llu, served %zu, written %llu, image file %s\n", r.what,
                    static_cast<unsigned long long>(offered), r.served,
                    static_cast<unsigned long long>(writes.bytes().load()),
                    std::filesystem::exists(root + UPGRADE_FILE_PATH) ? "kept" : "removed");
        EXPECT_LE(writes.bytes().load(), offered);
        // Every report the intercom made lies in 0..100 (its entry refuses others).
        for (UINT_T p : Progress::get()) {
            EXPECT_LE(p, 100u);
        }
        EXPECT_EQ(r.stored, std::filesystem::exists(root + UPGRADE_MARKER_PATH));
        if (r.stored) {
            EXPECT_EQ(offered, writes.bytes().load());
            EXPECT_TRUE(ravu_test::read_file(root + UPGRADE_FILE_PATH) == random_bytes(r.served));
            ASSERT_FALSE(Progress::get().empty());
            EXPECT_EQ(100u, Progress::get().back());
            EXPECT_EQ(0, g_hostile_reboots.load());
        } else if (r.hmac_wrong) {
            EXPECT_EQ(offered, writes.bytes().load());
            EXPECT_FALSE(std::filesystem::exists(root + UPGRADE_FILE_PATH));
            // The services were stopped for it: with no resume installed the
            // device restarts, the failure reported before.
            EXPECT_EQ(1, g_hostile_reboots.load());
            EXPECT_EQ(1u, g_failed_status_at_reboot.load());
        } else {
            EXPECT_EQ(0u, writes.bytes().load());
            EXPECT_FALSE(std::filesystem::exists(root + UPGRADE_FILE_PATH));
            // Refused before a byte of it: nothing was stopped, nothing restarts,
            // and the doors were never held.
            EXPECT_EQ(0, g_hostile_reboots.load());
            EXPECT_EQ(UPGRADE_NONE, upgrade_state());
            EXPECT_NE(std::string::npos, statuses().back().find(R"("upgradeStatus":4)")) << statuses().back();
        }
    }
    UpgradeSetSdkOps(nullptr);
    plat_reboot_set_catcher(nullptr);
    std::filesystem::remove(root + UPGRADE_FILE_PATH);
    std::filesystem::remove(root + UPGRADE_MARKER_PATH);
}

// An offer whose image failed its check is remembered in the record store
// (version and HMAC): after a restart the silent check does not fetch it
// again until its back-off (2 h after the first try, 4 h after the second)
// has passed, or the cloud offers something else.
TEST_F(UpgradePeer, FailedOfferHeldBackAcrossRestartsUntilBackoffOrNewOffer)
{
    const TIME_T t0 = 1797229775;
    first_failed_try(t0);
    EXPECT_EQ(std::vector<int>{-1}, results());
    EXPECT_EQ(1u, app_.offers.size());
    // The record as an independent reader sees it names the offer.
    const auto records = store.py_records();
    ASSERT_EQ(1u, records.count("gw_ug_mem"));
    EXPECT_NE(std::string::npos, records.at("gw_ug_mem").find("1.2.0")) << records.at("gw_ug_mem");
    EXPECT_NE(std::string::npos, records.at("gw_ug_mem").find(app_.offers[0].fw_hmac))
        << records.at("gw_ug_mem");

    struct Step {
        const char* what;
        TIME_T at; // seconds after t0 (the check adds its 15 s)
        const char* offer;
        size_t offers; // the application has heard this many offers after it
    } steps[] = {
        {"restarted at once", 60, nullptr, 1},
        {"an hour later", 3600, nullptr, 1},
        {"after 2 h: tried again", 7300, nullptr, 2},
        {"3 h after the second try", 7300 + 3 * 3600, nullptr, 2},
        {"4 h after the second try", 7300 + 4 * 3600 + 60, nullptr, 3},
        {"at once, a different version", 7300 + 4 * 3600 + 120, R"({"version":"1.2.1"})", 4},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        restart_store();
        if (st.offer != nullptr) {
            jobs_state(std::string(R"({"upgrade":)") + st.offer + "}");
        }
        set_clock(t0 + st.at);
        silent_check();
        ASSERT_TRUE(ravu_test::wait_until([&] { return results().size() >= st.offers; }));
        std::lock_guard<std::mutex> lock(app_.m);
        EXPECT_EQ(st.offers, app_.offers.size());
        EXPECT_EQ(st.offers, file_gets());
    }
}

// An offer whose image was stored (the application said so) is never taken
// again: the board restarts into the same version here, and the cloud still
// offers it, by the silent check and by its upgrade request alike.
// The back-off of one offer that keeps failing: 2 h after the first try,
// then 4, 8 and 16 h, and a day from then on. A minute before each is due
// the silent check skips it; a minute after, it is fetched again.
TEST_F(UpgradePeer, BackoffDoublesUpToADay)
{
    TIME_T t = 1797229775;
    first_failed_try(t); // 15 s on
    t += 15;
    size_t tries = 1;
    const TIME_T hour = 3600;
    for (TIME_T wait : {2 * hour, 4 * hour, 8 * hour, 16 * hour, 24 * hour, 24 * hour}) {
        SCOPED_TRACE(std::to_string(wait / hour) + " h");
        // Each check adds its 15 s to the time set here.
        set_clock(t + wait - 60 - 15);
        silent_check();
        EXPECT_EQ(tries, file_gets());
        set_clock(t + wait + 60 - 15);
        silent_check();
        ASSERT_TRUE(ravu_test::wait_until([&] { return results().size() > tries; }));
        EXPECT_EQ(++tries, file_gets());
        t = uni_time_get_posix();
    }
}

// A memory record that cannot be read (not JSON, a wrong type, a state or a
// count no try leaves) is forgotten: the offer is taken, and the record is
// written afresh so the next start holds the offer back. Each such record
// names the offer and a try just now, so were it believed, the offer would
// be held back.
TEST_F(UpgradePeer, UnreadableMemoryIsForgotten)
{
    const TIME_T now = 1797229775;
    first_failed_try(now);
    size_t tries = 1;
    const std::string head = R"({"ver":"1.2.0","hmac":")" + std::string(app_.offers[0].fw_hmac) + R"(",)";
    const std::string at = std::to_string(now);
    const std::string texts[] = {
        head + R"("stat":7,"fails":1,"at":)" + at + "}",
        head + R"("stat":1,"fails":-1,"at":)" + at + "}",
        head + R"("stat":"1","fails":1,"at":)" + at + "}",
        "not json",
        // Believable, and long due: the count at its largest must not wrap.
        head + R"("stat":1,"fails":2147483647,"at":1})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        ASSERT_EQ(OPRT_OK, wd_common_write("gw_ug_mem", reinterpret_cast<const BYTE_T*>(text.data()),
                                           static_cast<UINT_T>(text.size())));
        restart_store();
        silent_check();
        ASSERT_TRUE(ravu_test::wait_until([&] { return results().size() > tries; }));
        EXPECT_EQ(++tries, file_gets());
        // Remembered again: the next start skips it.
        restart_store();
        silent_check();
        EXPECT_EQ(tries, file_gets());
    }
}

TEST_F(UpgradePeer, StoredOfferIsNotTakenAgain)
{
    const TIME_T t0 = 1797229775;
    set_clock(t0);
    app_.mark_stored = true;
    offer_from_cloudsim(image_, "", "1.2.0");
    silent_check();
    ASSERT_TRUE(ravu_test::wait_until([&] { return !results().empty(); }));
    ASSERT_EQ(std::vector<int>{0}, results());
    EXPECT_TRUE(ravu_test::read_file(app_.image()) == image_);
    ASSERT_EQ(1u, file_gets());

    struct Step {
        const char* what;
        TIME_T at;
        bool by_request; // the cloud's upgrade request instead of the silent check
        const char* version;
        size_t offers;
    } steps[] = {
        {"restarted at once", 60, false, nullptr, 1},
        {"the cloud's upgrade request", 120, true, nullptr, 1},
        {"two days later", 2 * 86400, false, nullptr, 1},
        {"a newer version", 2 * 86400 + 60, false, "1.2.1", 2},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        restart_store();
        if (st.version != nullptr) {
            jobs_state(std::string(R"({"upgrade":{"version":")") + st.version + R"("}})");
        }
        set_clock(t0 + st.at);
        if (st.by_request) {
            const size_t asked = bodies("ravu.device.upgrade.get").size();
            request();
            ASSERT_TRUE(
                ravu_test::wait_until([&] { return bodies("ravu.device.upgrade.get").size() > asked; }));
            // An offer stored before leaves the device in its normal state.
            EXPECT_TRUE(ravu_test::wait_until([] { return get_gw_ext_stat() == EXT_NORMAL_S; }));
        } else {
            silent_check();
        }
        ASSERT_TRUE(ravu_test::wait_until([&] { return results().size() >= st.offers; }));
        ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
        std::lock_guard<std::mutex> lock(app_.m);
        EXPECT_EQ(st.offers, app_.offers.size());
        EXPECT_EQ(st.offers, file_gets());
    }
}

// Where the application keeps images has no room for the offer: the download
// fails before any request, as a failed download does. The folder is a file
// system of 64 KiB of its own, mounted for a re-run of this test in a mount
// namespace.
TEST_F(UpgradePeer, NoRoomForTheImageFailsBeforeAnyRequest)
{
    const char* tiny = std::getenv("RAVU_UG_TINY_FS");
    if (tiny == nullptr) {
        ravu_test::TempDir mnt{"/tmp/ravu_ug_fs_"};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        int rc = -1;
        const std::string out = ravu_test::run_child(
            "unshare -m --propagation private /bin/sh -c \"mount -t tmpfs -o size=64k tmpfs " + mnt.path() +
                " && exec " +
                ravu_test::self_command(std::string(info->test_suite_name()) + "." + info->name(),
                                        "RAVU_UG_TINY_FS=" + mnt.path()) +
                "\"",
            &rc);
        EXPECT_EQ(0, rc) << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
        return;
    }
    gw_upgrade_set_image_dir(tiny);
    struct Row {
        const char* what;
        size_t size;
        bool fits;
    } rows[] = {{"100 KiB for 64 KiB", kFileLen, false}, {"20,000 bytes", 20000, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t gets = file_gets();
        const size_t done = results().size();
        offer_from_cloudsim(random_bytes(r.size), "", r.fits ? "1.2.1" : "1.2.0");
        request();
        ASSERT_TRUE(ravu_test::wait_until([&] { return results().size() > done; }));
        ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
        EXPECT_EQ(r.fits, results().back() == 0) << results().back();
        EXPECT_EQ(gets + (r.fits ? 1 : 0), file_gets());
        if (!r.fits) {
            EXPECT_NE(std::string::npos, statuses().back().find(R"("upgradeStatus":4)")) << statuses().back();
        }
    }
    gw_upgrade_set_image_dir(nullptr);
}

class UpgradeSlow : public UpgradePeer
{
};

// A host that cuts the connection and cannot resume: what was written stays
// within the offer, the image is removed, the failure reported before the
// restart, and the offer is not fetched again by the next start's check.
TEST_F(UpgradeSlow, CutConnectionWithoutResumeFailsOnce)
{
    const std::string root = plat_device_root();
    ASSERT_EQ(0, plat_mkdirs("/dev"));
    catch_reboots();
    const UPGRADE_SDK_OPS_S ops = {ravu_ipc_upgrade_sdk, Progress::record};
    UpgradeSetSdkOps(&ops);
    const QZ_IOT_CBS_S cbs{nullptr, IPC_APP_Upgrade_Inform_cb, nullptr, nullptr, nullptr, nullptr, nullptr};
    gw_register_cbs(&cbs);
    ImageWrites writes(UPGRADE_FILE_PATH);
    g_hostile_reboots = 0;
    std::filesystem::remove(root + UPGRADE_FILE_PATH);
    std::filesystem::remove(root + UPGRADE_MARKER_PATH);
    set_clock(1797229775);
    cloud().sim().state("files", R"({"ranges":"ignore","cut_after":40000})");
    offer_from_cloudsim(image_, "", "1.2.0");
    silent_check();
    ASSERT_TRUE(ravu_test::wait_until([] { return g_hostile_reboots > 0; }));
    EXPECT_EQ(2u, file_gets()); // the cut answer, then the one that could not resume
    EXPECT_LT(writes.bytes().load(), 40000u);
    EXPECT_FALSE(std::filesystem::exists(root + UPGRADE_FILE_PATH));
    EXPECT_FALSE(std::filesystem::exists(root + UPGRADE_MARKER_PATH));
    EXPECT_NE(std::string::npos, statuses().back().find(R"("upgradeStatus":4)")) << statuses().back();
    // The next start.
    restart_store();
    silent_check();
    EXPECT_EQ(2u, file_gets());
    EXPECT_EQ(1, g_hostile_reboots.load());
    UpgradeSetSdkOps(nullptr);
    plat_reboot_set_catcher(nullptr);
}

// The server cuts the first answer: the next request, after the download's
// pause, asks for the rest and the image still checks out.
TEST_F(UpgradeSlow, CutTransferResumesByRange)
{
    ravu_test::write_file(cloud().sim().file("fw.bin"), image_);
    std::string b64(((image_.size() + 2) / 3) * 4 + 1, '\0');
    ravu_base64_encode(reinterpret_cast<const BYTE_T*>(image_.data()), b64.data(),
                       static_cast<INT_T>(image_.size()));
    b64.resize(std::strlen(b64.c_str()));
    cloud().sim().script(R"({"match":{"path":"/files/fw.bin"},"times":1,"answer":{"status":206,)"
                         R"("headers":[["Accept-Ranges","bytes"],["Content-Range","bytes 0-)" +
                         std::to_string(kFileLen - 1) + "/" + std::to_string(kFileLen) +
                         R"("]],"body_b64":")" + b64 + R"(","faults":{"cut_after":40000}}})");
    jobs_state(R"({"upgrade":{"url":"https://api.test:)" + std::to_string(cloud().sim().https_port()) +
               R"(/files/fw.bin","file":")" + cloud().sim().file("fw.bin") + R"("}})");
    request();
    ASSERT_TRUE(ravu_test::wait_until([&] { return !results().empty(); }));
    EXPECT_EQ(std::vector<int>{0}, results());
    EXPECT_TRUE(ravu_test::read_file(app_.image()) == image_) << "committed image differs";
    std::vector<std::string> ranges;
    for (const auto& e : cloud().sim().journal()) {
        if (e.target.rfind("/files/fw.bin", 0) == 0) {
            for (const auto& h : e.headers) {
                if (h.first == "Range") {
                    ranges.push_back(h.second);
                }
            }
        }
    }
    ASSERT_EQ(2u, ranges.size());
    EXPECT_EQ("bytes=0-" + std::to_string(kFileLen - 1), ranges[0]);
    // The answer's head is under 200 bytes: the rest starts a little before the cut.
    const unsigned from = static_cast<unsigned>(std::stoul(ranges[1].substr(6)));
    EXPECT_GT(from, 39800u);
    EXPECT_LT(from, 40000u);
}

// The memory's figures, each on both sides: after n tries of one offer the
// back-off is 2 h doubling to 24 h (2, 4, 8, 16, then 24 h however many more
// tries); the offer is held a second before its due time and taken at it; a
// clock behind the try holds it; a record of no failed try holds nothing.
// The record is written as a try leaves it; the decision is the one the
// silent check asks for.
TEST_F(UpgradePeer, BackoffDueTimeExactlyAtEachFigure)
{
    FW_UG_S fw = {};
    std::snprintf(fw.sw_ver, sizeof fw.sw_ver, "%s", "1.2.0");
    std::snprintf(fw.fw_hmac, sizeof fw.fw_hmac, "%s", std::string(64, 'A').c_str());
    const TIME_T hour = 3600;
    const struct {
        INT_T fails;
        TIME_T backoff;
    } rows[] = {{0, 0},         {1, 2 * hour},  {2, 4 * hour},  {3, 8 * hour},     {4, 16 * hour},
                {5, 24 * hour}, {6, 24 * hour}, {7, 24 * hour}, {1000, 24 * hour}, {2147483647, 24 * hour}};
    TIME_T base = 1797229775;
    // The decision at time t, taken again should the clock pass a second
    // boundary before it is made (a stalled thread).
    auto allowed_at = [&fw](TIME_T t) {
        for (;;) {
            uni_time_set_posix(t, 1);
            const BOOL_T ok = gw_upgrade_offer_allowed(&fw);
            if (uni_time_get_posix() == t) {
                return ok == TRUE;
            }
        }
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("tries " + std::to_string(r.fails));
        base += 1000000; // the clock only moves forward here
        const std::string text = R"({"ver":"1.2.0","hmac":")" + std::string(fw.fw_hmac) +
                                 R"(","stat":1,"fails":)" + std::to_string(r.fails) + R"(,"at":)" +
                                 std::to_string(base) + "}";
        ASSERT_EQ(OPRT_OK, wd_common_write("gw_ug_mem", reinterpret_cast<const BYTE_T*>(text.data()),
                                           static_cast<UINT_T>(text.size())));
        restart_store();
        if (r.backoff != 0) {
            EXPECT_FALSE(allowed_at(base - 1)) << "a clock behind the try";
            EXPECT_FALSE(allowed_at(base + r.backoff - 1)) << "a second before its due time";
        }
        EXPECT_TRUE(allowed_at(base + r.backoff)) << "at its due time";
        // Another offer is never held by this one's tries.
        FW_UG_S other = fw;
        other.fw_hmac[0] = 'B';
        uni_time_set_posix(base + r.backoff + 1, 1);
        EXPECT_TRUE(gw_upgrade_offer_allowed(&other));
    }
}

// The count of tries stops growing at 1001, long before it could wrap: a
// try after 999 counts 1000, after 1000 counts 1001, and stays there.
TEST_F(UpgradePeer, TryCountStopsGrowing)
{
    FW_UG_S fw = {};
    std::snprintf(fw.sw_ver, sizeof fw.sw_ver, "%s", "1.2.0");
    std::snprintf(fw.fw_hmac, sizeof fw.fw_hmac, "%s", std::string(64, 'A').c_str());
    const struct {
        INT_T before, after;
    } rows[] = {{0, 1}, {1, 2}, {999, 1000}, {1000, 1001}, {1001, 1001}, {2147483647, 1001}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.before);
        const std::string text = R"({"ver":"1.2.0","hmac":")" + std::string(fw.fw_hmac) +
                                 R"(","stat":1,"fails":)" + std::to_string(r.before) + R"(,"at":1})";
        ASSERT_EQ(OPRT_OK, wd_common_write("gw_ug_mem", reinterpret_cast<const BYTE_T*>(text.data()),
                                           static_cast<UINT_T>(text.size())));
        ASSERT_EQ(OPRT_OK, gw_upgrade_offer_tried(&fw));
        const auto records = store.py_records();
        ASSERT_EQ(1u, records.count("gw_ug_mem"));
        std::smatch m;
        const std::string rec = records.at("gw_ug_mem");
        ASSERT_TRUE(std::regex_search(rec, m, std::regex(R"re(\["fails", "int", (\d+)\])re"))) << rec;
        EXPECT_EQ(std::to_string(r.after), m[1].str()) << rec;
    }
}

// An offer of size 0 bounds nothing: it is refused before the file host
// hears a single request, and reported failed.
TEST_F(UpgradePeer, OfferOfSizeZeroMakesNoRequest)
{
    offer_from_cloudsim(image_, "0", "1.2.0");
    request();
    ASSERT_TRUE(ravu_test::wait_until([&] { return !results().empty(); }));
    ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
    EXPECT_EQ(std::vector<int>{OPRT_INVALID_PARM}, results());
    EXPECT_EQ(0u, file_gets());
    EXPECT_NE(std::string::npos, statuses().back().find(R"("upgradeStatus":4)")) << statuses().back();
}

// The try is written before the first request: while the host holds the
// body half sent, the record already names the offer and one try. The host
// never sends the rest, so the download falls below its floor rate (a grace
// of 1 s here) and is given up; the try counts, and the next start's check
// does not fetch the offer before its back-off.
TEST_F(UpgradeSlow, TryWrittenBeforeTheDownloadAndCountedWhenItStalls)
{
    ASSERT_EQ(0, plat_setting_set(HTTP_FILE_GRACE_SETTING, "1"));
    const TIME_T t0 = 1797229775;
    set_clock(t0);
    std::string b64(((image_.size() + 2) / 3) * 4 + 1, '\0');
    ravu_base64_encode(reinterpret_cast<const BYTE_T*>(image_.data()), b64.data(),
                       static_cast<INT_T>(image_.size()));
    b64.resize(std::strlen(b64.c_str()));
    offer_from_cloudsim(image_, "", "1.2.0");
    cloud().sim().script(R"({"match":{"path":"/files/fw.bin"},"times":0,"answer":{"status":200,)"
                         R"("body_b64":")" +
                         b64 + R"(","faults":{"split":[20000],"pause_ms":600000}}})");
    silent_check_started();
    // Mid-body: the application holds part of the image, the download runs.
    ASSERT_TRUE(ravu_test::wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(app_.staged(), ec) > 0 && !ec;
    }));
    ASSERT_TRUE(gw_upgrade_is_running());
    // The host answered with the image: the device is upgrading.
    EXPECT_EQ(EXT_GW_UPGRD, get_gw_ext_stat());
    {
        const auto records = store.py_records();
        ASSERT_EQ(1u, records.count("gw_ug_mem")) << "no try written before the download";
        EXPECT_NE(std::string::npos, records.at("gw_ug_mem").find("1.2.0")) << records.at("gw_ug_mem");
        EXPECT_TRUE(std::regex_search(records.at("gw_ug_mem"), std::regex(R"re(\["fails", "int", 1\])re")))
            << records.at("gw_ug_mem");
    }
    ASSERT_TRUE(ravu_test::wait_until([&] { return !results().empty(); }));
    EXPECT_EQ(std::vector<int>{OPRT_HTTP_FILE_TOO_SLOW}, results());
    ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
    EXPECT_EQ(1u, file_gets());
    restart_store();
    silent_check();
    EXPECT_EQ(1u, file_gets());
    plat_setting_set(HTTP_FILE_GRACE_SETTING, std::to_string(HTTP_FILE_GRACE_DEFAULT_S));
}

// The device is upgrading (the MQTT channel, the LAN link and the schedules
// take no commands) only from the file host's first bytes of the image: not
// while an offer is taken and its download begins (the status report is
// answered late here), nor while a host that never answers is waited on.
// Given up for its floor rate (a grace of 1 s here), the state stays normal.
TEST_F(UpgradeSlow, CommandsTakenWhileTheHostHasNotAnswered)
{
    ASSERT_EQ(0, plat_setting_set(HTTP_FILE_GRACE_SETTING, "1"));
    offer_from_cloudsim(image_, "", "1.2.0");
    cloud().sim().script(R"({"match":{"path":"/files/fw.bin"},"times":0,"answer":{"status":200,)"
                         R"("body_text":"never sent","faults":{"hold_ms":600000}}})");
    cloud().sim().script(R"({"match":{"query":"a=ravu.device.upgrade.status.update"},"times":1,)"
                         R"("answer":{"status":503,"body_text":"late","faults":{"hold_ms":5000}}})");
    silent_check_started();
    // The status report reached the double, which holds its answer.
    ASSERT_TRUE(ravu_test::wait_until([] {
        for (const auto& e : cloud().sim().journal()) {
            if (apitest::query_param(e.target, "a") == "ravu.device.upgrade.status.update") {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(EXT_NORMAL_S, get_gw_ext_stat()) << "commands kept out while the download begins";
    ASSERT_TRUE(ravu_test::wait_until([] { return file_gets() > 0; }));
    EXPECT_EQ(EXT_NORMAL_S, get_gw_ext_stat()) << "commands kept out while the host has not answered";
    ASSERT_TRUE(ravu_test::wait_until([&] { return !results().empty(); }));
    EXPECT_EQ(std::vector<int>{OPRT_HTTP_FILE_TOO_SLOW}, results());
    ASSERT_TRUE(ravu_test::wait_until([] { return !gw_upgrade_is_running(); }));
    EXPECT_EQ(EXT_NORMAL_S, get_gw_ext_stat());
    plat_setting_set(HTTP_FILE_GRACE_SETTING, std::to_string(HTTP_FILE_GRACE_DEFAULT_S));
}

TEST(UpgradePercent, FormulaSwitchesForBigFilesAndStopsAt98)
{
    struct Row {
        UINT_T offset, total, want;
    } rows[] = {
        {0, 1000, 0},
        {500, 1000, 49},
        {1000, 1000, 98},
        {42949672, 42949672, 98},
        {21474836, 42949672, 49},
        // Above 42,949,672 bytes offset x 100 would not fit 32 bits.
        {50000000, 100000000, 49},
        {99000000, 100000000, 98},
        {100000000, 100000000, 98},
        {4294967295u, 4294967295u, 98},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, gw_upgrade_percent(r.offset, r.total)) << r.offset << "/" << r.total;
    }
}

} // namespace
