// Drawing BMPs into overlay canvases: the pixel and geometry table on bitmaps
// that Python's struct writes, the refusals, a picture made and read back by
// ffmpeg, and the key-colour pass on a padded canvas stride.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/sample_comm.h"
#include "capture/sample_comm_region.h"
#include "capture_test_support.h"
#include "common/ffmpeg_rgb.h"
#include "common/file_util.h"
#include "common/stdout_capture.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "platform/device_path.h"
#include "platform/media/mpi_emu.h"
#include "platform/media/mpi_emu_rgn.h"

using namespace capture_test;

namespace
{

// The canvas is 300x480 pixels of 2-byte ARGB1555, which makes 600 bytes a row with no padding.
const HI_U32 kW = 300;
const HI_U32 kH = 480;
const HI_U32 kStride = 600;
const HI_U16 kFill = 0x1234; // what a canvas held before a draw
// In ARGB1555 this is opaque pure red. After the key pass, canvas words equal to it become 0x7C00,
// the same colour with the alpha bit cleared.
const HI_U16 kKey = 0xFC00;

// The bitmaps of tests/capture/bmp_cases.py, written once per run.
const std::string& Cases()
{
    // As function-local statics, the folder lives until the process exits and the script runs at
    // most once.
    static ravu_test::TempDir dir("/tmp/ravu_bmp_cases_");
    static bool made = false;
    if (!made) {
        int rc = 0;
        ravu_test::run_command(std::string(RAVU_PYTHON " ") + RAVU_SOURCE_DIR +
                                   "/tests/capture/bmp_cases.py " + dir.path(),
                               &rc);
        EXPECT_EQ(rc, 0);
        // made is set even if the script fails, so it is never rerun.
        made = true;
    }
    return dir.path();
}

std::string CaseFile(const std::string& name)
{
    return ravu_test::read_file(Cases() + "/" + name);
}

// The pattern pixel (x, y) of bmp_cases.py as the canvas must hold it after the key pass.
HI_U16 PatternPixel(unsigned x, unsigned y)
{
    // Recomputes the script's gradient with its two fixed corner pixels, then packs it as bit 15
    // opaque plus the top 5 bits of red, green and blue. For (10, 20) this gives r 50, g 100, b
    // 60, and 0x8000 | 7 | 12<<5 | 6<<10 = 0x9987.
    unsigned r = (x * 5) % 256, g = (y * 5) % 256, b = ((x + y) * 2) % 256;
    if (x == 0 && y == 0) {
        r = 255, g = 0, b = 0;
    } else if (x == 1 && y == 0) {
        r = g = b = 0;
    }
    const unsigned v = 0x8000 | (b >> 3) | (g >> 3) << 5 | (r >> 3) << 10;
    // A pixel equal to the key loses its alpha bit, which is how the key pass leaves it.
    return static_cast<HI_U16>(v == kKey ? 0x7C00 : v);
}

HI_U16 Word(const std::vector<HI_U8>& c, size_t at)
{
    // Reads a little-endian 16-bit word at byte offset at.
    return static_cast<HI_U16>(c[at] | c[at + 1] << 8);
}

std::vector<HI_U8> FilledCanvas(HI_U32 stride, HI_U16 word)
{
    std::vector<HI_U8> c(static_cast<size_t>(stride) * kH);
    // Only whole words are filled, so an odd trailing byte would stay zero.
    for (size_t i = 0; i + 1 < c.size(); i += 2) {
        c[i] = static_cast<HI_U8>(word & 0xFF);
        c[i + 1] = static_cast<HI_U8>(word >> 8);
    }
    return c;
}

HI_S32 Draw(const std::string& bmp, std::vector<HI_U8>& canvas, HI_U32 stride, BITMAP_S* out = nullptr)
{
    // The canvas vector is lent as pData. Width, height and format come back in bitmap, which is
    // copied to out when out is given.
    BITMAP_S bitmap{};
    bitmap.pData = canvas.data();
    SIZE_S size = {kW, kH};
    const HI_S32 r =
        REGION_MST_UpdateCanvas(reinterpret_cast<const unsigned char*>(bmp.data()), &bitmap, HI_TRUE, kKey,
                                &size, stride, PIXEL_FORMAT_ARGB_1555, static_cast<int>(bmp.size()));
    if (out != nullptr) {
        *out = bitmap;
    }
    return r;
}

using RegionCanvas = CaptureTest;

} // namespace

TEST(RegionBmp, PatternDrawsTopLeftInChannelAndRowOrder)
{
    // The 50x50 pattern lands in the top-left corner, and every pixel outside it must still hold
    // kFill.
    std::vector<HI_U8> canvas = FilledCanvas(kStride, kFill);
    BITMAP_S bitmap{};
    ravu_test::StdoutCapture capture;
    ASSERT_EQ(Draw(CaseFile("pattern_50.bmp"), canvas, kStride, &bitmap), 0);
    // A successful draw prints nothing.
    EXPECT_EQ(capture.Take(), "");
    EXPECT_EQ(bitmap.enPixelFormat, PIXEL_FORMAT_ARGB_1555);
    EXPECT_EQ(bitmap.u32Width, kW);
    EXPECT_EQ(bitmap.u32Height, kH);
    EXPECT_EQ(Word(canvas, 0), 0x7C00);                     // pure red: the key, now transparent
    EXPECT_EQ(Word(canvas, 2), 0x8000);                     // black stays opaque
    EXPECT_EQ(Word(canvas, 20 * kStride + 2 * 10), 0x9987); // (50, 100, 60) at x 10, y 20 from the top
    int wrong = 0;
    for (unsigned y = 0; y < kH; ++y) {
        for (unsigned x = 0; x < kW; ++x) {
            const HI_U16 want = (x < 50 && y < 50) ? PatternPixel(x, y) : kFill;
            wrong += Word(canvas, static_cast<size_t>(y) * kStride + 2 * x) != want ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(RegionBmp, RefusedBitmapsLeaveTheCanvasAsItWas)
{
    // Each malformed bitmap prints its own reason and "load bmp error!". Draw still returns 0 and
    // the canvas stays byte for byte as it was.
    const struct {
        const char* file;
        const char* line;
    } cases[] = {
        {"wide_387.bmp", "Bitmap's stride(1164) is bigger than canvas's stide(600). Load bitmap error!"},
        {"top_down.bmp", "bmpInfo.bmiHeader.biHeight < 0"},
        {"compressed.bmp", "not support compressed bitmap file!"},
        {"palette_8bit.bmp", "bitmap format not supported!"},
        {"rows_cut.bmp", "bitmap rows lie beyond its 7454 bytes"},
        {"rows_past_end.bmp", "bitmap rows lie beyond its 7654 bytes"},
        {"zero_width.bmp", "bitmap width 0 not supported"},
        {"header_cut.bmp", "bitmap of 40 bytes is shorter than its header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<HI_U8> canvas = FilledCanvas(kStride, kFill);
        const std::vector<HI_U8> before = canvas;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Draw(CaseFile(c.file), canvas, kStride), 0); // the update itself goes on
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("load bmp error!"), std::string::npos) << out;
        EXPECT_TRUE(canvas == before);
    }
    // A 100x300 picture fits the stride but not the canvas height.
    std::vector<HI_U8> canvas = FilledCanvas(kStride, kFill);
    testing::internal::CaptureStdout();
    // A 24-bit row of 50 pixels is 150 bytes, padded to a multiple of 4, which gives 152. That row
    // size is compared with the canvas stride. By the same rule, 387 pixels give 1161 bytes and a
    // 1164-byte row.
    EXPECT_EQ(Draw(CaseFile("pattern_50.bmp"), canvas, 100), 0); // a 100-byte stride is narrower than 152
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Bitmap's stride(152) is bigger than canvas's stide(100)"),
              std::string::npos);

    // No canvas, or a format the loader cannot draw: -1.
    const std::string bmp = CaseFile("pattern_50.bmp");
    // A zeroed BITMAP_S has a null pData and prints the memory message, while the YVU 4:2:0 format
    // is refused. Both calls return -1, unlike the bitmap refusals above.
    BITMAP_S none{};
    SIZE_S size = {kW, kH};
    testing::internal::CaptureStdout();
    EXPECT_EQ(REGION_MST_UpdateCanvas(reinterpret_cast<const unsigned char*>(bmp.data()), &none, HI_TRUE,
                                      kKey, &size, kStride, PIXEL_FORMAT_ARGB_1555,
                                      static_cast<int>(bmp.size())),
              -1);
    EXPECT_EQ(REGION_MST_UpdateCanvas(reinterpret_cast<const unsigned char*>(bmp.data()), &none, HI_TRUE,
                                      kKey, &size, kStride, PIXEL_FORMAT_YVU_SEMIPLANAR_420,
                                      static_cast<int>(bmp.size())),
              -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("malloc osd memroy err!"), std::string::npos) << out;
    EXPECT_NE(out.find("Pixel format is not support!"), std::string::npos) << out;
}

// The canvas belongs to a real region, so the drawn picture goes through HI_MPI_RGN_UpdateCanvas
// into the emulator's dump file, which ffmpeg reads back as rgb555le.
TEST_F(RegionCanvas, FfmpegPictureReadsBackFromTheCanvasDump)
{
    VB_CONFIG_S cfg{};
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
    const std::string bmp_path = root_ + "/testsrc.bmp";
    int rc = 0;
    ravu_test::run_command("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=100x100 "
                           "-frames:v 1 -pix_fmt bgr24 " +
                               bmp_path,
                           &rc);
    ASSERT_EQ(rc, 0);
    RGN_ATTR_S attr;
    SAMPLE_COMM_REGION_GetOverlayAttr(&attr);
    ASSERT_EQ(HI_MPI_RGN_Create(0, &attr), 0);
    RGN_CANVAS_INFO_S info;
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(0, &info), 0);
    BITMAP_S bitmap{};
    // u64VirtAddr holds the canvas address as an integer, and it is cast back to a pointer for the
    // draw.
    bitmap.pData = reinterpret_cast<HI_VOID*>(static_cast<uintptr_t>(info.u64VirtAddr));
    const std::string bmp = ravu_test::read_file(bmp_path);
    ASSERT_EQ(REGION_MST_UpdateCanvas(reinterpret_cast<const unsigned char*>(bmp.data()), &bitmap, HI_TRUE,
                                      kKey, &info.stSize, info.u32Stride, PIXEL_FORMAT_ARGB_1555,
                                      static_cast<int>(bmp.size())),
              0);
    ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(0), 0);

    const auto drawn = ravu_test::ffmpeg_rgb24("-f rawvideo -pixel_format rgb555le -video_size 300x480 -i " +
                                               plat_device_path(mpi_emu_rgn_dump_file(0)));
    const auto source = ravu_test::ffmpeg_rgb24("-i " + bmp_path);
    ASSERT_EQ(drawn.size(), 300u * 480 * 3);
    ASSERT_EQ(source.size(), 100u * 100 * 3);
    // The 100x100 source is compared with the top-left of the 300-wide dump at 5 bits a channel,
    // which is all ARGB1555 keeps.
    EXPECT_EQ(ravu_test::rgb24_differences_5bit(drawn, 300, source, 100, 100, 100), 0);
    ASSERT_EQ(HI_MPI_RGN_Destroy(0), 0);
}

// A 64-byte stride alignment pads the 600-byte row to 640, so each row has 20 padding pixels, x
// 300 to 319.
TEST_F(RegionCanvas, KeyPassFollowsAPaddedStrideAndSparesThePadding)
{
    VB_CONFIG_S cfg{};
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&cfg), 0);
    mpi_emu_set_canvas_stride_align(64);
    RGN_ATTR_S attr;
    SAMPLE_COMM_REGION_GetOverlayAttr(&attr);
    ASSERT_EQ(HI_MPI_RGN_Create(3, &attr), 0);
    RGN_CANVAS_INFO_S info;
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(3, &info), 0);
    ASSERT_EQ(info.u32Stride, 640u);
    // Every word of the canvas, padding too, starts as the key colour.
    auto* mem = reinterpret_cast<HI_U8*>(static_cast<uintptr_t>(info.u64VirtAddr));
    const std::vector<HI_U8> keyed = FilledCanvas(info.u32Stride, kKey);
    // Filling with the key, padding included, shows which words the key pass visits.
    std::memcpy(mem, keyed.data(), keyed.size());
    BITMAP_S bitmap{};
    bitmap.pData = mem;
    const std::string bmp = CaseFile("pattern_50.bmp");
    ASSERT_EQ(REGION_MST_UpdateCanvas(reinterpret_cast<const unsigned char*>(bmp.data()), &bitmap, HI_TRUE,
                                      kKey, &info.stSize, info.u32Stride, PIXEL_FORMAT_ARGB_1555,
                                      static_cast<int>(bmp.size())),
              0);
    ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(3), 0);
    std::vector<HI_U8> shown;
    // The shown bytes come back at the padded stride, 640 a row.
    ASSERT_TRUE(mpi_emu_region(3, nullptr, &shown));
    ASSERT_EQ(shown.size(), 640u * kH);
    int wrong = 0;
    for (unsigned y = 0; y < kH; ++y) {
        for (unsigned x = 0; x < 320; ++x) {
            // Within the width, every key word the bitmap did not cover becomes 0x7C00. Padding
            // words keep kKey, so the pass steps by the stride and leaves the padding alone.
            const HI_U16 want = x >= kW ? kKey : (x < 50 && y < 50) ? PatternPixel(x, y) : 0x7C00;
            wrong += Word(shown, static_cast<size_t>(y) * 640 + 2 * x) != want ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0);
    ASSERT_EQ(HI_MPI_RGN_Destroy(3), 0);
}
