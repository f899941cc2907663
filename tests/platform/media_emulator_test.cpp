// The media-platform emulator refuses calls made out of order, and fails a chosen
// call on request.
#include <gtest/gtest.h>

#include "media_emu_test_support.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_sys.h"
#include "platform/media/mpi_venc.h"
#include "platform/media/mpi_vi.h"
#include "platform/media/mpi_vpss.h"

namespace
{

using MediaEmulator = media_emu_test::MediaEmuTest;
using media_emu_test::ReadDeviceFile;

} // namespace

TEST_F(MediaEmulator, OutOfOrderCallsGetErrors)
{
    VB_CONFIG_S cfg{};
    EXPECT_NE(HI_MPI_VB_Init(), 0);  // no configuration yet
    EXPECT_NE(HI_MPI_SYS_Init(), 0); // pools first
    VPSS_GRP_ATTR_S grp{};
    EXPECT_NE(HI_MPI_VPSS_CreateGrp(0, &grp), 0); // system down
    Up();
    EXPECT_NE(HI_MPI_VB_SetConfig(&cfg), 0); // pools in use
    EXPECT_NE(HI_MPI_VB_Exit(), 0);          // system still up

    EXPECT_NE(HI_MPI_VI_EnableDev(0), 0); // no attribute
    EXPECT_NE(HI_MPI_VI_StartPipe(0), 0); // no pipe
    VI_PIPE_ATTR_S pipe{};
    ASSERT_EQ(HI_MPI_VI_CreatePipe(0, &pipe), 0);
    EXPECT_NE(HI_MPI_VI_CreatePipe(0, &pipe), 0);
    ASSERT_EQ(HI_MPI_VI_StartPipe(0), 0);
    EXPECT_NE(HI_MPI_VI_DestroyPipe(0), 0); // still running

    ASSERT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), 0);
    EXPECT_NE(HI_MPI_VPSS_EnableChn(0, 1), 0); // no attribute
    ASSERT_EQ(HI_MPI_VPSS_StartGrp(0), 0);
    EXPECT_NE(HI_MPI_VPSS_DestroyGrp(0), 0); // started

    MPP_CHN_S src = {HI_ID_VPSS, 0, 1}, dst = {HI_ID_VENC, 0, 0};
    EXPECT_NE(HI_MPI_SYS_GetBindbyDest(&dst, &src), 0);
    EXPECT_NE(HI_MPI_SYS_UnBind(&src, &dst), 0);
    ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
    EXPECT_NE(HI_MPI_SYS_Bind(&src, &dst), 0);

    VENC_CHN_ATTR_S jpeg{};
    jpeg.stVencAttr = {PT_JPEG, 64, 64, 4096, 0, HI_TRUE, 64, 64, {}};
    ASSERT_EQ(HI_MPI_VENC_CreateChn(2, &jpeg), 0);
    EXPECT_NE(HI_MPI_VENC_RequestIDR(2, HI_TRUE), 0);
    const VENC_RECV_PIC_PARAM_S one = {1};
    ASSERT_EQ(HI_MPI_VENC_StartRecvFrame(2, &one), 0);
    EXPECT_NE(HI_MPI_VENC_DestroyChn(2), 0); // still receiving
    VENC_PACK_S pack;
    VENC_STREAM_S stream = {&pack, 1, 0};
    EXPECT_NE(HI_MPI_VENC_GetStream(2, &stream, 0), 0); // nothing encoded
    EXPECT_NE(HI_MPI_VENC_ReleaseStream(2, &stream), 0);
    VENC_PARAM_MOD_S mod{};
    mod.enVencModType = MODTYPE_H264E;
    EXPECT_NE(HI_MPI_VENC_SetModParam(&mod), 0); // a channel exists

    HI_MPI_SYS_Exit();
    VENC_CHN_STATUS_S st;
    EXPECT_NE(HI_MPI_VENC_QueryStatus(2, &st), 0);
    EXPECT_NE(HI_MPI_VENC_GetStream(2, &stream, -1), 0); // no wait on a dead system
}

TEST_F(MediaEmulator, InjectedFailureHitsTheNthCallOnly)
{
    Up();
    mpi_emu_fail_call("HI_MPI_VPSS_CreateGrp", 2, 0x1234);
    VPSS_GRP_ATTR_S grp{};
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), 0);
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(1, &grp), 0x1234);
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(1, &grp), 0);
    HI_U32 id = 0;
    mpi_emu_set_chip_id(0x3518E300);
    EXPECT_EQ(HI_MPI_SYS_GetChipId(&id), 0);
    EXPECT_EQ(id, 0x3518E300u);
}

// A long run's call log stays bounded: at its size limit it becomes the old
// log (the one before dropped) and a new one starts, every line whole.
TEST_F(MediaEmulator, CallLogIsRotatedAtItsSize)
{
    constexpr long kLimit = 4096;
    Up();
    mpi_emu_set_call_log_limit(kLimit);
    HI_U32 id = 0;
    for (int i = 0; i < 500; ++i) { // some 50 bytes a line: six limits' worth
        ASSERT_EQ(HI_MPI_SYS_GetChipId(&id), 0);
    }
    const std::string now = ReadDeviceFile(MPI_EMU_CALL_LOG);
    const std::string old = ReadDeviceFile(MPI_EMU_CALL_LOG_OLD);
    EXPECT_LT(static_cast<long>(now.size()), kLimit + 100);
    EXPECT_GE(static_cast<long>(old.size()), kLimit);
    EXPECT_LT(static_cast<long>(old.size()), kLimit + 100);
    for (const std::string* log : {&old, &now}) {
        ASSERT_FALSE(log->empty());
        EXPECT_EQ(log->front(), '{');
        EXPECT_EQ(log->back(), '\n');
    }
    // The new log goes on from the old one's last call.
    auto seq_at = [](const std::string& log, size_t line_start) {
        return std::stoul(log.substr(line_start + std::string("{\"seq\":").size()));
    };
    const size_t old_last = old.rfind("{\"seq\":");
    EXPECT_EQ(seq_at(now, 0), seq_at(old, old_last) + 1);
}
