// System and pools, video input and processing layouts, checked against the
// emulator's call log.
#include <string>
#include <vector>

#include "capture/sample_comm.h"
#include "capture/video_path.h"
#include "capture_test_support.h"
#include "platform/media/mpi_emu.h"

using namespace capture_test;

namespace
{

// Fills the default video pool config and brings the system up with it, returning
// SAMPLE_COMM_SYS_Init's result.
HI_S32 BringUpSystem()
{
    VB_CONFIG_S cfg;
    SAMPLE_COMM_SYS_GetVideoVbConfig(&cfg);
    return SAMPLE_COMM_SYS_Init(&cfg);
}

} // namespace

// Each listed PIC_SIZE_E value yields its width and height and returns 0. The out-of-range values
// 23 and -1 return -1 and leave the preset 7x7 untouched, so the size is written only on success.
TEST(PicSize, TableOverEveryValue)
{
    const struct {
        int value;
        HI_S32 ret;
        HI_U32 w, h;
    } cases[] = {
        {PIC_CIF, 0, 352, 288},
        {PIC_360P, 0, 640, 360},
        {PIC_VGA, 0, 640, 480},
        {PIC_640x360, 0, 640, 360},
        {PIC_D1_PAL, 0, 720, 576},
        {PIC_D1_NTSC, 0, 720, 480},
        {PIC_720P, 0, 1280, 720},
        {PIC_1080P, 0, 1920, 1080},
        {PIC_2304x1296, 0, 2304, 1296},
        {PIC_2592x1520, 0, 2592, 1520},
        {PIC_2592x1536, 0, 2592, 1536},
        {PIC_2592x1944, 0, 2592, 1944},
        {PIC_2688x1520, 0, 2688, 1520},
        {PIC_2688x1536, 0, 2688, 1536},
        {PIC_2688x1944, 0, 2688, 1944},
        {PIC_2716x1524, 0, 2716, 1524},
        {PIC_3840x2160, 0, 3840, 2160},
        {PIC_4096x2160, 0, 4096, 2160},
        {PIC_3000x3000, 0, 3000, 3000},
        {PIC_4000x3000, 0, 4000, 3000},
        {PIC_7680x4320, 0, 7680, 4320},
        {PIC_3840x8640, 0, 3840, 8640},
        {PIC_720H_P, 0, 480, 288},
        {23, -1, 7, 7},
        {-1, -1, 7, 7},
    };
    for (const auto& c : cases) {
        // The size is preset to 7x7 so that a size left unwritten shows up in the checks.
        SIZE_S s = {7, 7};
        EXPECT_EQ(SAMPLE_COMM_SYS_GetPicSize(static_cast<PIC_SIZE_E>(c.value), &s), c.ret) << c.value;
        EXPECT_EQ(s.u32Width, c.w) << c.value;
        EXPECT_EQ(s.u32Height, c.h) << c.value;
    }
}

TEST(PoolBlockSize, AlignedStrideAndHeight)
{
    // The block size is stride times height times 3/2 for a 4:2:0 picture, for example
    // 1280*720*3/2 = 1382400.
    EXPECT_EQ(COMMON_GetPicBufferConfig(1280, 720), 1382400u);
    EXPECT_EQ(COMMON_GetPicBufferConfig(480, 288), 207360u);
    EXPECT_EQ(COMMON_GetPicBufferConfig(640, 360), 345600u);
    // The stride rounds up to a multiple of 8, so 642 becomes 648, while 640 stays.
    EXPECT_EQ(COMMON_GetPicBufferConfig(642, 360), 648u * 360 * 3 / 2); // stride 648
    // The height rounds up to a multiple of 2, so 361 becomes 362.
    EXPECT_EQ(COMMON_GetPicBufferConfig(640, 361), 640u * 362 * 3 / 2);

    VB_CONFIG_S cfg;
    SAMPLE_COMM_SYS_GetVideoVbConfig(&cfg);
    // There are three common pools, one for each picture size above, each with 3 blocks; pool 3 is
    // left at size 0.
    EXPECT_EQ(cfg.u32MaxPoolCnt, 128u);
    EXPECT_EQ(cfg.astCommPool[0].u64BlkSize, 1382400u);
    EXPECT_EQ(cfg.astCommPool[1].u64BlkSize, 207360u);
    EXPECT_EQ(cfg.astCommPool[2].u64BlkSize, 345600u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cfg.astCommPool[i].u32BlkCnt, 3u);
    }
    EXPECT_EQ(cfg.astCommPool[3].u64BlkSize, 0u);
}

using SysInit = CaptureTest;

TEST_F(SysInit, SecondInitReplacesTheFirstAndNullFailsAfterTeardown)
{
    // A zeroed config is accepted as well.
    VB_CONFIG_S zero{};
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&zero), 0);
    HI_U32 chip = 0;
    ASSERT_EQ(HI_MPI_SYS_GetChipId(&chip), 0);
    // Once the system is up, the emulator reports a fixed chip id.
    EXPECT_EQ(chip, 0x3516E200u);
    ASSERT_EQ(BringUpSystem(), 0);

    // Each init first exits SYS and VB and then sets up the pools and the system. The expected log
    // is that sequence, the chip-id query, and then the sequence again, which shows the second
    // init replacing the first.
    const std::vector<std::string> init = {"HI_MPI_SYS_Exit", "HI_MPI_VB_Exit", "HI_MPI_VB_SetConfig",
                                           "HI_MPI_VB_Init", "HI_MPI_SYS_Init"};
    std::vector<std::string> expected = init;
    expected.push_back("HI_MPI_SYS_GetChipId");
    expected.insert(expected.end(), init.begin(), init.end());
    EXPECT_EQ(CallNames({"HI_MPI_SYS", "HI_MPI_VB"}), expected);
    const auto configs = CallsNamed("HI_MPI_VB_SetConfig");
    ASSERT_EQ(configs.size(), 2u);
    // The logged arguments mirror the default config: 128 pools, the three block sizes and 3
    // blocks.
    EXPECT_EQ(configs[1].args, (std::vector<long long>{128, 1382400, 207360, 345600, 3}));
    for (const LoggedCall& c : ReadCallLog()) {
        if (c.call == "HI_MPI_VB_SetConfig" || c.call == "HI_MPI_VB_Init" || c.call == "HI_MPI_SYS_Init") {
            EXPECT_EQ(c.ret, 0) << c.call;
        }
    }

    // Resetting the emulator clears the call log, so the null init after it is seen on its own. It
    // still exits SYS and VB, then returns -1 before any config call.
    mpi_emu_reset();
    ASSERT_EQ(BringUpSystem(), 0);
    mpi_emu_reset();
    EXPECT_EQ(SAMPLE_COMM_SYS_Init(nullptr), -1);
    EXPECT_EQ(CallNames({"HI_MPI_"}), (std::vector<std::string>{"HI_MPI_SYS_Exit", "HI_MPI_VB_Exit"}));
}

TEST_F(SysInit, FailedSysInitReleasesThePools)
{
    // Only the first HI_MPI_SYS_Init fails, with a busy error. The log then ends in one more
    // VB_Exit, which succeeds, so the pools set up just before are released.
    mpi_emu_fail_call("HI_MPI_SYS_Init", 1, HI_MPI_ERR(HI_ID_SYS, HI_ERR_REASON_BUSY));
    EXPECT_EQ(BringUpSystem(), -1);
    EXPECT_EQ(CallNames({"HI_MPI_"}),
              (std::vector<std::string>{"HI_MPI_SYS_Exit", "HI_MPI_VB_Exit", "HI_MPI_VB_SetConfig",
                                        "HI_MPI_VB_Init", "HI_MPI_SYS_Init", "HI_MPI_VB_Exit"}));
    EXPECT_EQ(CallsNamed("HI_MPI_VB_Exit").back().ret, 0);
}

TEST_F(SysInit, ExitOrderAndErrorsAfterExit)
{
    ASSERT_EQ(BringUpSystem(), 0);
    // The log is cleared so that only SAMPLE_COMM_SYS_Exit's calls are compared: SYS exits first,
    // then the module common pool, then VB.
    mpi_emu_reset();
    SAMPLE_COMM_SYS_Exit();
    EXPECT_EQ(CallNames({"HI_MPI_"}),
              (std::vector<std::string>{"HI_MPI_SYS_Exit", "HI_MPI_VB_ExitModCommPool", "HI_MPI_VB_Exit"}));
    EXPECT_EQ(CallsNamed("HI_MPI_VB_ExitModCommPool")[0].args, std::vector<long long>{4});
    VI_DEV_ATTR_S attr{};
    // After exit, both the video input and the encoder calls fail.
    EXPECT_NE(HI_MPI_VI_SetDevAttr(0, &attr), 0);
    VENC_CHN_STATUS_S st;
    EXPECT_NE(HI_MPI_VENC_QueryStatus(0, &st), 0);
}

// ---- video input ----

using ViStart = CaptureTest;

TEST_F(ViStart, Bt656At960x240BuildsInputSizedRectanglesAndOnePipe)
{
    ASSERT_EQ(BringUpSystem(), 0);
    gVideoDynamicsInfo.stSize = {960, 240};
    SAMPLE_VI_CONFIG_S cfg;
    SAMPLE_COMM_VI_GetBt656Config(&cfg);
    mpi_emu_reset();
    ASSERT_EQ(BringUpSystem(), 0);
    // The log length taken here lets the comparison keep only the calls StartVi makes.
    const size_t before = ReadCallLog().size();
    ASSERT_EQ(SAMPLE_COMM_VI_StartVi(&cfg), 0);
    std::vector<LoggedCall> calls = ReadCallLog();
    calls.erase(calls.begin(), calls.begin() + before);
    std::vector<std::string> names;
    for (const LoggedCall& c : calls) {
        // rfind with position 0 tests for the prefix, so device opens are dropped and the MIPI
        // ioctls and MPI calls remain in order.
        if (c.call.rfind("open:", 0) != 0) {
            names.push_back(c.call);
        }
    }
    EXPECT_EQ(
        names,
        (std::vector<std::string>{
            "ioctl:HI_MIPI_SET_HS_MODE", "ioctl:HI_MIPI_ENABLE_MIPI_CLOCK", "ioctl:HI_MIPI_RESET_MIPI",
            "ioctl:HI_MIPI_ENABLE_SENSOR_CLOCK", "ioctl:HI_MIPI_SET_DEV_ATTR", "ioctl:HI_MIPI_UNRESET_MIPI",
            "ioctl:HI_MIPI_UNRESET_SENSOR", "HI_MPI_SYS_GetVIVPSSMode", "HI_MPI_SYS_SetVIVPSSMode",
            "HI_MPI_VI_SetDevAttr", "HI_MPI_VI_EnableDev", "HI_MPI_VI_SetDevBindPipe", "HI_MPI_VI_CreatePipe",
            "HI_MPI_VI_StartPipe", "HI_MPI_VI_SetChnAttr"}));
    // devno, BT656, rectangle 0,0 960x240
    EXPECT_EQ(CallsNamed("ioctl:HI_MIPI_SET_DEV_ATTR")[0].args,
              (std::vector<long long>{0, 6, 0, 0, 960, 240}));
    EXPECT_EQ(CallsNamed("HI_MPI_SYS_SetVIVPSSMode")[0].args, std::vector<long long>{3});
    EXPECT_EQ(CallsNamed("HI_MPI_VI_SetDevAttr")[0].args, (std::vector<long long>{0, 0, 960, 240}));
    EXPECT_EQ(CallsNamed("HI_MPI_VI_SetDevBindPipe")[0].args, (std::vector<long long>{0, 1, 0}));
    EXPECT_EQ(CallsNamed("HI_MPI_VI_CreatePipe")[0].args, (std::vector<long long>{0, 960, 240, 0}));
    EXPECT_EQ(CallsNamed("HI_MPI_VI_SetChnAttr")[0].args, (std::vector<long long>{0, 0, 1920, 1080}));
    // Every call StartVi made, ioctls included, returned 0.
    for (const LoggedCall& c : calls) {
        EXPECT_EQ(c.ret, 0) << c.call;
    }

    const size_t started = ReadCallLog().size();
    // Stop runs in reverse: the pipe is stopped and destroyed, the device disabled, then MIPI is
    // reset and its clock turned off.
    ASSERT_EQ(SAMPLE_COMM_VI_StopVi(&cfg), 0);
    std::vector<std::string> stop;
    const auto all = ReadCallLog();
    for (size_t i = started; i < all.size(); ++i) {
        if (all[i].call.rfind("open:", 0) != 0) {
            stop.push_back(all[i].call);
        }
    }
    EXPECT_EQ(stop,
              (std::vector<std::string>{"HI_MPI_VI_StopPipe", "HI_MPI_VI_DestroyPipe", "HI_MPI_VI_DisableDev",
                                        "ioctl:HI_MIPI_RESET_MIPI", "ioctl:HI_MIPI_DISABLE_MIPI_CLOCK"}));
}

// Each case fails one step. The tail of the VI log must show that step followed by the undo of
// what came before it, and a second StartVi must then succeed. Failing the open of /dev/hi_mipi
// stops the start before any VI call.
TEST_F(ViStart, FailureUndoesWhatWasStarted)
{
    const struct {
        const char* fail;
        std::vector<std::string> tail;
    } cases[] = {
        {"HI_MPI_VI_StartPipe", {"HI_MPI_VI_StartPipe", "HI_MPI_VI_DestroyPipe", "HI_MPI_VI_DisableDev"}},
        {"HI_MPI_VI_SetChnAttr",
         {"HI_MPI_VI_SetChnAttr", "HI_MPI_VI_StopPipe", "HI_MPI_VI_DestroyPipe", "HI_MPI_VI_DisableDev"}},
        {"open:/dev/hi_mipi", {}},
    };
    for (const auto& c : cases) {
        mpi_emu_reset();
        ASSERT_EQ(BringUpSystem(), 0);
        gVideoDynamicsInfo.stSize = {1920, 1080};
        SAMPLE_VI_CONFIG_S cfg;
        SAMPLE_COMM_VI_GetBt656Config(&cfg);
        // The count of 1 fails only the first matching call, so the retry runs unhindered.
        mpi_emu_fail_call(c.fail, 1, -1);
        EXPECT_EQ(SAMPLE_COMM_VI_StartVi(&cfg), -1) << c.fail;
        std::vector<std::string> vi = CallNames({"HI_MPI_VI_"});
        if (c.tail.empty()) {
            EXPECT_TRUE(vi.empty()) << c.fail;
            continue;
        }
        ASSERT_GE(vi.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(vi.end() - c.tail.size(), vi.end()), c.tail) << c.fail;
        // Everything undone: a new start succeeds.
        EXPECT_EQ(SAMPLE_COMM_VI_StartVi(&cfg), 0) << c.fail;
        // Every DestroyPipe in the log, from both the undo and the retry, returned 0.
        for (const LoggedCall& l : CallsNamed("HI_MPI_VI_DestroyPipe")) {
            EXPECT_EQ(l.ret, 0) << c.fail;
        }
    }
}

// ---- processing layouts ----

using VpssLayout = CaptureTest;

TEST_F(VpssLayout, TableOverInputFormats)
{
    // The two 960-wide rows at 50 scale channel 1 to 480x288 at 25 and feed extended channels 4
    // (1280x720) and 5 (640x360) from it with two crops. The 1280x720 and 1920x1080 rows use
    // channels 1 (640x360) and 2 (1280x720) uncropped. The 800x600 row matches no layout.
    const struct {
        HI_U32 w, h;
        HI_S32 rate;
        std::vector<long long> enabled;               // in enable order
        std::vector<std::vector<long long>> chn_attr; // grp, chn, w, h, src, dst, compress
        std::vector<std::vector<long long>> ext;      // grp, chn, bind, w, h
        size_t crops;
        VPSS_CHN vpss[2];
    } cases[] = {
        {960,
         288,
         50,
         {1, 4, 5},
         {{0, 1, 480, 288, 50, 25, 0}},
         {{0, 4, 1, 1280, 720}, {0, 5, 1, 640, 360}},
         2,
         {4, 5}},
        {960,
         240,
         50,
         {1, 4, 5},
         {{0, 1, 480, 288, 50, 25, 0}},
         {{0, 4, 1, 1280, 720}, {0, 5, 1, 640, 360}},
         2,
         {4, 5}},
        {1280, 720, 25, {1, 2}, {{0, 1, 640, 360, 25, 25, 0}, {0, 2, 1280, 720, 25, 25, 0}}, {}, 0, {2, 1}},
        {1920, 1080, 25, {1, 2}, {{0, 1, 640, 360, 25, 25, 0}, {0, 2, 1280, 720, 25, 25, 0}}, {}, 0, {2, 1}},
        {800, 600, 25, {}, {}, {}, 0, {9, 8}}, // no layout: nothing enabled, VpssChn left stale
    };
    for (const auto& c : cases) {
        mpi_emu_reset();
        ASSERT_EQ(BringUpSystem(), 0);
        gVideoDynamicsInfo.stSize = {c.w, c.h};
        gVideoDynamicsInfo.stFrameRate = {c.rate, 25};
        // The values 9, 8 and PIC_CIF are planted so the checks can tell whether the layout
        // overwrote them.
        gVideoDynamicsInfo.stEncoderInfo.VpssChn[0] = 9;
        gVideoDynamicsInfo.stEncoderInfo.VpssChn[1] = 8;
        gVideoDynamicsInfo.stEncoderInfo.EncodeSize[0] = PIC_CIF;
        EXPECT_EQ(SAMPLE_COMM_VIDEO_SetVpssLayout(), 0) << c.w;
        std::vector<long long> enabled;
        for (const LoggedCall& l : CallsNamed("HI_MPI_VPSS_EnableChn")) {
            // args[1] is the channel number of each enable, taken in call order.
            enabled.push_back(l.args[1]);
        }
        EXPECT_EQ(enabled, c.enabled) << c.w;
        std::vector<std::vector<long long>> attrs, exts;
        for (const LoggedCall& l : CallsNamed("HI_MPI_VPSS_SetChnAttr")) {
            attrs.push_back(l.args);
        }
        for (const LoggedCall& l : CallsNamed("HI_MPI_VPSS_SetExtChnAttr")) {
            exts.push_back(l.args);
        }
        EXPECT_EQ(attrs, c.chn_attr) << c.w;
        EXPECT_EQ(exts, c.ext) << c.w;
        const auto crops = CallsNamed("HI_MPI_VPSS_SetChnCrop");
        ASSERT_EQ(crops.size(), c.crops) << c.w;
        for (size_t i = 0; i < crops.size(); ++i) {
            // channel 1 then 4: enabled, absolute, (8, 0) 928x272 even on a 240-row input
            EXPECT_EQ(crops[i].args, (std::vector<long long>{0, i == 0 ? 1 : 4, 1, 1, 8, 0, 928, 272}))
                << c.w;
            EXPECT_EQ(crops[i].ret, 0);
        }
        // The group is created at the input size in every row, even the one with no layout.
        EXPECT_EQ(CallsNamed("HI_MPI_VPSS_CreateGrp")[0].args, (std::vector<long long>{0, c.w, c.h}));
        EXPECT_EQ(gVideoDynamicsInfo.stEncoderInfo.VpssChn[0], c.vpss[0]) << c.w;
        EXPECT_EQ(gVideoDynamicsInfo.stEncoderInfo.VpssChn[1], c.vpss[1]) << c.w;
        // EncodeSize becomes 720P and 360P only when a layout applied; otherwise the planted CIF
        // stays.
        EXPECT_EQ(gVideoDynamicsInfo.stEncoderInfo.EncodeSize[0], c.enabled.empty() ? PIC_CIF : PIC_720P);
        if (!c.enabled.empty()) {
            EXPECT_EQ(gVideoDynamicsInfo.stEncoderInfo.EncodeSize[1], PIC_360P);
        }
    }
}
