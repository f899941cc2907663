// JPEG snapshot: buffer size, the file ffprobe reads, overwrite, failures that
// leave the channel idle, and snapshots racing rebuilds.
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/sample_comm.h"
#include "capture/video_path.h"
#include "capture_test_support.h"
#include "common/subprocess.h"
#include "platform/device_path.h"
#include "platform/media/mpi_emu.h"

namespace snapshot_test
{

using namespace capture_test;

namespace
{

void StartWholePath()
{
    VB_CONFIG_S cfg;
    SAMPLE_COMM_SYS_GetVideoVbConfig(&cfg);
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
    ASSERT_EQ(SAMPLE_COMM_VIDEO_Start(1920, 1080, 25), 0);
}

std::string SnapPath()
{
    return plat_device_path(SNAP_FILE);
}

// Start and stop of reception on the JPEG channel, in order.
std::vector<std::string> SnapRecvCalls()
{
    std::vector<std::string> out;
    for (const LoggedCall& c : ReadCallLog()) {
        if ((c.call == "HI_MPI_VENC_StartRecvFrame" || c.call == "HI_MPI_VENC_StopRecvFrame") &&
            c.args[0] == 2) {
            out.push_back(c.call);
        }
    }
    return out;
}

} // namespace

TEST(JpegBufSize, AlignedTo16)
{
    EXPECT_EQ(SAMPLE_COMM_VENC_GetJpegBufSize(1280, 720), 921600u);
    EXPECT_EQ(SAMPLE_COMM_VENC_GetJpegBufSize(640, 360), 640u * 368);
    EXPECT_EQ(SAMPLE_COMM_VENC_GetJpegBufSize(1920, 1080), 1920u * 1088);
}

using SnapshotPeer = CaptureTest;

TEST_F(SnapshotPeer, WritesA720pJpegAndASecondOneOverwritesIt)
{
    StartWholePath();
    ASSERT_EQ(SAMPLE_COMM_VIDEO_Snapshot(), 0);
    int st = 0;
    const std::string info = ravu_test::run_command(
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + SnapPath(), &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(info, "mjpeg,1280,720\n");
    EXPECT_EQ(std::filesystem::file_size(SnapPath()),
              std::filesystem::file_size(FixtureDir() + "/1280x720.jpg"));

    std::ofstream(SnapPath(), std::ios::binary | std::ios::app) << "trailing junk";
    ASSERT_EQ(SAMPLE_COMM_VIDEO_Snapshot(), 0);
    EXPECT_EQ(std::filesystem::file_size(SnapPath()),
              std::filesystem::file_size(FixtureDir() + "/1280x720.jpg"));
    EXPECT_EQ(SnapRecvCalls(),
              (std::vector<std::string>{"HI_MPI_VENC_StartRecvFrame", "HI_MPI_VENC_StopRecvFrame",
                                        "HI_MPI_VENC_StartRecvFrame", "HI_MPI_VENC_StopRecvFrame"}));
    // one picture a snapshot; the channel is not fed while idle
    EXPECT_EQ(mpi_emu_delivered(2), 2u);
}

using Snapshot = CaptureTest;

TEST_F(Snapshot, FailurePartWayStopsReceptionAgain)
{
    StartWholePath();
    // Once a frame is out, the stream thread has taken its descriptors, so the
    // next fd query is the snapshot's.
    ASSERT_TRUE(Hooks().WaitFor([] { return !Hooks().frames[0].empty(); }, std::chrono::seconds(10)));
    mpi_emu_fail_call("HI_MPI_VENC_GetFd", 1, HI_MPI_ERR(HI_ID_VENC, HI_ERR_REASON_NOMEM));
    EXPECT_EQ(SAMPLE_COMM_VIDEO_Snapshot(), -1);
    EXPECT_FALSE(std::filesystem::exists(SnapPath()));
    EXPECT_EQ(SnapRecvCalls(),
              (std::vector<std::string>{"HI_MPI_VENC_StartRecvFrame", "HI_MPI_VENC_StopRecvFrame"}));
    // and the next snapshot works
    EXPECT_EQ(SAMPLE_COMM_VIDEO_Snapshot(), 0);
    EXPECT_TRUE(std::filesystem::exists(SnapPath()));
}

TEST_F(Snapshot, APictureCutShortNeverTakesThePlaceOfTheWholeOne)
{
    // Readers take the snapshot as soon as the file exists. A write cut short
    // (here: a file-size limit below the picture's size, as a full disk would)
    // must leave the picture before it whole and no partial file behind.
    StartWholePath();
    ASSERT_EQ(SAMPLE_COMM_VIDEO_Snapshot(), 0);
    const auto whole = std::filesystem::file_size(SnapPath());
    struct rlimit old {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = whole / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const HI_S32 ret = SAMPLE_COMM_VIDEO_Snapshot();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(std::filesystem::file_size(SnapPath()), whole);
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(SnapPath()).parent_path())) {
        EXPECT_EQ(e.path().filename().string().find("demo_snapshot.jpg."), std::string::npos) << e.path();
    }
    EXPECT_EQ(SnapRecvCalls().back(), "HI_MPI_VENC_StopRecvFrame");
}

TEST_F(Snapshot, WithoutAVideoPathFailsCleanly)
{
    VB_CONFIG_S cfg{};
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
    EXPECT_EQ(SAMPLE_COMM_VIDEO_Snapshot(), -1);
    EXPECT_FALSE(std::filesystem::exists(SnapPath()));
}

using SnapshotSlow = CaptureTest;

TEST_F(SnapshotSlow, NoPictureWithinTenSecondsGivesMinusOneAndNoFile)
{
    StartWholePath();
    mpi_emu_set_stall(2, true);
    EXPECT_EQ(SAMPLE_COMM_VIDEO_Snapshot(), -1);
    EXPECT_FALSE(std::filesystem::exists(SnapPath()));
    EXPECT_EQ(SnapRecvCalls(),
              (std::vector<std::string>{"HI_MPI_VENC_StartRecvFrame", "HI_MPI_VENC_StopRecvFrame"}));
}

using SnapshotConcurrency = CaptureTest;

TEST_F(SnapshotConcurrency, SnapshotsNeverMeetAHalfBuiltPath)
{
    StartWholePath();
    std::atomic<bool> done{false};
    std::thread rebuilder([&] {
        const HI_U32 formats[][3] = {{960, 288, 50}, {1280, 720, 25}, {960, 240, 50}, {1920, 1080, 25}};
        for (int i = 0; i < 8; ++i) {
            const auto& f = formats[i % 4];
            SAMPLE_COMM_VIDEO_Rebuild(f[0], f[1], static_cast<HI_S32>(f[2]));
        }
        done = true;
    });
    int snaps = 0;
    while (!done || snaps < 3) {
        EXPECT_EQ(SAMPLE_COMM_VIDEO_Snapshot(), 0) << "snapshot " << snaps;
        ++snaps;
    }
    rebuilder.join();
    int st = 0;
    EXPECT_EQ(ravu_test::run_command(
                  "ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + SnapPath(), &st),
              "1280,720\n");
}

} // namespace snapshot_test
