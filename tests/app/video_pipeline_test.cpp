/*
 * Checks that Video_Init lays out the VPSS channels by the input's size and that a refused
 * extended channel stops the layout early. Both tests start the emulated video path, then stop and
 * restart it with Video_UnInit and Video_Init. They read the emulator's call log to count or list
 * the MPI calls each start makes.
 */
#include "app/controller/app_state.h"
#include "app/media/video_pipeline.h"
#include "capture/video_dynamics.h"
#include "capture/video_path.h"
#include "common/mpi_call_log.h"
#include "device_root.h"
#include "emulated_video.h"
#include "platform/media/mpi_emu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Slow: each stop and start of the emulated path takes seconds.
TEST(VideoPipelineSlow, LayoutByInputFormat)
{
    DeviceRoot root;
    ASSERT_NE(StartEmulatedVideo(), "");
    // A 960x288 input must put the main and sub streams on channels 4 and 5 and set two crops. A
    // 1280x720 input must use channels 2 and 1 with no crop.
    const struct {
        UINT_T width;
        UINT_T height;
        VPSS_CHN main;
        VPSS_CHN sub;
        bool crop;
    } cases[] = {{960, 288, 4, 5, true}, {1280, 720, 2, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // The path is stopped before each case so the following Video_Init builds the layout
        // afresh for the new size.
        Video_UnInit();
        // The call log is cumulative, so counts are taken before Video_Init and only the
        // difference is checked.
        const size_t crops_before = ravu_test::CallsNamed("HI_MPI_VPSS_SetChnCrop").size();
        const size_t venc_before = ravu_test::CallsNamed("HI_MPI_VENC_StartRecvFrame").size();
        ASSERT_EQ(Video_Init(c.width, c.height, nullptr), 0);
        EXPECT_EQ(gVideoDynamicsInfo.stEncoderInfo.VpssChn[0], c.main);
        EXPECT_EQ(gVideoDynamicsInfo.stEncoderInfo.VpssChn[1], c.sub);
        const auto crops = ravu_test::CallsNamed("HI_MPI_VPSS_SetChnCrop");
        ASSERT_EQ(crops.size() - crops_before, c.crop ? 2u : 0u);
        if (c.crop) {
            EXPECT_EQ(crops.back().args.size() >= 2, true);
        }
        EXPECT_GT(ravu_test::CallsNamed("HI_MPI_VENC_StartRecvFrame").size(), venc_before);
        CtrVENC(1);
    }
    Video_UnInit();
    mpi_emu_reset();
}

// A refused extended channel ends the SD layout there: no second extended
// channel and no crop. Video_Init still reports the started input.
TEST(VideoPipelineSlow, RefusedExtendedChannelEndsTheLayout)
{
    DeviceRoot root;
    ASSERT_NE(StartEmulatedVideo(), "");
    Video_UnInit();
    // Only the entries after this index belong to the Video_Init below.
    const size_t before = ravu_test::ReadCallLog().size();
    // The first SetExtChnAttr call returns -1.
    mpi_emu_fail_call("HI_MPI_VPSS_SetExtChnAttr", 1, -1);
    EXPECT_EQ(Video_Init(960, 288, nullptr), 0);
    const auto calls = ravu_test::ReadCallLog();
    std::vector<std::string> layout;
    for (size_t i = before; i < calls.size(); ++i) {
        if (calls[i].call == "HI_MPI_VPSS_SetExtChnAttr" || calls[i].call == "HI_MPI_VPSS_SetChnCrop") {
            layout.push_back(calls[i].call + (calls[i].ret == 0 ? "" : " refused"));
        }
    }
    // A single refused entry shows that no second extended channel was tried and no crop followed
    // the refusal.
    EXPECT_EQ(layout, std::vector<std::string>{"HI_MPI_VPSS_SetExtChnAttr refused"});
    Video_UnInit();
    mpi_emu_reset();
}

} // namespace
