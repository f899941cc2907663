// The start-up order in process: one journal of the device steps (recorded
// through the start-up record) and the SDK stand-in's calls, from the first
// step to the teardown a signal triggers.
#include "app/controller/app_signals.h"
#include "app/controller/app_state.h"
#include "app/controller/cloud_status.h"
#include "app/dp/dp_table.h"
#include "app/media/sdk_status.h"
#include "app/serial/server_time.h"
#include "app/startup/intercom_startup.h"
#include "app/system/device_reset.h"
#include "app/system/upgrade.h"
#include "common/loop_turns.h"
#include "common/subprocess.h"
#include "common/thread_state.h"
#include "common/wait_until.h"
#include "device_root.h"
#include "media/ring/ring_buffer.h"
#include "platform/media/mpi_emu.h"
#include "platform/settings.h"
#include "platform/shell_runner.h"
#include "sdk_double/sdk_double.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

std::atomic<int> g_wired{0};

STARTUP_OPS_S RecordingOps()
{
    STARTUP_OPS_S ops{};
    ops.peripheral_init = [] { sdkdouble::note("peripheral_init"); };
    ops.set_mac = []() -> OPERATE_RET {
        sdkdouble::note("set_mac");
        return OPRT_OK;
    };
    ops.wired_link = [] {
        sdkdouble::note("wired_link");
        return g_wired.load();
    };
    ops.net_thread_start = [] {
        sdkdouble::note("net_thread_start");
        return 0;
    };
    ops.led_thread_start = [] {
        sdkdouble::note("led_thread_start");
        return 0;
    };
    ops.serial_start = []() -> OPERATE_RET {
        sdkdouble::note("serial_start");
        return OPRT_OK;
    };
    ops.audio_start = [] { sdkdouble::note("audio_start"); };
    ops.video_start = [](UINT_T w, UINT_T h) {
        sdkdouble::note("video_start " + std::to_string(w) + "x" + std::to_string(h));
        return 0;
    };
    ops.transfer_start = []() -> OPERATE_RET {
        sdkdouble::note("transfer_start");
        return OPRT_OK;
    };
    ops.threads_stop = [] { sdkdouble::note("threads_stop"); };
    ops.transfer_quit = []() -> OPERATE_RET {
        sdkdouble::note("transfer_quit");
        return OPRT_OK;
    };
    ops.engine_deinit = [] {
        sdkdouble::note("engine_deinit");
        return 0;
    };
    // Short real pauses: the 1 s loop and the cloud wait stay loops.
    ops.sleep_ms = [](UINT_T ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20u)));
    };
    return ops;
}

class IntercomStartup : public testing::Test
{
protected:
    void SetUp() override
    {
        mpi_emu_reset();
        sdkdouble::reset();
        plat_shell_reset();
        RAVU_APP_State_Reset();
        SetMqttStatus(0);
        AppSignalClear();
        const STARTUP_OPS_S ops = RecordingOps();
        IntercomSetStartupOps(&ops);
        plat_setting_set("product_key", "pk0123456789abcd");
    }
    void TearDown() override
    {
        sdkdouble::join_status_thread();
        IntercomSetStartupOps(nullptr);
        // What start-up set up stays process-wide: back to a fresh boot for
        // the tests that follow in this process.
        ravu_ipc_ring_buffer_uninit();
        SetMqttStatus(0);
        RAVU_APP_State_Reset();
        SetServerTimeSource(nullptr);
        mpi_emu_reset(); // the call log is reopened in the next test's root
        plat_setting_set("product_key", "");
        AppSignalClear();
        // The teardown ignores both signals from then on; this process goes on.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }

    // Runs the main routine until `until` is journalled, then signals it.
    std::vector<std::string> RunUntil(const std::string& until)
    {
        std::thread main_routine([] { SAMPLE_VIO_BT656_KAVOT(); });
        const bool reached =
            ravu_test::wait_until([&] { return sdkdouble::index_of(until) >= 0; }, std::chrono::seconds(20));
        SAMPLE_AUDIO_HandleSig(SIGTERM);
        SAMPLE_AUDIO_HandleSig(SIGINT); // a second signal changes nothing
        main_routine.join();
        EXPECT_TRUE(reached) << until;
        std::vector<std::string> steps;
        for (const std::string& s : sdkdouble::journal()) {
            if (s.rfind("dp_report", 0) != 0) { // the status reports have their own tests
                steps.push_back(s);
            }
        }
        return steps;
    }

    DeviceRoot root_;
};

bool SpawnedDhcp()
{
    const PLAT_ARGV dhcp = {"udhcpc", "-T", "2", "-A", "2", "-q"};
    const std::vector<PLAT_ARGV> h = plat_shell_history();
    return std::find(h.begin(), h.end(), dhcp) != h.end();
}

TEST_F(IntercomStartup, OrderWaitsForTheCloudAndEndsInTheTeardown)
{
    // A device.conf holding only the UUID: the AUTHKEY falls back.
    root_.Write("/DeviceInfo/device.conf", "[Ravu]\nUUID=uuid77aa88bb99cc\n");
    for (const int wired : {0, 1}) {
        SCOPED_TRACE(wired);
        SetUp();
        g_wired = wired;
        // 11 changes nothing; only 7 releases the wait.
        sdkdouble::set_status_sequence("12,11,7");
        const std::vector<std::string> got = RunUntil("video_start");
        const std::vector<std::string> want = {"peripheral_init",
                                               "set_mac",
                                               "wired_link",
                                               "wired_link",
                                               "net_thread_start",
                                               "led_thread_start",
                                               "serial_start",
                                               "init_sdk uuid77aa88bb99cc",
                                               "start_sdk 1 ",
                                               "set_log_attr 0 ./ravulog",
                                               "status 12",
                                               "status 11",
                                               "status 7",
                                               "get_service_time_force",
                                               "ss_init " + root_.Path("/mnt/sdcard/") + " 500 no-aes",
                                               "transfer_start",
                                               "cloud_storage_init aes",
                                               "ai_detect_storage_init",
                                               "video_msg_init 0 10",
                                               "upload_skills",
                                               "audio_start",
                                               "video_start 1920x1080",
                                               "threads_stop",
                                               "transfer_quit",
                                               "engine_deinit"};
        EXPECT_EQ(want, got);
        EXPECT_EQ(wired, RAVU_APP_State()->ConnectType.load());
        EXPECT_EQ(wired == 1, SpawnedDhcp());
        EXPECT_EQ(1, GetMqttStatus());
    }

    const RAVU_IPC_ENV_VAR_S env = sdkdouble::env();
    EXPECT_STREQ("/DeviceInfo/ravu/", env.storage_path);
    EXPECT_STREQ("pk0123456789abcd", env.product_key);
    EXPECT_STREQ("uuid77aa88bb99cc", env.uuid);
    EXPECT_STREQ("Qw7Rt2Lm9Zx4Vb6Np1Hs8Kd3Fg5Jc0Ae", env.auth_key);
    EXPECT_STREQ("", env.p2p_id);
    EXPECT_STREQ("2.0.15", env.dev_sw_version);
    EXPECT_STREQ("ravu_ipc", env.dev_serial_num);
    EXPECT_EQ(&IPC_APP_handle_dp_cmd_objs, env.dev_obj_dp_cb);
    EXPECT_EQ(&IPC_APP_handle_dp_query_objs, env.dev_dp_query_cb);
    EXPECT_EQ(nullptr, env.dev_raw_dp_cb);
    EXPECT_EQ(&__IPC_APP_Get_Net_Status_cb, env.status_changed_cb);
    EXPECT_EQ(&IPC_APP_Restart_Process_CB, env.gw_restart_cb);
    EXPECT_EQ(&IPC_APP_Upgrade_Inform_cb, env.gw_ug_cb);
    EXPECT_NE(nullptr, env.gw_rst_cb);
    EXPECT_FALSE(env.mem_save_mode);
}

// Once up, the main routine sleeps until SIGINT or SIGTERM instead of looking
// for one on a step; the signal still ends it with the teardown.
TEST_F(IntercomStartup, MainRoutineSleepsUntilASignal)
{
    sdkdouble::set_status_sequence("7");
    std::atomic<pid_t> tid{0};
    std::thread main_routine([&tid] {
        tid = ravu_test::this_tid();
        SAMPLE_VIO_BT656_KAVOT();
    });
    const bool up = ravu_test::wait_until([] { return sdkdouble::index_of("video_start") >= 0; },
                                          std::chrono::seconds(20)) &&
                    ravu_test::wait_until([&tid] { return ravu_test::thread_sleeping(tid.load()); });
    EXPECT_TRUE(up);
    const auto sleeps = [&tid] { return static_cast<uint64_t>(ravu_test::thread_sleeps(tid.load())); };
    uint64_t idle = 0;
    for (int window = 0; window < 3 && up; ++window) {
        idle += ravu_test::turns_in_a_second(sleeps);
    }
    EXPECT_LE(idle, 1u) << "the main routine wakes with no signal";
    SAMPLE_AUDIO_HandleSig(SIGTERM);
    main_routine.join();
    EXPECT_GE(sdkdouble::index_of("threads_stop"), 0);
}

// A power cut during a download leaves part of the image: the next start
// removes it before the SDK can offer again. With the marker the board is to
// flash the image, so it stays.
TEST_F(IntercomStartup, StartRemovesAPartialUpgradeImage)
{
    struct Row {
        const char* name;
        bool marker;
        bool image_stays;
    };
    for (const Row& r :
         {Row{"partial image, no marker", false, false}, Row{"image under its marker", true, true}}) {
        SCOPED_TRACE(r.name);
        SetUp();
        root_.Write("/dev/KT770_rootfs.bin", std::string(30000, 'x'));
        if (r.marker) {
            root_.Write("/UpgradeStart", "");
        }
        struct stat st {
        };
        ASSERT_EQ(0, ::stat(root_.Path("/dev/KT770_rootfs.bin").c_str(), &st));
        sdkdouble::set_status_sequence("12");
        RunUntil("init_sdk");
        EXPECT_EQ(r.image_stays, ::stat(root_.Path("/dev/KT770_rootfs.bin").c_str(), &st) == 0);
        std::remove(root_.Path("/dev/KT770_rootfs.bin").c_str());
        std::remove(root_.Path("/UpgradeStart").c_str());
        TearDown();
    }
}

TEST_F(IntercomStartup, SignalWhileTheCloudIsAwayStopsWithoutStartingServices)
{
    sdkdouble::set_status_sequence("12"); // never online
    STARTUP_OPS_S ops = RecordingOps();
    ops.wired_link = nullptr; // not wired: counts as down
    IntercomSetStartupOps(&ops);
    RAVU_APP_State()->ConnectType = 1;
    const std::vector<std::string> got = RunUntil("status 12");
    EXPECT_EQ(0, RAVU_APP_State()->ConnectType.load());
    EXPECT_FALSE(SpawnedDhcp());
    for (const char* never :
         {"get_service_time_force", "ss_init", "transfer_start", "audio_start", "video_start"}) {
        EXPECT_EQ(-1, sdkdouble::index_of(never)) << never;
    }
    const std::vector<std::string> tail(got.end() - 3, got.end());
    EXPECT_EQ((std::vector<std::string>{"threads_stop", "transfer_quit", "engine_deinit"}), tail);
    EXPECT_EQ(0, GetMqttStatus());
}

} // namespace

namespace
{

// The handler only records: the process goes on (a teardown or exit inside a
// handler could stop on a lock the interrupted thread holds), the first of
// SIGTERM and SIGINT stays recorded, and SIGPIPE is ignored.
TEST(AppSignals, HandlerOnlyRecordsTheFirstSignalAndSigpipeIsIgnored)
{
    GTEST_FLAG_SET(death_test_style, ravu_test::death_test_style());
    EXPECT_EXIT(
        {
            AppSignalClear();
            AppSignalsInstall();
            std::raise(SIGTERM);
            std::raise(SIGINT);
            std::raise(SIGPIPE);
            std::fprintf(stderr, "alive with %d\n", AppSignalPending());
            std::exit(7);
        },
        testing::ExitedWithCode(7), "alive with 15");
}

} // namespace
