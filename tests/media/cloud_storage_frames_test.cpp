// The cloud-storage frame path over the real ring buffer: slices built from
// the 720p clip and a tone, read back by slice_tool (python3-cryptography)
// and ffprobe; the boundary rule on a fake clock; an overwritten frame.
#include "cloud_recorder_env.h"
#include "common/media_fixtures.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "h264_units.h"
#include "media/cloud_storage/cloud_storage_frames.h"
#include "media/cloud_storage/cloud_storage_text.h"
#include "media/ring/ring_buffer.h"
#include "ring_test_util.h"

#include <gtest/gtest.h>

#include <cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace cloud_storage_frames_test
{

namespace
{

using ringtest::FakeTime;

constexpr BYTE_T kKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
constexpr uint64_t kStartMs = 1700000000000ULL; // 2023-11-14 22:13:20 UTC

// Collects what the frame path sends out.
struct Sink {
    std::vector<std::pair<std::string, std::vector<BYTE_T>>> objects;
    std::vector<std::string> notes;
    int failNext = 0; // PUTs to refuse
    int hour = 12;    // local time reported for every I-frame
    int minute = 30;

    static OPERATE_RET upload(VOID_T* ctx, const CHAR_T* name, const BYTE_T* data, UINT_T len)
    {
        auto* s = static_cast<Sink*>(ctx);
        if (s->failNext > 0) {
            --s->failNext;
            s->notes.push_back(std::string("fail ") + name);
            return -1;
        }
        s->objects.emplace_back(name, std::vector<BYTE_T>(data, data + len));
        return 0;
    }
    static VOID_T stop(VOID_T* ctx, INT_T g, INT_T e)
    {
        static_cast<Sink*>(ctx)->notes.push_back("stop " + std::to_string(g) + " " + std::to_string(e));
    }
    static OPERATE_RET start(VOID_T* ctx, INT_T g)
    {
        static_cast<Sink*>(ctx)->notes.push_back("start " + std::to_string(g));
        return 0;
    }
    static VOID_T local(VOID_T* ctx, INT64_T t, INT_T* h, INT_T* m, INT_T* sec)
    {
        auto* s = static_cast<Sink*>(ctx);
        *h = s->hour;
        *m = s->minute;
        *sec = static_cast<INT_T>(t % 60);
    }
};

const CLOUD_FRAMES_OPS_S kOps = {Sink::upload, Sink::stop, Sink::start, Sink::local};

class CloudFramesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ravu_ipc_ring_buffer_uninit();
        FakeTime::install();
        FakeTime::now = kStartMs;
        ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr), 0);
        ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 0, nullptr), 0);
        ravu_ipc_ring_buffer_set_max_frame_size(E_CHANNEL_VIDEO_MAIN, 300000);
        buf_.assign(4 * 1024 * 1024, 0);
        enc_.assign(300000 + 16, 0);
        open(buf_.size());
    }
    void TearDown() override { ravu_ipc_ring_buffer_uninit(); }

    void open(size_t bufSize)
    {
        rec_ = CLOUD_FRAMES_S{};
        rec_.slice.buffer = buf_.data();
        rec_.slice.size = static_cast<UINT_T>(bufSize);
        rec_.slice.encOut = enc_.data();
        rec_.slice.encOutSize = static_cast<UINT_T>(enc_.size());
        std::memcpy(rec_.slice.key, kKey, 16);
        std::memcpy(rec_.slice.iv, CLOUD_SLICE_DEFAULT_IV, 16);
        rec_.sliceDuration = 3;
        rec_.ops = &kOps;
        rec_.ctx = &sink_;
        cloud_frames_open_group(&rec_, static_cast<INT64_T>(kStartMs / 1000));
    }

    // Reads the next node of a channel for slot 1 and appends it, reading the
    // same node again after a slice or group change, as the recorder does.
    void drain(int channel)
    {
        BOOL_T retry = FALSE;
        for (;;) {
            const Ring_Buffer_Node_S* n = channel == E_CHANNEL_AUDIO
                                              ? ravu_ipc_ring_buffer_get_audio_frame(channel, 1, retry)
                                              : ravu_ipc_ring_buffer_get_video_frame(channel, 1, retry);
            if (n == nullptr) {
                return;
            }
            const OPERATE_RET r = cloud_frames_append(&rec_, n);
            retry = (r == OPRT_CLOUD_SLICE_CHANGED || r == OPRT_CLOUD_SLICE_FULL) ? TRUE : FALSE;
            results_.push_back(r);
        }
    }

    void append(int channel, const BYTE_T* p, size_t n, MEDIA_FRAME_TYPE_E type, uint64_t pts)
    {
        ASSERT_EQ(ravu_ipc_ring_buffer_append_data(channel, p, static_cast<UINT_T>(n), type, pts), 0);
    }

    std::vector<BYTE_T> buf_;
    std::vector<BYTE_T> enc_;
    CLOUD_FRAMES_S rec_{};
    Sink sink_;
    std::vector<OPERATE_RET> results_;
};

TEST_F(CloudFramesTest, SlicesDecryptAndDecodeFrameForFrame)
{
    const std::string d =
        ravu_test::make_media_fixtures("media_fixtures", {"rec_1280x720_30s.h264", "rec_tone_30s.pcm"});
    const auto units = ringtest::split_access_units(ringtest::read_file(d + "/rec_1280x720_30s.h264"));
    const std::string pcm = ringtest::read_file(d + "/rec_tone_30s.pcm");
    ASSERT_GT(units.size(), 250u);
    ASSERT_TRUE(units[0].idr);

    // Audio before the first I-frame is kept. (A P-frame cannot come first
    // here: the ring starts a video reader at an I-frame; the empty-slice
    // drop is covered by the full-buffer test.)
    std::string expectVideo;
    std::string expectAudio;
    const BYTE_T* a0 = reinterpret_cast<const BYTE_T*>(pcm.data());
    append(E_CHANNEL_AUDIO, a0, 320, E_AUDIO_FRAME, 1);
    expectAudio.append(pcm.data(), 320);
    drain(E_CHANNEL_AUDIO);

    size_t videoFed = 0;
    const size_t frames = 250; // 10 s at 25 fps
    for (size_t k = 0; k < frames; ++k) {
        FakeTime::now += 40;
        const auto& au = units[k];
        append(E_CHANNEL_VIDEO_MAIN, au.bytes.data(), au.bytes.size(),
               au.idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, k * 40000);
        expectVideo.append(au.bytes.begin(), au.bytes.end());
        ++videoFed;
        const size_t off = ((k + 1) * 320) % (pcm.size() - 320);
        append(E_CHANNEL_AUDIO, reinterpret_cast<const BYTE_T*>(pcm.data() + off), 320, E_AUDIO_FRAME,
               k * 40000);
        expectAudio.append(pcm.data() + off, 320);
        drain(E_CHANNEL_VIDEO_MAIN);
        drain(E_CHANNEL_AUDIO);
    }
    UINT_T end = 0;
    ASSERT_EQ(cloud_frames_flush(&rec_, &end), 0);

    // One object per 3 s of I-frames, named from the group start.
    const long g = static_cast<long>(kStartMs / 1000);
    ASSERT_GE(sink_.objects.size(), 4u);
    EXPECT_EQ(sink_.objects[0].first, std::to_string(g) + "_0000.media");
    EXPECT_EQ(sink_.objects[1].first, std::to_string(g) + "_0003.media");
    EXPECT_EQ(sink_.objects[2].first, std::to_string(g) + "_0006.media");

    std::vector<std::pair<std::string, std::string>> slices;
    for (const auto& [name, body] : sink_.objects) {
        slices.emplace_back(name, std::string(body.begin(), body.end()));
    }
    const cstest::Judged j = cstest::judge_slices(slices, kKey);
    ASSERT_TRUE(j.error.empty()) << j.error;
    EXPECT_EQ(std::vector<int>(slices.size(), E_VIDEO_I_FRAME), j.firstVideo);
    // Every fed frame once, in order, byte for byte: nothing stored twice or
    // lost at a boundary.
    EXPECT_EQ(j.videoRecords, videoFed);
    EXPECT_TRUE(j.video == expectVideo);
    EXPECT_TRUE(j.audio == expectAudio);
    EXPECT_TRUE(j.decodes);
    EXPECT_EQ(j.probedFrames, videoFed);
}

// A node whose bytes the writer reused before the append finished leaves no
// record: the slice must never hold another frame's bytes.
TEST_F(CloudFramesTest, OverwrittenFrameLeavesNoRecord)
{
    std::vector<BYTE_T> frame(20000, 0x11);
    append(E_CHANNEL_VIDEO_MAIN, frame.data(), frame.size(), E_VIDEO_I_FRAME, 0);
    drain(E_CHANNEL_VIDEO_MAIN);
    ASSERT_GT(rec_.slice.position, 0u);
    const UINT_T before = rec_.slice.position;

    for (int type : {E_VIDEO_PB_FRAME, E_VIDEO_I_FRAME}) {
        append(E_CHANNEL_VIDEO_MAIN, frame.data(), frame.size(), static_cast<MEDIA_FRAME_TYPE_E>(type), 1);
        const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO_MAIN, 1, FALSE);
        ASSERT_NE(n, nullptr);
        const Ring_Buffer_Node_S stale = *n;
        // Lap the ring so the node's bytes belong to later frames.
        std::vector<BYTE_T> other(20000, 0x22);
        for (int i = 0; i < 400; ++i) {
            append(E_CHANNEL_VIDEO_MAIN, other.data(), other.size(), E_VIDEO_PB_FRAME, 2);
        }
        ASSERT_EQ(ravu_ipc_ring_buffer_frame_intact(&stale), OPRT_RING_FRAME_LATE);
        EXPECT_EQ(cloud_frames_append(&rec_, &stale), OPRT_RING_FRAME_LATE) << "type " << type;
        EXPECT_EQ(rec_.slice.position, before) << "type " << type;
        ravu_ipc_ring_buffer_clean_user_state(E_CHANNEL_VIDEO_MAIN, 1);
    }
}

// A full slice buffer closes the slice; the frame is the next slice's first.
TEST_F(CloudFramesTest, FullBufferClosesSliceAndFrameOpensNext)
{
    open(2 * (20000 + 40) + 100);
    std::vector<BYTE_T> frame(20000, 0x33);
    for (int i = 0; i < 4; ++i) {
        FakeTime::now += 40;
        append(E_CHANNEL_VIDEO_MAIN, frame.data(), frame.size(), i == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME,
               i);
        drain(E_CHANNEL_VIDEO_MAIN);
    }
    // I P | (full) P is dropped in the new slice: it has no I-frame.
    ASSERT_EQ(sink_.objects.size(), 1u);
    EXPECT_EQ(results_, (std::vector<OPERATE_RET>{0, 0, OPRT_CLOUD_SLICE_FULL, 0, 0}));
    EXPECT_EQ(sink_.objects[0].second.size(), 2u * (24 + 20000) + 16);
    // A later I-frame opens the next slice.
    FakeTime::now += 40;
    append(E_CHANNEL_VIDEO_MAIN, frame.data(), frame.size(), E_VIDEO_I_FRAME, 9);
    drain(E_CHANNEL_VIDEO_MAIN);
    EXPECT_EQ(rec_.slice.position, 24u + 20016u);
}

// A failed slice PUT loses that slice only; the next one is stored.
TEST_F(CloudFramesTest, FailedPutLosesOnlyThatSlice)
{
    std::vector<BYTE_T> frame(1000, 0x44);
    sink_.failNext = 1;
    for (int s = 0; s < 10; ++s) {
        FakeTime::now += 1000;
        append(E_CHANNEL_VIDEO_MAIN, frame.data(), frame.size(), E_VIDEO_I_FRAME, s);
        drain(E_CHANNEL_VIDEO_MAIN);
    }
    EXPECT_NE(std::find(results_.begin(), results_.end(), OPRT_CLOUD_SLICE_UPLOAD), results_.end());
    ASSERT_EQ(sink_.notes.size(), 1u);
    EXPECT_GE(sink_.objects.size(), 2u);
}

// A slice closed by a full buffer in its first second, twice, and a group
// opened in the second of the one before: every object keeps a name of its
// own in the cloud's format, each slice's offset past the one before.
TEST_F(CloudFramesTest, SlicesClosedWithinASecondKeepNamesOfTheirOwn)
{
    open(2 * (20000 + 40) + 100);
    const INT64_T g = static_cast<INT64_T>(kStartMs / 1000);
    std::vector<BYTE_T> frame(20000, 0x33);
    for (int i = 0; i < 9; ++i) {
        FakeTime::now += 10; // all inside the group's first second
        append(E_CHANNEL_VIDEO_MAIN, frame.data(), frame.size(),
               i % 3 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, static_cast<uint64_t>(i));
        drain(E_CHANNEL_VIDEO_MAIN);
    }
    EXPECT_EQ(std::count(results_.begin(), results_.end(), OPRT_CLOUD_SLICE_FULL), 3);
    UINT_T end = 0;
    ASSERT_EQ(cloud_frames_flush(&rec_, &end), OPRT_OK);
    std::vector<std::string> names;
    for (const auto& o : sink_.objects) {
        names.push_back(o.first);
    }
    const std::string p = std::to_string(g);
    EXPECT_EQ(names, (std::vector<std::string>{p + "_0000.media", p + "_0001.media", p + "_0002.media"}));

    // A new group in the same second as this one: its own start and first name.
    cloud_frames_change_group(&rec_, g);
    EXPECT_EQ(sink_.notes.back(), "start " + std::to_string(g + 1));
    EXPECT_EQ(std::string(rec_.mediaFile), std::to_string(g + 1) + "_0000.media");
}

// A group opened in the second of the one before starts a second on, yet
// holds that second's frames: its stop, by a group change or by a flush,
// never ends before its start.
TEST_F(CloudFramesTest, StopOfAGroupSteppedASecondOnNeverEndsBeforeItsStart)
{
    const INT64_T g = static_cast<INT64_T>(kStartMs / 1000);
    std::vector<BYTE_T> frame(1000, 0x55);
    const auto feed_this_second = [&] {
        for (int i = 0; i < 3; ++i) {
            FakeTime::now += 10; // all still in second g
            append(E_CHANNEL_VIDEO_MAIN, frame.data(), frame.size(),
                   i == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, static_cast<uint64_t>(i));
            drain(E_CHANNEL_VIDEO_MAIN);
        }
    };
    feed_this_second();
    cloud_frames_change_group(&rec_, g);
    ASSERT_EQ(rec_.groupTime, g + 1);
    feed_this_second();
    // The stepped group's stop by a group change...
    cloud_frames_change_group(&rec_, g);
    ASSERT_GE(sink_.notes.size(), 2u);
    const std::string stop = sink_.notes[sink_.notes.size() - 2];
    EXPECT_EQ(stop, "stop " + std::to_string(g + 1) + " " + std::to_string(g + 1));
    // ...and by a flush at the end of recording.
    ASSERT_EQ(rec_.groupTime, g + 2);
    feed_this_second();
    UINT_T end = 0;
    ASSERT_EQ(cloud_frames_flush(&rec_, &end), OPRT_OK);
    EXPECT_EQ(static_cast<INT64_T>(end), g + 2);
}

TEST(CloudSliceNameTest, StartSecondStepsOnlyWhenNotPastThePrevious)
{
    const struct {
        INT64_T previous, t, want;
    } rows[] = {{1000, 1001, 1001}, {1000, 1000, 1001}, {1000, 999, 1001},
                {1000, 941, 1001},  {1000, 940, 940},   {0, 1700000000, 1700000000}};
    for (const auto& r : rows) {
        EXPECT_EQ(cloud_storage_unique_second(r.previous, r.t), r.want) << r.previous << " " << r.t;
    }
}

struct BoundaryRow {
    const char* what;
    INT64_T t;
    int hour, minute, second;
    BOOL_T daySwitchIn;
    CLOUD_BOUNDARY_E expect;
    BOOL_T daySwitchOut;
};

TEST(CloudBoundaryTest, IFrameRuleTable)
{
    const INT64_T g = 1000000;
    const INT64_T s = g + 30; // slice start, duration 10
    const BoundaryRow rows[] = {
        {"slice start + duration - 1 stays", s + 9, 12, 0, 0, FALSE, CLOUD_BOUNDARY_NONE, FALSE},
        {"slice start + duration closes", s + 10, 12, 0, 0, FALSE, CLOUD_BOUNDARY_SLICE, FALSE},
        {"group at 1799 s stays", g + 1799, 12, 0, 0, FALSE, CLOUD_BOUNDARY_SLICE, FALSE},
        {"group at 1800 s changes", g + 1800, 12, 0, 0, FALSE, CLOUD_BOUNDARY_GROUP, FALSE},
        {"midnight within the slice length", s + 1, 0, 0, 10, FALSE, CLOUD_BOUNDARY_NEW_DAY, TRUE},
        {"midnight already handled", s + 1, 0, 0, 5, TRUE, CLOUD_BOUNDARY_NONE, TRUE},
        {"midnight past the slice length", s + 1, 0, 0, 11, FALSE, CLOUD_BOUNDARY_NONE, FALSE},
        {"next minute clears the flag", s + 1, 0, 1, 0, TRUE, CLOUD_BOUNDARY_NONE, FALSE},
        {"before the group start (clock back)", g - 5, 12, 0, 0, FALSE, CLOUD_BOUNDARY_NONE, FALSE},
    };
    for (const auto& r : rows) {
        BOOL_T day = r.daySwitchIn;
        EXPECT_EQ(cloud_storage_iframe_boundary(r.t, g, s, 10, r.hour, r.minute, r.second, &day), r.expect)
            << r.what;
        EXPECT_EQ(day, r.daySwitchOut) << r.what;
    }
}

} // namespace

} // namespace cloud_storage_frames_test
