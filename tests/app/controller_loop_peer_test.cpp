// The controller loop end to end against the door-station simulator over a
// pseudo-terminal, with the media emulator behind the video path and recording
// hook doubles: each controller command, the status frame (format rebuilds,
// the Talking overlay, Wi-Fi), ignored commands, unset hooks, stale queued
// orders, and the simulator's scenario files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/controller/app_state.h"
#include "app/controller/app_timer.h"
#include "app/controller/cloud_status.h"
#include "app/controller/controller_loop.h"
#include "app/controller/doorbell_picture.h"
#include "app/controller/intercom_report.h"
#include "app/controller/order_queue.h"
#include "app/media/osd_overlay.h"
#include "app/serial/serial_frame.h"
#include "app/serial/server_time.h"
#include "capture/sample_comm.h"
#include "common/file_util.h"
#include "common/mpi_call_log.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "controller_fixture.h"
#include "platform/device_path.h"
#include "platform/shell_runner.h"

namespace controller_loop_peer_test
{

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace
{

APP_STATE_S& St()
{
    return *RAVU_APP_State();
}

OPERATE_RET FixedCloudTime(TIME_T* utc, INT_T* zone)
{
    *utc = 1700000000;
    *zone = 0;
    return OPRT_OK;
}
OPERATE_RET NoSummerTime(TIME_T, BOOL_T* in_dls)
{
    *in_dls = FALSE;
    return OPRT_OK;
}
const SERVER_TIME_SOURCE_S kTimeSource{FixedCloudTime, NoSummerTime};

void NoWait(UINT_T) {}

bool HasReports(const std::vector<DpReport>& want)
{
    const std::vector<DpReport> got = Recorder().Reports();
    size_t i = 0;
    for (const DpReport& r : got) {
        if (i < want.size() && r == want[i]) {
            ++i;
        }
    }
    return i == want.size();
}

bool Shown(int slot)
{
    return GetOSDManage(slot)->IsEnable.load() != HI_FALSE;
}

// Regions created for the slot so far: each show of it makes its two.
size_t RegionsMadeFor(int slot)
{
    const OSDManage* m = GetOSDManage(slot);
    size_t n = 0;
    for (const ravu_test::LoggedCall& c : ravu_test::CallsNamed("HI_MPI_RGN_Create")) {
        n += !c.args.empty() && (c.args[0] == m->Handle[0] || c.args[0] == m->Handle[1]) ? 1 : 0;
    }
    return n;
}

size_t Rebuilds()
{
    return ravu_test::CallsNamed("HI_MPI_VPSS_DestroyGrp").size();
}

using ControllerLoopPeer = ControllerBench;

} // namespace

TEST_F(ControllerLoopPeer, EachCommandGetsItsAnswer)
{
    const DpReport locked1{241, 0, "0", {}}, locked2{242, 0, "0", {}};
    struct Row {
        const char* name;
        std::function<void()> before; // before the loop starts, or with started: right after
        std::vector<std::string> commands;
        std::function<void(steady_clock::time_point sent)> check;
        bool started = false;
    };
    const std::vector<Row> rows = {
        {"query", nullptr, {"query", "expect 1 3000 a=0 b=2 c=seq"}, nullptr},
        {"call from door 2",
         [] { DoorbellPictureSetWait(NoWait); },
         {"call 1", "expect 5 3000 a=1 b=0 c=seq"},
         [](steady_clock::time_point) { EXPECT_EQ(St().gCurrentDoor.load(), 1); }},
        {"unlocked for 2 units",
         nullptr,
         {"unlocked 2"},
         [&](steady_clock::time_point sent) {
             // No order came before: the door in use shows open, then locked;
             // the other door was never shown open.
             ASSERT_TRUE(ravu_test::wait_until(
                 [&] {
                     return HasReports({{241, 0, "1", {}}, locked1});
                 },
                 milliseconds(5000)));
             const std::vector<DpReport> got = Recorder().Reports();
             const auto locked_at = std::find(got.begin(), got.end(), locked1)->at;
             EXPECT_GE(locked_at - sent, milliseconds(950)) << "100 ticks of 10 ms";
             EXPECT_EQ(got, (std::vector<DpReport>{{241, 0, "1", {}}, locked1}));
         }},
        {"unlocked after an order for door 2",
         [] { ASSERT_EQ(SendOrderToQueue(kOrderUnlock, 1, 0, 0), 0); },
         {"expect 6 3000 a=1 b=0", "unlocked 2"},
         [&](steady_clock::time_point) {
             // The report names no door: the ordered one shows open, not the door in use.
             ASSERT_TRUE(ravu_test::wait_until(
                 [&] {
                     return HasReports({{242, 0, "1", {}}, locked2});
                 },
                 milliseconds(5000)));
             EXPECT_EQ(Recorder().Reports(), (std::vector<DpReport>{{242, 0, "1", {}}, locked2}));
         },
         true},
        {"unlocked for 0 units",
         // Door 1 shown open by its command's answer.
         [] { ResponedDoorUnlock(0, TRUE); },
         {"unlocked 0"},
         [&](steady_clock::time_point) {
             // On the next pass: the unlock timer is never armed, where a
             // count in ticks would show it counting down for a second.
             uint16_t armed = 0;
             ASSERT_TRUE(ravu_test::wait_until(
                 [&] {
                     const uint16_t t = St().gUnlockTimer.load();
                     armed = t != 0 && t != APP_TIMER_IDLE ? t : armed;
                     return HasReports({{241, 0, "1", {}}, locked1});
                 },
                 milliseconds(60000)));
             EXPECT_EQ(armed, 0) << "on the next pass";
         }},
        {"line busy",
         nullptr,
         {"busy", "expect 13 3000 a=0 b=0 c=seq"},
         [](steady_clock::time_point sent) {
             EXPECT_TRUE(Shown(OSD_SLOT_LINEBUSY));
             EXPECT_EQ(GetOSDManage(OSD_SLOT_LINEBUSY)->RefreshTimer.load(), OSD_TIMER_IDLE) << "steady";
             ASSERT_TRUE(ravu_test::wait_until([] { return !Shown(OSD_SLOT_LINEBUSY); }, milliseconds(5000)));
             EXPECT_GE(steady_clock::now() - sent, milliseconds(1900)) << "200 ticks";
         }},
        {"ringing over",
         nullptr,
         {"ringing-over"},
         [](steady_clock::time_point) {
             EXPECT_TRUE(ravu_test::wait_until(
                 [] {
                     return HasReports({{239, 3, "1", {}}, {240, 3, "1", {}}});
                 },
                 milliseconds(3000)));
         }},
        {"ringing over while a phone talks",
         [] { St().gFlagOtherTakeup = 1; },
         {"ringing-over"},
         [](steady_clock::time_point) { EXPECT_TRUE(Recorder().Reports().empty()); }},
        {"time request",
         [] {
             SetMqttStatus(1);
             SetServerTimeSource(&kTimeSource);
         },
         {"time-request", "expect 27 3000 a=53 b=11"},
         nullptr},
        {"hourly time frame",
         [] {
             SetMqttStatus(1);
             SetServerTimeSource(&kTimeSource);
             St().gAutoSyncDateTimeIndex = 59;
             St().gAutoSyncDateTimeTimer = 1;
         },
         {"expect 27 3000 a=53 b=11"},
         [](steady_clock::time_point) {
             EXPECT_EQ(St().gAutoSyncDateTimeIndex.load(), 60u);
             EXPECT_GT(St().gAutoSyncDateTimeTimer.load(), 5900) << "reloaded";
         },
         true},
        {"ssid request",
         [] {
             St().DeviceState.WifiSSID[0] = 0x3C;
             St().DeviceState.WifiSSID[1] = 0xA5;
         },
         {"ssid-request", "expect 55 3000 a=3 b=12"},
         nullptr},
        {"audio on and off",
         nullptr,
         {"audio 1", "audio 7", "audio 0"},
         [](steady_clock::time_point) {
             EXPECT_EQ(Recorder().Audio(), (std::vector<int>{1, 1, 0}));
         }},
        {"factory reset",
         nullptr,
         {"reset"},
         [](steady_clock::time_point) { EXPECT_EQ(Recorder().Resets(), (std::vector<int>{0})); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before && !row.started) {
            row.before();
        }
        ASSERT_NO_FATAL_FAILURE(StartLoop());
        if (row.before && row.started) {
            row.before();
        }
        const auto sent = steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(Run(row.commands));
        ASSERT_NO_FATAL_FAILURE(Barrier());
        if (row.check) {
            row.check(sent);
        }
        EXPECT_EQ(sim_->Next("BAD", 0), "");
        StopLoop();
        TearDown();
        SetUp();
    }
}

// The layout the last rebuild set up, read from the emulator's call log: the
// group's input size, the processing channels with their size and source rate,
// and whether extended channels were made.
struct Layout {
    long long w = 0, h = 0, rate = 0;
    std::map<long long, std::pair<long long, long long>> chn;
    size_t ext = 0;
};

Layout LastLayout()
{
    Layout l;
    for (const ravu_test::LoggedCall& c : ravu_test::ReadCallLog()) {
        if (c.call == "HI_MPI_VPSS_CreateGrp" && c.ret == 0) {
            l = Layout{};
            l.w = c.args[1];
            l.h = c.args[2];
        } else if (c.call == "HI_MPI_VPSS_SetChnAttr" && c.ret == 0) {
            l.chn[c.args[1]] = {c.args[2], c.args[3]};
            l.rate = c.args[4];
        } else if (c.call == "HI_MPI_VPSS_SetExtChnAttr" && c.ret == 0) {
            ++l.ext;
        }
    }
    return l;
}

TEST_F(ControllerLoopPeer, StatusRebuildsOnlyOnANewFormat)
{
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    const size_t base = Rebuilds();
    using Chns = std::map<long long, std::pair<long long, long long>>;
    const Chns hd = {{1, {640, 360}}, {2, {1280, 720}}};
    const Chns sd = {{1, {480, 288}}};
    const struct {
        const char* status;
        size_t rebuilds;
        long long w, h, rate;
        Chns chn;
        size_t ext;
    } rows[] = {
        {"status 3 0 0", 1, 1280, 720, 25, hd, 0}, // first status: HD layout
        {"status 3 0 0", 1, 1280, 720, 25, hd, 0}, // same format: nothing
        {"status 1 0 0", 2, 960, 288, 50, sd, 2},  // SD layout
        {"status 5 0 0", 2, 960, 288, 50, sd, 2},  // no such format
        {"status 4 0 0", 3, 1920, 1080, 25, hd, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        ASSERT_NO_FATAL_FAILURE(Run({r.status}));
        ASSERT_NO_FATAL_FAILURE(Barrier());
        EXPECT_EQ(Rebuilds() - base, r.rebuilds);
        const Layout l = LastLayout();
        EXPECT_EQ(l.w, r.w);
        EXPECT_EQ(l.h, r.h);
        EXPECT_EQ(l.rate, r.rate);
        EXPECT_EQ(l.chn, r.chn);
        EXPECT_EQ(l.ext, r.ext);
    }
    EXPECT_EQ(St().fmtVal.load(), 4);
    EXPECT_EQ(St().old_fmtVal.load(), 4);
}

TEST_F(ControllerLoopPeer, MonitorStateShowsAndRemovesTheTalkingSlot)
{
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_NO_FATAL_FAILURE(Run({"status 3 1 0"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    // The format's rebuild hid it; its blink brings it back.
    EXPECT_TRUE(ravu_test::wait_until([] { return Shown(OSD_SLOT_TALKING); }, milliseconds(2000)));
    EXPECT_EQ(St().gFlagMonitorTakeup.load(), 1);

    ASSERT_NO_FATAL_FAILURE(Run({"monitor-released"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_FALSE(Shown(OSD_SLOT_TALKING));
    EXPECT_EQ(GetOSDManage(OSD_SLOT_TALKING)->RefreshTimer.load(), OSD_TIMER_IDLE);
    EXPECT_EQ(St().gFlagMonitorTakeup.load(), 0);

    // A phone talking keeps the slot when the monitor lets go.
    St().gFlagOtherTakeup = 1;
    ASSERT_NO_FATAL_FAILURE(Run({"status 3 1 0", "monitor-released", "status 3 0 0"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_NE(GetOSDManage(OSD_SLOT_TALKING)->RefreshTimer.load(), OSD_TIMER_IDLE) << "still blinking";

    // Released by a status frame while the blink has it hidden: removed for good.
    St().gFlagOtherTakeup = 0;
    ASSERT_TRUE(ravu_test::wait_until([] { return !Shown(OSD_SLOT_TALKING); }, milliseconds(3000)));
    ASSERT_NO_FATAL_FAILURE(Run({"status 3 0 0"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(GetOSDManage(OSD_SLOT_TALKING)->RefreshTimer.load(), OSD_TIMER_IDLE);
    // No blink brings it back: a witness slot that goes out after two blink
    // phases (50 ticks) counts them on the loop's own timers, and the Talking
    // slot was drawn no more meanwhile.
    const size_t drawn = RegionsMadeFor(OSD_SLOT_TALKING);
    ASSERT_EQ(AttachUnlockOSD(OSD_SLOT_GATE, 50, 0), HI_SUCCESS);
    ASSERT_TRUE(ravu_test::wait_until([] { return !Shown(OSD_SLOT_GATE); }));
    // The pass that hid the witness goes on to the Talking slot: wait for its end.
    const uint64_t turns = ControllerSerialTurns();
    ASSERT_TRUE(ravu_test::wait_until([&] { return ControllerSerialTurns() > turns; }));
    EXPECT_FALSE(Shown(OSD_SLOT_TALKING));
    EXPECT_EQ(RegionsMadeFor(OSD_SLOT_TALKING), drawn) << "the Talking slot was shown again";
    ClearUnlockOSD(OSD_SLOT_GATE);
}

TEST_F(ControllerLoopPeer, WifiEnableStartsAndStopsWifiUnderTheNetworkLock)
{
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    // Started at boot: enable 0 stops it.
    ASSERT_NO_FATAL_FAILURE(Run({"status 3 0 0"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(plat_shell_history(),
              (std::vector<PLAT_ARGV>{
                  {"killall", "hostapd"}, {"killall", "udhcpd"}, {"killall", "wpa_supplicant"}}));
    EXPECT_EQ(St().LedStatus.load(), 1);
    EXPECT_EQ(St().gFlagWifiStatus.load(), 0);

    St().WifiMode = 3;
    ASSERT_NO_FATAL_FAILURE(Run({"status 3 0 1", "status 3 0 0x11"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    ASSERT_EQ(Recorder().Wifi().size(), 1u) << "started once";
    EXPECT_EQ(Recorder().Wifi()[0].mode, 3);
    EXPECT_TRUE(Recorder().Wifi()[0].lock_held);
    EXPECT_EQ(St().gFlagWifiStatus.load(), 1);

    // In wired mode the controller's Wi-Fi enable changes nothing.
    St().ConnectType = 1;
    plat_shell_reset();
    ASSERT_NO_FATAL_FAILURE(Run({"status 3 0 0"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_TRUE(plat_shell_history().empty());
    EXPECT_EQ(St().gFlagWifiStatus.load(), 1);
}

TEST_F(ControllerLoopPeer, IgnoredCommandsSendNothingAndChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    St().DoorOpenWaitTimer = 5000;
    const auto before = [] {
        return std::vector<int>{St().gCurrentDoor.load(),       St().fmtVal.load(),
                                St().old_fmtVal.load(),         St().gUnlockTimer.load(),
                                St().gFlagMonitorTakeup.load(), St().VideoEnable.load()};
    };
    const std::vector<int> state = before();
    ASSERT_NO_FATAL_FAILURE(
        Run({"send 1 1 1", "send 3 1", "send 11 1", "send 53 1", "send 60 1", "expect-none 1 300"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    EXPECT_EQ(before(), state);
    EXPECT_EQ(Received().size(), 2u) << "order 14 and the barrier's answer only";
    EXPECT_TRUE(Recorder().Reports().empty());

    // A hook left unset: logged and skipped, the loop goes on.
    Recorder().Install(false);
    StdoutCapture capture;
    ASSERT_NO_FATAL_FAILURE(Run({"reset", "audio 1", "snapshot", "expect 25 3000"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    ASSERT_TRUE(
        ravu_test::wait_until([] { return DoorbellPictureThreadsRunning() == 0; }, milliseconds(5000)));
    const std::string out = capture.Take();
    for (const char* line :
         {"factory reset not wired", "audio path switch not wired", "data-point report not wired"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
}

// The raw line bytes of a frame: start, the carried bytes as given, their
// checksum, end. A carried byte below 0x10 carries no value.
std::string RawFrame(const std::vector<BYTE_T>& carried)
{
    std::vector<BYTE_T> f = {0x02};
    f.insert(f.end(), carried.begin(), carried.end());
    f.push_back(GetCheckSum(f.data() + 1));
    f.push_back(0x03);
    std::string hex = "raw";
    char b[4];
    for (BYTE_T v : f) {
        std::snprintf(b, sizeof b, " %02x", v);
        hex += b;
    }
    return hex;
}

// Out-of-range values from the line act on nothing: a call from a door that
// does not exist, and frames with a value byte below the line's minimum, are
// refused with a log line; the current door stays and no call is answered.
TEST_F(ControllerLoopPeer, OutOfRangeValuesAndDoorsAreRefused)
{
    DoorbellPictureSetWait(NoWait);
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    const struct {
        const char* name;
        std::string command;
        const char* log;
    } rows[] = {
        // Sent as raw values: the simulator's own "call" takes only its doors.
        {"call from door 239", "send 4 239", "call from door 239 refused"},
        {"call from door 2", "send 4 2", "call from door 2 refused"},
        // Door 1 carried as 0x01 instead of 0x11.
        {"door byte below the minimum", RawFrame({0x14, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x13}),
         "serial frame refused: value 1 carried as 0x01"},
        {"unused byte below the minimum", RawFrame({0x14, 0x11, 0x10, 0x10, 0x10, 0x10, 0x10, 0x0f, 0x13}),
         "serial frame refused: value 7 carried as 0x0f"},
        {"command byte below the minimum", RawFrame({0x04, 0x11, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x13}),
         "serial frame refused: value 0 carried as 0x04"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        St().gCurrentDoor = 0;
        const size_t rx_before = Received().size();
        StdoutCapture capture;
        ASSERT_NO_FATAL_FAILURE(Run({r.command}));
        // The barrier's answer comes after the row's frame was taken.
        ASSERT_NO_FATAL_FAILURE(Barrier());
        const std::string out = capture.Take();
        EXPECT_NE(out.find(r.log), std::string::npos) << out;
        EXPECT_EQ(St().gCurrentDoor.load(), 0);
        const std::vector<std::string> rx = Received();
        ASSERT_EQ(rx.size(), rx_before + 1) << "the barrier's answer only";
        EXPECT_NE(rx.back().find(" cmd=1 "), std::string::npos) << rx.back();
    }
    // A call from a real door is still taken.
    ASSERT_NO_FATAL_FAILURE(Run({"call 1", "expect 5 3000 a=1 b=0 c=seq"}));
    EXPECT_EQ(St().gCurrentDoor.load(), 1);
}

TEST_F(ControllerLoopPeer, OrdersQueuedBeforeTheStartAreDroppedNotSent)
{
    ASSERT_EQ(OrderQueueOpen(), OPRT_OK);
    ASSERT_EQ(SendOrderToQueue(6, 0, 0, 0), 0);
    ASSERT_EQ(SendOrderToQueue(8, 1, 0, 0), 0);
    StdoutCapture capture;
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_EQ(SendOrderToQueue(16, 1, 0, 0), 0);
    ASSERT_NO_FATAL_FAILURE(Run({"expect 16 3000 a=1"}));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    const std::string out = capture.Take();
    EXPECT_NE(out.find("stale order 6 (0, 0, 0) dropped"), std::string::npos) << out;
    EXPECT_NE(out.find("stale order 8 (1, 0, 0) dropped"), std::string::npos) << out;
    const std::vector<std::string> rx = Received();
    ASSERT_EQ(rx.size(), 3u);
    EXPECT_NE(rx[0].find(" cmd=14 "), std::string::npos);
    EXPECT_NE(rx[1].find(" cmd=16 "), std::string::npos);
}

TEST_F(ControllerLoopPeer, CallWithSnapshotNotifiesAWholeJpeg)
{
    ASSERT_NO_FATAL_FAILURE(StartLoop(
        {"--scenario", std::string(RAVU_SOURCE_DIR) + "/tools/doorsim/scenarios/call_with_snapshot.txt"}));
    ASSERT_EQ(sim_->Wait(40000), 0) << "every step of the scenario passed";
    EXPECT_TRUE(HasReports({{240, 3, "0", {}}})) << "door 2 rings";
    ASSERT_TRUE(
        ravu_test::wait_until([] { return DoorbellPictureThreadsRunning() == 0; }, milliseconds(30000)));
    ASSERT_EQ(Recorder().Pictures().size(), 1u);
    const std::string file = root_.Path("/notified.jpg");
    ravu_test::write_file(file, Recorder().Pictures()[0]);
    int st = 0;
    const std::string info = ravu_test::run_command(
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + file, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(info, "mjpeg,1280,720\n");
    EXPECT_EQ(root_.Read(SNAP_FILE), "<missing>") << "removed after sending";
}

TEST_F(ControllerLoopPeer, ScenarioFilesPass)
{
    const struct {
        const char* file;
        std::function<void()> check;
    } rows[] = {
        {"line_busy.txt", nullptr},
        {"unlock_expiry.txt",
         [] {
             // Door 1 (in use) shown open, then locked once; the report for no
             // time finds no door open and adds nothing.
             const std::vector<DpReport> want{{241, 0, "1", {}}, {241, 0, "0", {}}};
             EXPECT_TRUE(ravu_test::wait_until([&] { return HasReports(want); }, milliseconds(3000)));
             EXPECT_EQ(Recorder().Reports(), want);
         }},
        {"status_format.txt", [] { EXPECT_EQ(St().old_fmtVal.load(), 1); }},
        {"time_request.txt", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        SetMqttStatus(1);
        SetServerTimeSource(&kTimeSource);
        ASSERT_NO_FATAL_FAILURE(
            StartLoop({"--scenario", std::string(RAVU_SOURCE_DIR) + "/tools/doorsim/scenarios/" + r.file}));
        EXPECT_EQ(sim_->Wait(20000), 0) << "every step of the scenario passed";
        if (r.check) {
            r.check();
        }
        StopLoop();
        TearDown();
        SetUp();
    }
}

} // namespace controller_loop_peer_test
