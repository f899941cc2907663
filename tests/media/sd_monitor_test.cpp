// The disk monitor on a scripted card: data point 110, oldest-first deletion
// down to the free-space goal, events that must survive, file-system errors.
#include "sd_env.h"
#include "sd_json.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace
{

using namespace sdtest;

constexpr uint64_t kNowMs = 1700000000000ULL;

void write_old_events(SdEnv& env, int n)
{
    const std::string d = fixtures();
    const std::string spec = env.dir_.path() + "/spec.json";
    std::string events = "[";
    for (int k = 0; k < n; ++k) {
        events += (k ? "," : "") + std::string("{\"start\":") + std::to_string(1600000000 + k * 86400) +
                  ",\"length\":1}";
    }
    std::ofstream(spec) << "{\"h264\":\"" << d << "/rec_1280x720_30s.h264\",\"events\":" << events << "]}";
    int rc = 0;
    ravu_test::run_command(slice_tool() + " write " + env.base + " " + spec + " 2>&1", &rc);
    ASSERT_EQ(rc, 0);
}

size_t events_left(SdEnv& env)
{
    return parse_check(env.check_json()).size();
}

TEST(SdMonitor, DeletesOldestFirstUntilTheGoalAndSparesAnOpenPlayback)
{
    SdEnv env;
    {
        std::lock_guard<std::mutex> g(card().lock);
        card().frees = {1u << 22}; // plenty at the first check
    }
    env.start(0, kNowMs);
    write_old_events(env, 5);
    ASSERT_EQ(events_left(env), 5u);
    // Exactly 20480 KB free: not low (no report) but below the goal, so one
    // step (an event, or an emptied day folder) a round until 102400 KB are free.
    const int calls = card().capacity_calls.load();
    {
        std::lock_guard<std::mutex> g(card().lock);
        card().frees = {20480, 50000, 50000, 102400};
    }
    ASSERT_TRUE(ravu_test::wait_until([&] { return card().capacity_calls.load() >= calls + 5; }));
    EXPECT_EQ(events_left(env), 3u);
    EXPECT_EQ(dp().values(), std::vector<int>{SD_STATUS_NORMAL});

    // The oldest event left is held by a playback: the walk stops there.
    SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
    ASSERT_EQ(ravu_ipc_pb_query_by_day(0, 2020, 9, 15, &arr), 0);
    ASSERT_EQ(arr->file_count, 1u);
    SS_FILE_TIME_TS_S f = arr->file_arr[0];
    ravu_ipc_pb_query_free_ts_arr(arr);
    ASSERT_EQ(ravu_ipc_ss_pb_start(0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(ravu_ipc_ss_pb_set_status(0, SS_PB_PAUSE), 0);
    ASSERT_EQ(ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp), 0);
    DELETE_LEVEL_E r = E_DELETE_DAY;
    while (r == E_DELETE_DAY || r == E_DELETE_MONTH) {
        r = ravu_ipc_ss_delete_oldest_event(); // folders the walk emptied go first
    }
    EXPECT_EQ(r, E_DELETE_INVALID);
    ravu_ipc_ss_pb_stop(0);
    EXPECT_EQ(ravu_ipc_ss_delete_oldest_event(), E_DELETE_EVENT);
    EXPECT_EQ(events_left(env), 2u);
}

TEST(SdMonitor, CardStatesAreReportedAndFileSystemErrorsRemount)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_EVENT, kNowMs);
    // Removed, then back: 5 then 1, and the recording mode comes back.
    {
        std::lock_guard<std::mutex> g(card().lock);
        card().statuses = {SD_STATUS_NOT_EXIST, SD_STATUS_NOT_EXIST, SD_STATUS_NORMAL};
    }
    ASSERT_TRUE(ravu_test::wait_until([] { return dp().values().size() >= 3; })) << dp().values().size();
    EXPECT_EQ(dp().values(), (std::vector<int>{SD_STATUS_NORMAL, SD_STATUS_NOT_EXIST, SD_STATUS_NORMAL}));
    EXPECT_EQ(ravu_ipc_ss_get_sd_status(), SD_STATUS_NORMAL) << "a query answers the state last reported";
    EXPECT_TRUE(ravu_test::wait_until([] { return ravu_ipc_ss_get_write_mode() == SS_WRITE_MODE_EVENT; }));

    // Nothing can be removed: every round a remount; the eleventh reports 2.
    write_old_events(env, 1);
    fio_fault_set(FIO_OP_REMOVE | FIO_OP_RMDIR, 1, FIO_FAULT_FAIL, TRUE, EIO);
    {
        std::lock_guard<std::mutex> g(card().lock);
        card().frees = {50000};
    }
    ASSERT_TRUE(ravu_test::wait_until([] { return card().remounts.load() >= 11; }));
    // The monitor's thread reports after it remounted: a look right at the
    // eleventh remount may come before the report.
    EXPECT_TRUE(ravu_test::wait_until([] {
        const auto v = dp().values();
        return !v.empty() && v.back() == SD_STATUS_ABNORMAL;
    })) << "no abnormal state after the eleventh remount";
    EXPECT_EQ(ravu_ipc_ss_get_sd_status(), SD_STATUS_ABNORMAL) << "a query answers the state last reported";
}

} // namespace

// The log manager's output for the repair test: the repair thread stops at
// the line that names the event it takes up, until the test lets it go.
struct RepairGate {
    std::mutex lock;
    std::condition_variable cv;
    std::string marker;
    bool reached = false;
    bool released = false;
};
RepairGate g_gate;

void gate_output(const char* line, FILE*)
{
    std::unique_lock<std::mutex> l(g_gate.lock);
    if (g_gate.marker.empty() || std::strstr(line, g_gate.marker.c_str()) == nullptr) {
        return;
    }
    g_gate.reached = true;
    g_gate.cv.notify_all();
    g_gate.cv.wait_for(l, ravu_test::kHungRunLimit, [] { return g_gate.released; });
}

// Two events a power cut left open, on two days: when the repair takes up
// the one of the 14th, in the middle of its walk, the recorder's lock is free
// (the writer and the interface calls are not held up by the walk over every
// day folder), and both come back closed.
TEST(SdMonitor, RepairHoldsTheRecordersLockOnlyForTheEventItRepairs)
{
    SdEnv env;
    const std::string d = fixtures();
    const std::string spec = env.dir_.path() + "/spec.json";
    std::ofstream(spec) << "{\"h264\":\"" << d << "/rec_1280x720_30s.h264\",\"events\":["
                        << "{\"start\":1600000000,\"length\":3,\"damage\":[\"open\"]},"
                        << "{\"start\":1600086400,\"length\":3,\"damage\":[\"open\"]}]}";
    int rc = 0;
    ravu_test::run_command(slice_tool() + " write " + env.base + " " + spec + " 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    {
        std::lock_guard<std::mutex> g(g_gate.lock);
        g_gate.marker = "repair: event " + env.base + "/2020/09/14/1600086400_0000 was left open";
        g_gate.reached = false;
        g_gate.released = false;
    }
    ReleaseLogManage();
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, gate_output), OPRT_OK);
    std::thread start([&] { env.start(0, kNowMs); });
    bool reached = false;
    {
        std::unique_lock<std::mutex> l(g_gate.lock);
        reached = g_gate.cv.wait_for(l, ravu_test::kHungRunLimit, [] { return g_gate.reached; });
    }
    EXPECT_TRUE(reached) << "the repair never took up the event of the 14th";
    // From another thread: the repair thread stands inside the log manager.
    auto held = std::async(std::launch::async, [] { return ss_buffer_held(); });
    const bool free_meanwhile = held.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> g(g_gate.lock);
        g_gate.released = true;
        g_gate.marker.clear();
    }
    g_gate.cv.notify_all();
    EXPECT_TRUE(free_meanwhile) << "the recorder's lock is held between events";
    held.wait();
    start.join();
    // The repair goes on after the card's report: wait until it closed both.
    const auto closed = [&] {
        std::error_code ec;
        return std::filesystem::exists(env.base + "/2020/09/13/1600000000_0003", ec) &&
               std::filesystem::exists(env.base + "/2020/09/14/1600086400_0003", ec);
    };
    EXPECT_TRUE(ravu_test::wait_until(closed));
    ReleaseLogManage();
    const auto events = parse_check(env.check_json());
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.length, 3) << e.name;
    }
}
