/*
 * Prepares the emulated video path for a test: it resets the media emulator, points its H.264 and
 * JPEG sources at newly made fixture files, then sets up the buffer pools and starts capture at
 * 1920x1080, 25 fps.
 */
#include "emulated_video.h"

#include <gtest/gtest.h>

#include "capture/sample_comm.h"
#include "capture/video_path.h"
#include "common/media_fixtures.h"
#include "platform/media/mpi_emu.h"

std::string StartEmulatedVideo()
{
    mpi_emu_reset();
    const std::string fx = ravu_test::make_media_fixtures("app-media-fixtures",
                                                          {"1280x720.h264", "640x360.h264", "1280x720.jpg"});
    mpi_emu_set_h264_file(1280, 720, fx + "/1280x720.h264");
    mpi_emu_set_h264_file(640, 360, fx + "/640x360.h264");
    mpi_emu_set_jpeg_file(1280, 720, fx + "/1280x720.jpg");
    VB_CONFIG_S cfg;
    SAMPLE_COMM_SYS_GetVideoVbConfig(&cfg);
    // Init must succeed before Start runs. Either failure records a non-fatal test failure and
    // returns an empty folder.
    if (SAMPLE_COMM_SYS_Init(&cfg) != 0 || SAMPLE_COMM_VIDEO_Start(1920, 1080, 25) != 0) {
        ADD_FAILURE() << "the emulated video path did not start";
        return "";
    }
    return fx;
}
