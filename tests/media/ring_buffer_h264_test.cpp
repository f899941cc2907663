// Real H.264 through the ring: ffmpeg makes a clip, its access units are
// appended as frames, a reader that joins mid-stream writes what it copies out
// to an Annex-B file, and ffprobe must decode it, starting at an IDR picture.
#include "media/ring/ring_buffer.h"

#include "h264_units.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace ring_buffer_h264_test
{

namespace
{

using ringtest::AccessUnit;
using ringtest::read_file;
using ringtest::split_access_units;

constexpr int kMain = E_CHANNEL_VIDEO_MAIN;
// The single reader slot that joins mid-stream.
constexpr int kReader = E_USER_P2P_USER;

class RingBufferH264Peer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ravu_ipc_ring_buffer_uninit();
        // mkdtemp replaces the XXXXXX with a unique name and creates the directory; TearDown
        // removes the four files and then the directory.
        char tmpl[] = "/tmp/ring_h264_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        ravu_ipc_ring_buffer_uninit();
        std::remove((dir_ + "/clip.h264").c_str());
        std::remove((dir_ + "/out.h264").c_str());
        std::remove((dir_ + "/probe.txt").c_str());
        std::remove((dir_ + "/probe.err").c_str());
        std::remove(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(RingBufferH264Peer, ReaderJoiningMidStreamWritesADecodableStreamFromAnIdr)
{
    const std::string clip = dir_ + "/clip.h264";
    // Four seconds at 25 fps gives 100 access units; no B-frames, a fixed GOP of 25 and access
    // unit delimiters make the units easy to split, with IDRs at 0, 25, 50 and 75.
    const std::string make =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=1280x720:rate=25 -t 4 -c:v libx264 "
        "-bf 0 -x264-params keyint=25:min-keyint=25:scenecut=0:aud=1 -f h264 -y " +
        clip;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::vector<AccessUnit> units = split_access_units(read_file(clip));
    ASSERT_EQ(units.size(), 100u);
    // Unit 37 lies between the IDRs at 25 and 50, so a reader joining there must go back to 25.
    ASSERT_TRUE(units[0].idr && units[25].idr && !units[37].idr);

    ASSERT_EQ(ravu_ipc_ring_buffer_init(kMain, 1024, 25, 10, nullptr), 0);
    auto append = [&units](size_t i) {
        const AccessUnit& au = units[i];
        ASSERT_EQ(ravu_ipc_ring_buffer_append_data(kMain, au.bytes.data(),
                                                   static_cast<UINT_T>(au.bytes.size()),
                                                   au.idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, i * 40000),
                  0);
    };
    const size_t joinAt = 37; // the reader joins in the middle of the second GOP
    for (size_t i = 0; i < joinAt; ++i) {
        append(i);
    }
    std::ofstream out(dir_ + "/out.h264", std::ios::binary);
    // The copy buffer is sized from the ring's maximum frame size, which channel 0 reports once
    // set up.
    std::vector<uint8_t> buf(static_cast<size_t>(ravu_ipc_ring_buffer_get_max_frame_size()));
    size_t written = 0;
    bool firstIdr = false;
    // Reads until the reader has caught up, copying each frame whole and writing its bytes as they
    // were appended.
    auto drain = [&] {
        while (const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(kMain, kReader, 0)) {
            ASSERT_EQ(ravu_ipc_ring_buffer_copy_frame(n, buf.data(), static_cast<UINT_T>(buf.size())), 0);
            if (written == 0) {
                firstIdr = n->type == E_VIDEO_I_FRAME;
            }
            out.write(reinterpret_cast<const char*>(buf.data()), n->size);
            ++written;
        }
    };
    // The first drain runs with units 0–36 in the ring; the reader starts at the IDR at 25, 12
    // frames behind the head.
    drain();
    for (size_t i = joinAt; i < units.size(); ++i) {
        append(i);
        drain();
    }
    out.close();
    EXPECT_TRUE(firstIdr);
    // Units 25–99 are written, 75 in all, with none dropped or repeated.
    EXPECT_EQ(written, units.size() - 25); // from the IDR at 25 on

    // ffprobe prints one line per decoded frame, with key_frame and pict_type.
    const std::string probe = "ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 " + dir_ +
                              "/out.h264 >" + dir_ + "/probe.txt 2>" + dir_ + "/probe.err";
    ASSERT_EQ(std::system(probe.c_str()), 0) << probe;
    // Any decoder complaint would land in probe.err.
    EXPECT_EQ(read_file(dir_ + "/probe.err"), "");
    std::istringstream frames(read_file(dir_ + "/probe.txt"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(frames, l);) {
        if (!l.empty()) {
            lines.push_back(l);
        }
    }
    ASSERT_EQ(lines.size(), written);
    // The first decoded frame must be a key frame of type I.
    EXPECT_EQ(lines[0].rfind("1,I", 0), 0u) << lines[0];
}

} // namespace

} // namespace ring_buffer_h264_test
