// A session thread storming pause, resume and mute while the playback thread
// reads and hands over: the playback must keep its mutex only while reading.
#include "sd_env.h"

#include <fstream>

namespace
{

using namespace sdtest;

// Counts the video frames handed over, across threads. It is the only sign that playback is still
// running after the storm.
std::atomic<int> g_frames{0};

void count_video(UINT_T, MEDIA_FRAME_S*)
{
    ++g_frames;
}

// Pause, resume and mute calls from one thread, and oldest-event deletion from another, run
// against a playing event. Afterwards playback must still hand frames over, so no thread was left
// blocked on the playback's mutex.
TEST(SdPlaybackConcurrency, PauseResumeStormWhilePlaying)
{
    SdEnv env;
    env.start(0, 1700000000000ULL);
    const std::string d = fixtures();
    const std::string spec = env.dir_.path() + "/spec.json";
    std::ofstream(spec) << "{\"h264\":\"" << d
                        << "/rec_1280x720_30s.h264\",\"events\":[{\"start\":1700000000,"
                        << "\"length\":20}]}";
    int rc = 0;
    ravu_test::run_command(slice_tool() + " write " + env.base + " " + spec, &rc);
    ASSERT_EQ(rc, 0);
    SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
    ASSERT_EQ(ravu_ipc_pb_query_by_day(0, 2023, 11, 14, &arr), 0);
    ASSERT_EQ(arr->file_count, 1u);
    SS_FILE_TIME_TS_S f = arr->file_arr[0];
    ravu_ipc_pb_query_free_ts_arr(arr);
    ASSERT_EQ(ravu_ipc_ss_pb_start(0, nullptr, count_video, nullptr), 0);
    ASSERT_EQ(ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp), 0);
    std::thread session([] {
        for (int k = 0; k < 300; ++k) {
            // Cycles k % 4 through the first four status values, 75 times each over the 300 calls.
            ravu_ipc_ss_pb_set_status(0, static_cast<SS_PB_STATUS_E>(k % 4));
        }
    });
    std::thread deleter([] {
        for (int k = 0; k < 50; ++k) {
            ravu_ipc_ss_delete_oldest_event(); // reads the open-event registry
        }
    });
    session.join();
    deleter.join();
    // The storm may end on any status. Resuming puts the playback in a known state before the
    // frame count is checked.
    ravu_ipc_ss_pb_set_status(0, SS_PB_RESUME);
    EXPECT_TRUE(ravu_test::wait_until([] { return g_frames.load() > 10; }));
    EXPECT_EQ(ravu_ipc_ss_pb_stop(0), 0);
}

} // namespace
