// The controller loop in detail: the door-open wait, the
// doorbell picture's fallbacks and its one sender, the timers against a setter thread, the tick
// thread's pace, and orders from several threads reaching the simulator whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/controller/app_state.h"
#include "app/controller/controller_hooks.h"
#include "app/controller/controller_loop.h"
#include "app/controller/doorbell_picture.h"
#include "app/controller/intercom_report.h"
#include "app/controller/order_queue.h"
#include "base/log/log.h"
#include "capture/sample_comm.h"
#include "common/file_util.h"
#include "common/log_lines.h"
#include "common/mpi_call_log.h"
#include "common/thread_state.h"
#include "common/wait_until.h"
#include "controller_fixture.h"
#include "platform/device_path.h"

namespace controller_loop_test
{

namespace
{

APP_STATE_S& St()
{
    return *RAVU_APP_State();
}

// A checked frame as ReadComData gives it.
std::vector<BYTE_T> Frame(BYTE_T d0, BYTE_T d1)
{
    std::vector<BYTE_T> f(12, 0);
    f[1] = d0;
    f[2] = d1;
    f[11] = 0x03;
    return f;
}

std::vector<long long> IdrChannels()
{
    std::vector<long long> chns;
    for (const ravu_test::LoggedCall& c : ravu_test::CallsNamed("HI_MPI_VENC_RequestIDR")) {
        chns.push_back(c.args.at(0));
    }
    return chns;
}

using ControllerLoop = ControllerBench;

} // namespace

TEST_F(ControllerLoop, DoorOpenWaitRestartsOnlyWhileRunningAndEndsWithAnIdr)
{
    const struct {
        uint16_t timer;
        BYTE_T flag;
        uint16_t after;
    } rows[] = {
        {125, 1, 30}, {125, 0, 125}, {APP_TIMER_IDLE, 1, APP_TIMER_IDLE}, {0, 1, 0}, {1, 9, 30},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.timer) + " flag " + std::to_string(r.flag));
        St().DoorOpenWaitTimer = r.timer;
        ControllerHandleFrame(Frame(19, r.flag).data());
        EXPECT_EQ(St().DoorOpenWaitTimer.load(), r.after);
    }

    St().DoorOpenWaitTimer = 30;
    St().VideoEnable = 0;
    ControllerTimerPass();
    EXPECT_EQ(St().VideoEnable.load(), 0) << "still waiting";
    EXPECT_TRUE(IdrChannels().empty());
    St().DoorOpenWaitTimer = 0;
    ControllerTimerPass();
    EXPECT_EQ(St().DoorOpenWaitTimer.load(), APP_TIMER_IDLE);
    EXPECT_EQ(St().VideoEnable.load(), 1);
    EXPECT_EQ(IdrChannels(), (std::vector<long long>{0, 1}));
    ControllerTimerPass();
    EXPECT_EQ(IdrChannels().size(), 2u) << "once";
}

namespace
{

struct WaitScript {
    std::vector<UINT_T> waits;
    std::string snapshot_at_second_retry; // written when the second 2 s wait starts
};
WaitScript g_script;

void ScriptedWait(UINT_T ms)
{
    g_script.waits.push_back(ms);
    if (ms == 2000 && !g_script.snapshot_at_second_retry.empty() &&
        std::count(g_script.waits.begin(), g_script.waits.end(), 2000u) == 2) {
        ravu_test::write_file(plat_device_path(SNAP_FILE), g_script.snapshot_at_second_retry);
    }
}

} // namespace

TEST_F(ControllerLoop, DoorbellPictureFallsBackToTheLogoThenToNothing)
{
    const std::string snap = ravu_test::read_file(fixtures_ + "/1280x720.jpg");
    const std::string logo = "logo bytes";
    // The largest picture a notification takes, whole; one byte more is not
    // sent cut short: the logo goes instead.
    const std::string largest(DOORBELL_PICTURE_MAX, 'j');
    const std::string too_large(DOORBELL_PICTURE_MAX + 1, 'j');
    const std::vector<UINT_T> ten_misses(10, 2000);
    const struct {
        const char* name;
        std::string snapshot_on_third_try; // none: never written
        bool logo_present;
        std::vector<UINT_T> waits;
        std::vector<std::string> pictures;
    } rows[] = {
        {"snapshot on the third try", snap, true, {2000, 2000, 1000}, {snap}},
        {"the largest snapshot, whole", largest, true, {2000, 2000, 1000}, {largest}},
        {"a snapshot too large, the logo", too_large, true, {2000, 2000, 1000}, {logo}},
        {"a snapshot too large, no logo", too_large, false, {2000, 2000, 1000}, {}},
        {"ten misses, the logo", "", true, ten_misses, {logo}},
        {"neither readable", "", false, ten_misses, {}},
    };
    DoorbellPictureSetWait(ScriptedWait);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Recorder().Install();
        g_script = {{}, r.snapshot_on_third_try};
        std::remove(plat_device_path(DOORBELL_LOGO_FILE).c_str());
        if (r.logo_present) {
            root_.Write(DOORBELL_LOGO_FILE, logo);
        }
        StdoutCapture capture;
        SendImageThread(nullptr);
        const std::string out = capture.Take();
        EXPECT_EQ(g_script.waits, r.waits);
        // Sizes in the message: a megabyte of picture is no help in a log.
        const auto sizes = [](const std::vector<std::string>& pictures) {
            std::string out;
            for (const std::string& p : pictures) {
                out += std::to_string(p.size()) + " ";
            }
            return out;
        };
        const std::vector<std::string> pictures = Recorder().Pictures();
        EXPECT_TRUE(pictures == r.pictures)
            << "sent pictures of " << sizes(pictures) << "bytes, expected " << sizes(r.pictures);
        EXPECT_EQ(root_.Read(SNAP_FILE), "<missing>");
        EXPECT_EQ(out.find("no doorbell picture") != std::string::npos, r.pictures.empty()) << out;
        EXPECT_EQ(out.find("refused") != std::string::npos, r.snapshot_on_third_try == too_large) << out;
        EXPECT_NE(out.find("SendImageThread End"), std::string::npos);
    }
}

namespace
{

// A cloud that takes each doorbell picture only when the test lets it: the
// pictures handed over, and a snapshot to write once a given one arrives.
struct SlowCloud {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> pictures;
    std::string snapshot_after; // picture on whose arrival...
    std::string next_snapshot;  // ...this snapshot is written
};
SlowCloud g_cloud;

void WriteSnapshot(const std::string& bytes)
{
    // Renamed into place whole, as the snapshot is.
    const std::string path = plat_device_path(SNAP_FILE);
    ravu_test::write_file(path + ".tmp", bytes);
    std::rename((path + ".tmp").c_str(), path.c_str());
}

OPERATE_RET SlowNotify(INT_T, const CHAR_T* picture, UINT_T size, INT_T)
{
    std::unique_lock<std::mutex> lock(g_cloud.mu);
    g_cloud.pictures.emplace_back(picture, size);
    if (!g_cloud.snapshot_after.empty() && g_cloud.pictures.back() == g_cloud.snapshot_after) {
        WriteSnapshot(g_cloud.next_snapshot);
    }
    g_cloud.cv.notify_all();
    g_cloud.cv.wait(lock, [] { return g_cloud.open; });
    return OPRT_OK;
}

size_t CloudPictures()
{
    std::lock_guard<std::mutex> lock(g_cloud.mu);
    return g_cloud.pictures.size();
}

void OpenCloud(bool open)
{
    std::lock_guard<std::mutex> lock(g_cloud.mu);
    g_cloud.open = open;
    g_cloud.cv.notify_all();
}

// Threads of this process by that name.
int ThreadsNamed(const std::string& name)
{
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm = ravu_test::read_file(task.path().string() + "/comm");
        if (comm == name + "\n") {
            ++n;
        }
    }
    return n;
}

void NoPictureWait(UINT_T) {}

} // namespace

// While the cloud does not take the picture of a ring, later rings start no
// thread of their own: they wait as one behind it, and the newest ring's
// snapshot is the one sent next. A snapshot that comes only after the shared
// picture was read goes too.
TEST_F(ControllerLoop, DoorbellPicturesGoOneAtATimeAndTheNewestRingsLast)
{
    const struct {
        const char* name;
        std::vector<std::string> later; // snapshots of the rings while the first is on its way ("": none yet)
        std::string after, snapshot;    // written when the picture "after" reaches the cloud
        std::vector<std::string> sent;
        size_t shared_warnings;
    } rows[] = {
        {"five rings", {"p2", "p3", "p4", "p5"}, "", "", {"p1", "p5"}, 3},
        {"the newest snapshot late", {"p2", ""}, "p2", "p3", {"p1", "p2", "p3"}, 1},
        {"one ring", {}, "", "", {"p1"}, 0},
    };
    DoorbellPictureSetWait(NoPictureWait);
    CONTROLLER_HOOKS_S hooks{};
    hooks.notify_door_bell = SlowNotify;
    SetControllerHooks(&hooks);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<std::mutex> lock(g_cloud.mu);
            g_cloud.open = false;
            g_cloud.pictures.clear();
            g_cloud.snapshot_after = r.after;
            g_cloud.next_snapshot = r.snapshot;
        }
        StdoutCapture capture;
        WriteSnapshot("p1");
        StartSendImageThread();
        ASSERT_TRUE(ravu_test::wait_until([] { return CloudPictures() == 1; }));
        for (const std::string& snap : r.later) {
            StartSendImageThread();
            if (!snap.empty()) {
                WriteSnapshot(snap);
            }
            EXPECT_EQ(DoorbellPictureThreadsRunning(), 1);
            EXPECT_EQ(ThreadsNamed("doorbell_pic"), 1);
        }
        OpenCloud(true);
        ASSERT_TRUE(ravu_test::wait_until([] { return DoorbellPictureThreadsRunning() == 0; }));
        std::vector<std::string> sent;
        {
            std::lock_guard<std::mutex> lock(g_cloud.mu);
            sent = g_cloud.pictures;
        }
        EXPECT_EQ(sent, r.sent);
        EXPECT_EQ(root_.Read(SNAP_FILE), "<missing>");
        const std::string out = capture.Take();
        size_t warnings = 0;
        for (size_t at = out.find("share this ring's"); at != std::string::npos;
             at = out.find("share this ring's", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, r.shared_warnings) << out;
    }
}

namespace
{

// Every wait of the picture threads holds until the test opens the gate: a
// video path or cloud that is slow for as long as the test likes.
struct WaitGate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
};
WaitGate g_gate;

void GatedWait(UINT_T)
{
    std::unique_lock<std::mutex> lock(g_gate.mu);
    g_gate.cv.wait(lock, [] { return g_gate.open; });
}

void OpenGate(bool open)
{
    std::lock_guard<std::mutex> lock(g_gate.mu);
    g_gate.open = open;
    g_gate.cv.notify_all();
}

} // namespace

// Calls after an outage, while neither the snapshot nor the cloud moves:
// however many calls come, the picture threads stay at one snapshot taker
// and one sender; further snapshot requests are dropped with a warning, and
// once both move again every picture thread ends.
TEST_F(ControllerLoop, DoorbellPictureThreadsStayBoundedThroughCallsInAnOutage)
{
    constexpr int kCalls = 8;
    constexpr int kBound = 2; // one snapshot taker, one sender
    DoorbellPictureSetWait(GatedWait);
    CONTROLLER_HOOKS_S hooks{};
    hooks.notify_door_bell = SlowNotify;
    SetControllerHooks(&hooks);
    {
        std::lock_guard<std::mutex> lock(g_cloud.mu);
        g_cloud.open = false;
        g_cloud.pictures.clear();
        g_cloud.snapshot_after.clear();
    }
    OpenGate(false);
    StdoutCapture capture;
    WriteSnapshot("p1");
    int most = 0;
    for (int i = 0; i < kCalls; ++i) {
        StartCapturePictureThread();
        StartSendImageThread();
        most =
            std::max({most, ThreadsNamed("doorbell_pic"), static_cast<int>(DoorbellPictureThreadsRunning())});
    }
    EXPECT_LE(most, kBound);
    OpenGate(true);
    OpenCloud(true);
    ASSERT_TRUE(ravu_test::wait_until([] { return DoorbellPictureThreadsRunning() == 0; }));
    ASSERT_TRUE(ravu_test::wait_until([] { return ThreadsNamed("doorbell_pic") == 0; }));
    EXPECT_GE(CloudPictures(), 1u);
    const std::string out = capture.Take();
    EXPECT_NE(out.find("doorbell snapshot request dropped"), std::string::npos) << out;
}

// At the figure: while a snapshot is being taken, the next request waits (one
// more) and the one after it is the first dropped.
TEST_F(ControllerLoop, DoorbellSnapshotRequestsWaitOneDeepAndTheNextIsDropped)
{
    const auto lines = [](const std::string& out, const std::string& what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    const struct {
        int requests;
        size_t waiting, dropped;
    } rows[] = {{1, 0, 0}, {2, 1, 0}, {3, 1, 1}, {4, 1, 2}};
    DoorbellPictureSetWait(GatedWait);
    WriteSnapshot("p1");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.requests);
        OpenGate(false);
        StdoutCapture capture;
        for (int i = 0; i < r.requests; ++i) {
            StartCapturePictureThread();
        }
        EXPECT_EQ(1, DoorbellPictureThreadsRunning());
        OpenGate(true);
        ASSERT_TRUE(ravu_test::wait_until([] { return DoorbellPictureThreadsRunning() == 0; }));
        ASSERT_TRUE(ravu_test::wait_until([] { return ThreadsNamed("doorbell_pic") == 0; }));
        const std::string out = capture.Take();
        EXPECT_EQ(r.waiting, lines(out, "this request's goes after it")) << out;
        EXPECT_EQ(r.dropped, lines(out, "doorbell snapshot request dropped")) << out;
    }
}

namespace
{

OPERATE_RET DropOrder(BYTE_T, BYTE_T, BYTE_T, BYTE_T)
{
    return OPRT_OK;
}
VOID_T NoAction(VOID_T) {}
INT_T NoVideoPara(UINT_T, UINT_T)
{
    return 0;
}

} // namespace

TEST_F(ControllerLoop, ControllerResultLinesStandAloneInTheLog)
{
    const CONTROLLER_ACTIONS_S quiet{NoVideoPara, NoAction, NoAction, NoAction, DropOrder};
    ControllerSetActions(&quiet);
    const struct {
        BYTE_T command;
        const char* line;
    } rows[] = {
        {CTRL_CMD_CALL, "Push Call OK"},
        {CTRL_CMD_UNLOCKED, "Door Unlock OK"},
        {CTRL_CMD_GATE_UNLOCKED, "Gate Unlock OK"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        StdoutCapture capture;
        ControllerHandleFrame(Frame(r.command, 0).data());
        PrintLogRaw("next line");
        const std::string out = capture.Take();
        EXPECT_TRUE(ravu_test::log_has_line(out, r.line, "Notice")) << out;
        EXPECT_TRUE(ravu_test::log_has_line(out, "next line")) << out;
    }
}

namespace
{

// One step of a door's life, as the loop meets it.
enum class DoorStep {
    kCommand, // an unlock command for door `arg` answered "unlocked", its order sent
    kStation, // the station's "unlocked" report for `arg` half-seconds
    kPass,    // a pass of the loop while the unlock time runs
    kTimeUp,  // a pass after the tick thread's count reached the end
};

struct DoorStepRow {
    DoorStep step;
    BYTE_T arg;
    std::vector<DpReport> reported; // the reports this step adds
};

const DpReport kOpen1{241, 0, "1", {}}, kOpen2{242, 0, "1", {}};
const DpReport kLocked1{241, 0, "0", {}}, kLocked2{242, 0, "0", {}};

void Take(const DoorStepRow& s)
{
    switch (s.step) {
    case DoorStep::kCommand:
        ResponedDoorUnlock(s.arg, TRUE);
        St().LastUnlockDoor = s.arg; // as the order's sending records it
        break;
    case DoorStep::kStation:
        ControllerHandleFrame(Frame(CTRL_CMD_UNLOCKED, s.arg).data());
        break;
    case DoorStep::kTimeUp:
        if (St().gUnlockTimer.load() != APP_TIMER_IDLE) {
            St().gUnlockTimer = 0;
        }
        ControllerTimerPass();
        break;
    case DoorStep::kPass:
        ControllerTimerPass();
        break;
    }
}

} // namespace

TEST_F(ControllerLoop, EachDoorIsReportedOpenOnceAndLockedOnceWhenTheStationsTimeEnds)
{
    const CONTROLLER_ACTIONS_S quiet{NoVideoPara, NoAction, NoAction, NoAction, DropOrder};
    ControllerSetActions(&quiet);
    using S = DoorStep;
    const struct {
        const char* name;
        BYTE_T current_door;
        std::vector<DoorStepRow> steps;
    } rows[] = {
        {"the station's own report, door 1 in use",
         0,
         {{S::kStation, 2, {kOpen1}}, {S::kPass, 0, {}}, {S::kTimeUp, 0, {kLocked1}}, {S::kTimeUp, 0, {}}}},
        {"the station's own report, door 2 in use",
         1,
         {{S::kStation, 6, {kOpen2}}, {S::kTimeUp, 0, {kLocked2}}}},
        {"a command's opening and the station's reports of it",
         0,
         {{S::kCommand, 0, {kOpen1}},
          {S::kStation, 6, {}},
          {S::kStation, 2, {}},
          {S::kPass, 0, {}},
          {S::kTimeUp, 0, {kLocked1}},
          {S::kPass, 0, {}}}},
        {"a second command while open: its answer, still one locking",
         0,
         {{S::kCommand, 0, {kOpen1}},
          {S::kStation, 2, {}},
          {S::kCommand, 0, {kOpen1}},
          {S::kStation, 2, {}},
          {S::kTimeUp, 0, {kLocked1}}}},
        {"the station's reports name the door last ordered",
         0,
         {{S::kCommand, 1, {kOpen2}},
          {S::kStation, 2, {}},
          {S::kTimeUp, 0, {kLocked2}},
          {S::kStation, 2, {kOpen2}},
          {S::kTimeUp, 0, {kLocked2}}}},
        {"two doors open under the station's one time",
         0,
         {{S::kCommand, 0, {kOpen1}},
          {S::kStation, 2, {}},
          {S::kCommand, 1, {kOpen2}},
          {S::kStation, 2, {}},
          {S::kTimeUp, 0, {kLocked1, kLocked2}},
          {S::kTimeUp, 0, {}}}},
        {"opened again after it locked",
         0,
         {{S::kStation, 2, {kOpen1}},
          {S::kTimeUp, 0, {kLocked1}},
          {S::kStation, 2, {kOpen1}},
          {S::kTimeUp, 0, {kLocked1}}}},
        {"open for no time: locked on the next pass",
         0,
         {{S::kCommand, 0, {kOpen1}}, {S::kStation, 0, {}}, {S::kPass, 0, {kLocked1}}}},
        {"no door open: nothing to lock", 0, {{S::kStation, 0, {}}, {S::kPass, 0, {}}, {S::kTimeUp, 0, {}}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        RAVU_APP_State_Reset();
        Recorder().Install();
        St().gCurrentDoor = r.current_door;
        std::vector<DpReport> want;
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const DoorStepRow& s = r.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            Take(s);
            want.insert(want.end(), s.reported.begin(), s.reported.end());
            EXPECT_EQ(Recorder().Reports(), want);
            if (s.step == DoorStep::kStation) {
                // Each report (re)starts the station's time: 50 ticks a unit.
                EXPECT_EQ(St().gUnlockTimer.load(), s.arg * 50);
            }
        }
    }
}

TEST(AppTimerConcurrency, ASetValueIsNeverLostToATickInFlight)
{
    // Conservation: the value is what the setter put in, less what it took out
    // and what the ticks took. A set lost to a tick's stale store breaks it.
    std::atomic<uint16_t> timer{0};
    std::atomic<bool> stop{false};
    uint64_t ticks = 0;
    std::atomic<bool> started{false};
    std::thread ticker([&] {
        started = true;
        while (!stop.load()) {
            ticks += AppTimerCountDown(timer) ? 1 : 0;
        }
    });
    uint64_t put = 0;
    uint64_t taken = 0;
    // Both threads hammer the one word, so a store landing between a tick's
    // load and its write happens many times over.
    while (!started.load()) {
    }
    for (int i = 0; i < 300000; ++i) {
        const uint16_t v = static_cast<uint16_t>(1 + i % 300);
        taken += timer.exchange(v);
        put += v;
    }
    EXPECT_TRUE(ravu_test::wait_until([&] { return timer.load() == 0; }));
    stop = true;
    ticker.join();
    EXPECT_EQ(put, taken + ticks);
}

TEST(AppTimerConcurrency, TickThreadCountsEveryTimerInTenMillisecondSteps)
{
    RAVU_APP_State_Reset();
    St().gUnlockTimer = 20;
    St().DoorOpenWaitTimer = 10;
    St().gAutoSyncDateTimeTimer = 5;
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread tick(TimeTaskThread, static_cast<void*>(&stop));
    // Set from another thread while the tick runs: counted from, never lost.
    std::thread setter([] { St().gUnlockTimer = 30; });
    setter.join();
    EXPECT_TRUE(ravu_test::wait_until([] { return St().gUnlockTimer.load() == 0; }));
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    tick.join();
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_EQ(St().DoorOpenWaitTimer.load(), 0);
    EXPECT_EQ(St().gAutoSyncDateTimeTimer.load(), 0);
    EXPECT_EQ(St().VideoEnable.load(), 0) << "only the serial thread acts on an expiry";
    St().gUnlockTimer = APP_TIMER_IDLE;
    RAVU_APP_State_Reset();
}

using ControllerOrdersConcurrency = ControllerBench;

TEST_F(ControllerOrdersConcurrency, OrdersFromThreeThreadsArriveWholeAndInEachThreadsOrder)
{
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    constexpr int kThreads = 3;
    constexpr int kEach = 12;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_EQ(SendOrderToQueue(static_cast<BYTE_T>(16 + 2 * t), static_cast<BYTE_T>(t),
                                           static_cast<BYTE_T>(i), static_cast<BYTE_T>(i * 3)),
                          0);
            }
        });
    }
    for (std::thread& p : posters) {
        p.join();
    }
    ASSERT_NE(sim_->Next("RX").find(" cmd=14 "), std::string::npos);
    std::map<int, std::vector<int>> seen;
    for (int n = 0; n < kThreads * kEach; ++n) {
        const std::string line = sim_->Next("RX", 10000);
        ASSERT_FALSE(line.empty()) << "order " << n;
        int cmd = 0;
        int v[9] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + line.find("cmd="), "cmd=%d v=%d,%d,%d,%d,%d,%d,%d,%d,%d", &cmd,
                              &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]),
                  10)
            << line;
        ASSERT_EQ(cmd, 16 + 2 * v[1]) << line;
        EXPECT_EQ(v[6], v[2] * 3) << line;
        seen[v[1]].push_back(v[2]);
    }
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> want(kEach);
        for (int i = 0; i < kEach; ++i) {
            want[i] = i;
        }
        EXPECT_EQ(seen[t], want) << "thread " << t;
    }
    EXPECT_EQ(sim_->Next("BAD", 0), "");
    EXPECT_EQ(sim_->Next("NOISE", 0), "");
}

// The idle cap of both threads raised to 60 s: what ends a wait early in these
// tests is the wake-up under test, or nothing within the tests' 10 s.
class IdleWaitCap
{
public:
    IdleWaitCap() { ControllerSetIdleWaitMs(60000); }
    ~IdleWaitCap() { ControllerSetIdleWaitMs(0); }
};

TEST(ControllerTickThread, SleepsUntilTheEarliestTimerAndASetTimerWakesIt)
{
    RAVU_APP_State_Reset(); // only the minute runs: due in 60 s
    IdleWaitCap cap;
    std::atomic<bool> stop{false};
    const uint64_t first = ControllerTickTurns();
    std::thread tick(TimeTaskThread, static_cast<void*>(&stop));
    ASSERT_TRUE(ravu_test::wait_until([&] { return ControllerTickTurns() > first; }));
    const uint64_t before = ControllerTickTurns();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the window the turns are counted in
    EXPECT_LE(ControllerTickTurns() - before, 2U) << "the tick thread turns with nothing due";

    // A 30 ms timer set from another thread runs out without the 60 s wait.
    std::thread setter([] { St().gUnlockTimer = 3; });
    setter.join();
    EXPECT_TRUE(ravu_test::wait_until([] { return St().gUnlockTimer.load() == 0; }));
    // The ticks slept through were all taken, not lost.
    EXPECT_LE(St().gAutoSyncDateTimeTimer.load(), APP_MINUTE_TICKS - 100);
    EXPECT_LE(ControllerTickTurns() - before, 8U);

    stop = true;
    St().UnlockOSDTimer = APP_TIMER_IDLE; // a set wakes it to see the stop
    tick.join();
    RAVU_APP_State_Reset();
}

namespace
{

// Lines of the log that hold the text.
size_t LinesWith(const std::string& log, const std::string& text)
{
    size_t n = 0;
    size_t at = 0;
    while ((at = log.find(text, at)) != std::string::npos) {
        ++n;
        at += text.size();
    }
    return n;
}

// Starts the loop with no port at "/dev/ttyAMA1" and waits until its thread
// sleeps a second or more between two tries; that sleep's limit.
long StartWithoutPortUntilALongPause(pid_t* tid)
{
    EXPECT_NE(TalkInit(), OPRT_OK) << "the port exists before the test makes it";
    EXPECT_EQ(ControllerLoopStart(), OPRT_OK);
    *tid = ravu_test::wait_thread_named("ctrl_serial");
    long limit = -2;
    EXPECT_TRUE(ravu_test::wait_until([&] {
        return (limit = ravu_test::thread_poll_limit_ms(*tid)) >= 1000;
    })) << "the serial thread never slept a second between tries (last seen: "
        << limit << " ms, -2: in no poll)";
    return limit;
}

} // namespace

// A port missing at the start is tried again after pauses that grow to a
// second or two, never a busy retry; the failure is logged once, and once the
// port exists the link comes up by itself: the controller hears the start.
TEST_F(ControllerLoop, AMissingPortIsTriedAfterGrowingPausesAndTakenOnceItExists)
{
    StdoutCapture capture;
    pid_t tid = 0;
    const long limit = StartWithoutPortUntilALongPause(&tid);
    EXPECT_LE(limit, 2000) << "a late port would wait too long";
    // Ten tries at most to reach a second's pause: the pauses grow.
    EXPECT_LE(ControllerPortTries(), 10u);

    sim_ = std::make_unique<DoorSimProcess>();
    ASSERT_TRUE(sim_->Start(root_.Path("/dev/ttyAMA1")));
    const std::string started = sim_->Command("expect 14 10000 a=0 b=2");
    EXPECT_EQ(started.rfind("OK", 0), 0u) << started;
    Barrier();
    const uint64_t tries = ControllerPortTries();
    ASSERT_NO_FATAL_FAILURE(Run({"query", "expect 1 5000 c=seq"}));
    EXPECT_EQ(ControllerPortTries(), tries) << "an open port is tried again";

    const std::string log = capture.Take();
    EXPECT_EQ(LinesWith(log, "/dev/ttyAMA1 cannot be opened"), 1u) << log;
    EXPECT_EQ(LinesWith(log, "/dev/ttyAMA1 open\n") + LinesWith(log, "/dev/ttyAMA1 open\r\n"), 1u) << log;
}

// The stop ends a pause between two tries at once, not when it runs out.
TEST_F(ControllerLoop, AStopEndsThePauseBeforeTheNextTryOfAMissingPort)
{
    pid_t tid = 0;
    StartWithoutPortUntilALongPause(&tid);
    // A pause just begun: the whole of it lies ahead.
    ASSERT_TRUE(ravu_test::wait_new_sleep(tid));
    const long limit = ravu_test::thread_poll_limit_ms(tid);
    ASSERT_GE(limit, 1000);
    const auto begun = std::chrono::steady_clock::now();
    ControllerLoopStop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(limit / 2))
        << "the stop waited for the pause of " << limit << " ms to run out";
}

// A line that hangs up (the simulator ends and its pty closes) is closed and
// tried again after pauses that grow, as a missing port is: the serial thread
// sleeps instead of passing on a port that reports its hang-up at once. The
// loss is logged once, and a simulator at the same path gets the link back.
TEST_F(ControllerLoop, AHungUpPortIsClosedAndTriedAgainUntilAPortIsThere)
{
    StdoutCapture capture;
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    const pid_t tid = ravu_test::wait_thread_named("ctrl_serial");
    ASSERT_NE(tid, 0);
    const uint64_t tries = ControllerPortTries();
    sim_.reset(); // the simulator ends: its pty's master side closes

    long limit = -2;
    EXPECT_TRUE(ravu_test::wait_until([&] { return (limit = ravu_test::thread_poll_limit_ms(tid)) >= 1000; }))
        << "the serial thread never slept a second after the hang-up (last seen: " << limit
        << " ms, -2: in no poll); passes so far: " << ControllerSerialTurns();
    EXPECT_LE(ControllerPortTries() - tries, 10u) << "the pauses between tries do not grow";

    sim_ = std::make_unique<DoorSimProcess>();
    ASSERT_TRUE(sim_->Start(root_.Path("/dev/ttyAMA1")));
    const std::string started = sim_->Command("expect 14 10000 a=0 b=2");
    EXPECT_EQ(started.rfind("OK", 0), 0u) << started;
    ASSERT_NO_FATAL_FAILURE(Barrier());

    const std::string log = capture.Take();
    EXPECT_EQ(LinesWith(log, "/dev/ttyAMA1 hung up"), 1u) << log;
    EXPECT_EQ(LinesWith(log, "cannot be opened"), 0u) << "the loss is logged twice\n" << log;
    EXPECT_EQ(LinesWith(log, "/dev/ttyAMA1 open\n") + LinesWith(log, "/dev/ttyAMA1 open\r\n"), 1u) << log;
}

// With no byte, no order and no timer running out, the serial thread waits
// on the port and its wake-up with no deadline: an order still wakes it.
TEST_F(ControllerLoop, IdleSerialThreadWaitsWithNoDeadlineUntilAnOrder)
{
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_NE(sim_->Next("RX").find(" cmd=14 "), std::string::npos);
    EXPECT_TRUE(ravu_test::wait_thread_resting("ctrl_serial")) << "the idle serial thread wakes by itself";
    ASSERT_EQ(SendOrderToQueue(kOrderUnlock, 1, 0, 0), 0);
    EXPECT_NE(sim_->Next("RX").find(" cmd=6 "), std::string::npos);
}

// The serial thread's passes (here 20 a second) leave the tick thread asleep
// while no timer is set or due: it still wakes for the one that is.
TEST_F(ControllerLoop, SerialPassesLeaveTheTickThreadAsleep)
{
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_NE(sim_->Next("RX").find(" cmd=14 "), std::string::npos);
    ControllerSetIdleWaitMs(50);
    ControllerLoopWake(); // the wait under way ends; the next ones take the new cap
    const uint64_t passes = ControllerSerialTurns();
    const uint64_t before = ControllerTickTurns();
    // The window is 20 serial passes, however long a busy host takes for them.
    ASSERT_TRUE(ravu_test::wait_until([&] { return ControllerSerialTurns() - passes >= 20U; }))
        << "the serial thread did not pass on its cap";
    EXPECT_LE(ControllerTickTurns() - before, 2U) << "a serial pass woke the tick thread";
    ControllerSetIdleWaitMs(0);
    St().VideoEnable = 0;
    St().DoorOpenWaitTimer = 3;
    EXPECT_TRUE(ravu_test::wait_until([] { return St().VideoEnable.load() == 1; }));
}

TEST_F(ControllerLoop, SerialThreadWaitsAndAnOrderOrAnExpiryEndsTheWait)
{
    IdleWaitCap cap;
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_NE(sim_->Next("RX").find(" cmd=14 "), std::string::npos);
    const uint64_t before = ControllerSerialTurns();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the window the turns are counted in
    EXPECT_LE(ControllerSerialTurns() - before, 2U) << "the serial thread turns with nothing to do";

    // An order queued by another thread goes out without the 60 s wait.
    std::thread poster([] { EXPECT_EQ(SendOrderToQueue(ORDER_HANG_UP, 1, 0, 0), 0); });
    poster.join();
    EXPECT_NE(sim_->Next("RX", 10000).find(" cmd=16 "), std::string::npos);

    // So does a timer that runs out: the door-open wait ends with video on.
    St().VideoEnable = 0;
    St().DoorOpenWaitTimer = 3;
    EXPECT_TRUE(ravu_test::wait_until([] { return St().VideoEnable.load() == 1; }));
    EXPECT_LE(ControllerSerialTurns() - before, 8U);
}

} // namespace controller_loop_test
