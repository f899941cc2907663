/*
 * Checks the ring buffer's C API against a fake clock and sleep that the RingBuffer fixture
 * installs through ringtest::FakeTime, so time moves only when a test advances it and each sleep
 * is counted. Edge cases run as one parameterised table of functions; the remaining tests cover
 * argument checks, where a reader starts, restarts and skips, the read-activity window and its
 * hook, copies that are late because the pool lapped before or during the copy, and anchoring a
 * reader back in time with audio following the anchored video frame. Each test starts from uninit,
 * so no state is carried between tests.
 */
#include "media/ring/ring_buffer.h"
#include "media/ring/ring_buffer_internal.h"

#include "common/wait_until.h"
#include "ring_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

using ringtest::FakeTime;

namespace
{

constexpr int kMain = E_CHANNEL_VIDEO_MAIN;
constexpr int kAudio = E_CHANNEL_AUDIO;
constexpr int kP2p = E_USER_P2P_USER;
// Main video's pool and largest accepted frame as set up by init_main; the tests probe both at
// their exact limits.
constexpr uint32_t kMainPool = 1310720;
constexpr uint32_t kMainMaxFrame = 196608;

// Counts calls of the callback init_main hands to the ring, which the ring calls to ask the
// encoder for an I-frame.
std::atomic<int> g_iframeRequests{0};
void count_iframe_request(INT_T)
{
    ++g_iframeRequests;
}

// The application's channels: main video 1024 kbit/s, 25 fps, 10 s; audio 125 kbit/s.
void init_main()
{
    // Passes 0 seconds, yet getters_answer_for_channel_0_only shows the channel then reports a 10
    // s buffer.
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kMain, 1024, 25, 0, count_iframe_request), 0);
}
void init_audio()
{
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kAudio, 125, 25, 10, nullptr), 0);
}

// The bytes repeat the low byte of size; the result is append_data's code (0, or -1 and -2 in the
// refusals tested below).
int append(int ch, MEDIA_FRAME_TYPE_E type, uint32_t size = 64, uint64_t pts = 0)
{
    std::vector<uint8_t> b(size, static_cast<uint8_t>(size));
    return ravu_ipc_ring_buffer_append_data(ch, b.data(), size, type, pts);
}

// A payload frame whose content identifies it (channel, seqNo, checksum).
int append_payload(int ch, MEDIA_FRAME_TYPE_E type, uint32_t seqNo, uint32_t size)
{
    const auto p = ringtest::make_payload(static_cast<uint32_t>(ch), seqNo, size, 7);
    return ravu_ipc_ring_buffer_append_data(ch, p.data(), static_cast<UINT_T>(p.size()), type, 0);
}

// Returns 0 when no frame is given; seqNo starts at 1, so 0 never names a real frame.
uint32_t video_seq(int user, BOOL_T retry = 0)
{
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(kMain, user, retry);
    return n == nullptr ? 0 : n->seqNo;
}

class RingBuffer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ravu_ipc_ring_buffer_uninit();
        // FakeTime replaces the ring's clock and sleep; its counters start from zero.
        FakeTime::install();
        g_iframeRequests = 0;
    }
    void TearDown() override
    {
        // onSleep is cleared first, so no callback appends while the ring is torn down.
        FakeTime::onSleep = nullptr;
        ravu_ipc_ring_buffer_uninit();
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, nullptr);
    }
};

// ---- Edge cases, one table with the fake clock and sleep ----

void first_frame_in_node_1()
{
    init_main();
    ASSERT_EQ(append(kMain, E_VIDEO_I_FRAME, 64, 0x123456789ABCull), 0);
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(kMain, kP2p, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->index, 1u);
    EXPECT_EQ(n->seqNo, 1u);
    // pts is passed through unchanged, while timestamp is the ring's own, taken from the fake
    // clock.
    EXPECT_EQ(n->pts, 0x123456789ABCull); // untouched
    EXPECT_EQ(n->timestamp, FakeTime::now.load());
    EXPECT_EQ(n->extraData, nullptr);
}

// Each empty read sleeps 100 ms of fake time before giving null, also on a channel that was never
// set up.
void empty_read_gives_null_after_100ms()
{
    init_main();
    init_audio();
    EXPECT_EQ(ravu_ipc_ring_buffer_get_video_frame(kMain, kP2p, 0), nullptr);
    EXPECT_EQ(FakeTime::slept.load(), 100u);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_audio_frame(kAudio, kP2p, 0), nullptr);
    EXPECT_EQ(FakeTime::slept.load(), 200u);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO_SUB, kP2p, 0), nullptr); // not set up
    EXPECT_EQ(FakeTime::slept.load(), 300u);
}

void max_frame_accepted_one_more_refused()
{
    init_main();
    init_audio();
    EXPECT_EQ(append(kMain, E_VIDEO_I_FRAME, kMainMaxFrame), 0);
    EXPECT_EQ(append(kMain, E_VIDEO_I_FRAME, kMainMaxFrame + 1), -2);
    EXPECT_EQ(append(kAudio, E_AUDIO_FRAME, 23936), 0);
    EXPECT_EQ(append(kAudio, E_AUDIO_FRAME, 23937), -2);
}

// Each frame is read back right after its append to record where it lies in the pool.
void frame_ending_at_pool_end_goes_to_start()
{
    init_main();
    std::vector<const BYTE_T*> at;
    auto add = [&at](uint32_t size) {
        ASSERT_EQ(append(kMain, E_VIDEO_I_FRAME, size), 0);
        const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(kMain, kP2p, 0);
        ASSERT_NE(n, nullptr);
        at.push_back(n->rawData);
    };
    for (int i = 0; i < 6; ++i) {
        add(kMainMaxFrame);
    }
    // Six largest frames fill 1179648 bytes; this one of 131071 bytes ends at 1310719, one byte
    // short of the end, so it follows them.
    add(kMainPool - 6 * kMainMaxFrame - 1); // ends one byte before the end: stays
    // A 1-byte frame at 1310719 would end exactly at 1310720, the pool's end, so it is placed at
    // the start instead.
    add(1);                                 // would end exactly at the end: goes to the start
    ASSERT_EQ(at.size(), 8u);
    EXPECT_EQ(at[6], at[0] + 6 * kMainMaxFrame);
    EXPECT_EQ(at[7], at[0]);
}

void retry_gives_the_same_node()
{
    init_main();
    append(kMain, E_VIDEO_I_FRAME);
    append(kMain, E_VIDEO_PB_FRAME);
    append(kMain, E_VIDEO_PB_FRAME);
    EXPECT_EQ(video_seq(kP2p), 1u);
    EXPECT_EQ(video_seq(kP2p), 2u);
    EXPECT_EQ(video_seq(kP2p, 1), 2u);
    EXPECT_EQ(video_seq(kP2p, 1), 2u);
    EXPECT_EQ(video_seq(kP2p), 3u);
    // Unlike a reader with no frame at all, a caught-up reader gets null at once.
    EXPECT_EQ(video_seq(kP2p), 0u); // nothing new, and no sleep for it
    EXPECT_EQ(FakeTime::slept.load(), 0u);
}

void lag_238_stays_239_skips()
{
    // The reader holds frame 1, then lag − 1 P-frames and an I-frame at lag + 1 follow; 238 frames
    // behind it reads on at 2, while 239 reports a delay and skips to the I-frame at 240.
    for (uint32_t lag : {238u, 239u}) {
        ravu_ipc_ring_buffer_uninit();
        init_main();
        append(kMain, E_VIDEO_I_FRAME);
        ASSERT_EQ(video_seq(kP2p), 1u);
        for (uint32_t i = 1; i < lag; ++i) {
            append(kMain, E_VIDEO_PB_FRAME);
        }
        append(kMain, E_VIDEO_I_FRAME); // head seqNo lag + 1
        EXPECT_EQ(ravu_ipc_ring_buffer_if_delay(kMain, kP2p), lag == 239u ? 1 : 0);
        EXPECT_EQ(video_seq(kP2p), lag == 238u ? 2u : 240u) << "lag " << lag;
    }
}

void backwards_215_ok_216_refused()
{
    init_main();
    // I-frames at 1, 26, …, 226; the head is 250.
    for (uint32_t s = 1; s <= 250; ++s) {
        append(kMain, s % 25 == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
    }
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_find_pre_video_by_frame(kMain, 215);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, E_VIDEO_I_FRAME);
    EXPECT_EQ(n->seqNo, 51u); // the walk ends at 215 frames: the oldest I-frame it passed
    EXPECT_EQ(ravu_ipc_ring_buffer_find_pre_video_by_frame(kMain, 216), nullptr);
    // 30 back from 250 is 220; the nearest I-frame at or before it is 201, and a slot set there
    // reads on at 202.
    n = ravu_ipc_ring_buffer_find_pre_video_by_frame(kMain, 30);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seqNo, 201u); // the first I-frame at least 30 back
    ASSERT_NE(ravu_ipc_ring_buffer_get_pre_video_frame(kMain, kP2p, 30), nullptr);
    EXPECT_EQ(video_seq(kP2p), 202u);
}

void audio_quick_start_at_seq_1()
{
    init_audio();
    for (int i = 0; i < 5; ++i) {
        append(kAudio, E_AUDIO_FRAME, 320);
    }
    // Only five frames exist, so asking 10 back gives the oldest, seq 1, instead of failing.
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_find_pre_audio_by_frame(kAudio, 10);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seqNo, 1u);
    n = ravu_ipc_ring_buffer_get_pre_audio_frame(kAudio, kP2p, 10);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seqNo, 1u);
    n = ravu_ipc_ring_buffer_get_audio_frame(kAudio, kP2p, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seqNo, 2u);
}

void getters_answer_for_channel_0_only()
{
    // Both getters give -1 until channel 0 is set up; the sub channel does not count.
    EXPECT_EQ(ravu_ipc_ring_buffer_get_max_frame_size(), -1);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_max_buf_secs(), -1);
    ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_SUB, 512, 25, 5, nullptr), 0);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_max_frame_size(), -1);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_max_buf_secs(), -1);
    init_main();
    EXPECT_EQ(ravu_ipc_ring_buffer_get_max_frame_size(), static_cast<int>(kMainMaxFrame));
    EXPECT_EQ(ravu_ipc_ring_buffer_get_max_buf_secs(), 10);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_video_num_skill(), 2);
    EXPECT_EQ(ravu_ipc_ring_buffer_set_max_frame_size(kMain, 1000), 0);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_max_frame_size(), 1000);
    // -1 for a channel that is not set up.
    EXPECT_EQ(ravu_ipc_ring_buffer_set_max_frame_size(E_CHANNEL_VIDEO_3RD, 1000), -1);
}

// The last I-frame exactly 3 * fps - 1 = 74 frames back is found; 75 back is not,
// and the reader waits for the next one, asking the encoder once.
void new_reader_finds_or_waits_for_an_i_frame()
{
    // The I-frame at 1 is then 74 or 75 frames behind the head.
    for (uint32_t back : {74u, 75u}) {
        ravu_ipc_ring_buffer_uninit();
        FakeTime::install();
        g_iframeRequests = 0;
        init_main();
        append(kMain, E_VIDEO_I_FRAME);
        for (uint32_t i = 0; i < back; ++i) {
            append(kMain, E_VIDEO_PB_FRAME);
        }
        // Each sleep of the waiting reader appends a frame, an I-frame on the third: for 75 back
        // the head is 76, so 77 and 78 are P-frames and 79 is the I-frame, after three 10 ms
        // polls.
        FakeTime::onSleep = [](uint32_t) {
            append(kMain, FakeTime::sleeps.load() == 3 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
        };
        const uint32_t seq = video_seq(kP2p);
        FakeTime::onSleep = nullptr;
        if (back == 74u) {
            EXPECT_EQ(seq, 1u);
            EXPECT_EQ(g_iframeRequests.load(), 0);
            EXPECT_EQ(video_seq(kP2p), 2u);
        } else {
            EXPECT_EQ(seq, back + 4); // two P-frames, then the I-frame
            EXPECT_EQ(g_iframeRequests.load(), 1);
            EXPECT_EQ(FakeTime::slept.load(), 30u);
            EXPECT_EQ(video_seq(kP2p), 0u);
        }
    }
}

struct EdgeCase {
    const char* name;
    void (*run)();
};
// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.name;
}

const EdgeCase kEdges[] = {
    {"FirstFrameInNode1", first_frame_in_node_1},
    {"EmptyReadGivesNullAfter100ms", empty_read_gives_null_after_100ms},
    {"MaxFrameAcceptedOneMoreRefused", max_frame_accepted_one_more_refused},
    {"FrameEndingAtPoolEndGoesToStart", frame_ending_at_pool_end_goes_to_start},
    {"RetryGivesTheSameNode", retry_gives_the_same_node},
    {"Lag238Stays239Skips", lag_238_stays_239_skips},
    {"Backwards215Ok216Refused", backwards_215_ok_216_refused},
    {"AudioQuickStartAtSeq1", audio_quick_start_at_seq_1},
    {"GettersAnswerForChannel0Only", getters_answer_for_channel_0_only},
    {"NewReaderFindsOrWaitsForAnIFrame", new_reader_finds_or_waits_for_an_i_frame},
};

class RingBufferEdge : public RingBuffer, public ::testing::WithParamInterface<EdgeCase>
{
};

TEST_P(RingBufferEdge, Holds)
{
    GetParam().run();
}

// Instances are named after the table's name field.
INSTANTIATE_TEST_SUITE_P(Edges, RingBufferEdge, ::testing::ValuesIn(kEdges),
                         [](const ::testing::TestParamInfo<EdgeCase>& i) {
                             return std::string(i.param.name);
                         });

// ---- Set-up and argument checks ----

TEST_F(RingBuffer, InitRefusesBadArgumentsAndASecondSetUp)
{
    // In order: channels 16 and -1 out of range, bitrates 0 and 2049, fps 0, and an 11 s buffer;
    // each is refused with -2.
    struct {
        int channel;
        UINT_T bitrate, fps, secs;
        int result;
    } const cases[] = {
        {16, 1024, 25, 10, -2}, {-1, 1024, 25, 10, -2}, {0, 0, 25, 10, -2},
        {0, 2049, 25, 10, -2},  {0, 1024, 0, 10, -2},   {0, 1024, 25, 11, -2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ravu_ipc_ring_buffer_init(c.channel, c.bitrate, c.fps, c.secs, nullptr), c.result)
            << c.channel << " " << c.bitrate << " " << c.fps << " " << c.secs;
    }
    // A refused 11 s buffer leaves the channel free for a proper set-up.
    EXPECT_EQ(ravu_ipc_ring_buffer_init(0, 2048, 25, 10, nullptr), 0);
    // A second set-up of a channel already set up is refused with -1.
    EXPECT_EQ(ravu_ipc_ring_buffer_init(0, 1024, 25, 10, nullptr), -1);
}

TEST_F(RingBuffer, OperationsRefuseWrongChannelsSlotsAndData)
{
    init_main();
    init_audio();
    append(kMain, E_VIDEO_I_FRAME);
    append(kAudio, E_AUDIO_FRAME);
    // An out-of-range channel gives -2, a valid channel not set up gives -1.
    EXPECT_EQ(append(16, E_VIDEO_I_FRAME), -2);
    EXPECT_EQ(append(E_CHANNEL_VIDEO_SUB, E_VIDEO_I_FRAME), -1);
    EXPECT_EQ(ravu_ipc_ring_buffer_append_data(kMain, nullptr, 10, E_VIDEO_I_FRAME, 0), -2);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO_MAX, kP2p, 0), nullptr);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_video_frame(kAudio, kP2p, 0), nullptr);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_audio_frame(E_CHANNEL_VIDEO_MAX, kP2p, 0), nullptr);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_audio_frame(kMain, kP2p, 0), nullptr);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_video_frame(kMain, 16, 0), nullptr);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_video_frame(kMain, -1, 0), nullptr);
    // Anchor calls refuse a bad slot with -2 but a channel that is not set up with -1.
    EXPECT_EQ(ravu_ipc_ring_buffer_anchor_user(kMain, 16, 0, 0), -2);
    EXPECT_EQ(ravu_ipc_ring_buffer_anchor_user(E_CHANNEL_VIDEO_MAX, kP2p, 0, 0), -1);
    EXPECT_EQ(ravu_ipc_ring_buffer_anchor_user_to_node(kMain, kP2p, nullptr), -2);
    EXPECT_EQ(ravu_ipc_ring_buffer_clean_user_state(17, kP2p), -2);
    EXPECT_EQ(ravu_ipc_ring_buffer_sync_audio_channel(kP2p), -2); // no target pending
    EXPECT_EQ(ravu_ipc_ring_buffer_if_delay(kAudio, kP2p), 0);
}

// ---- Readers ----

TEST_F(RingBuffer, ResetFromAnotherThreadRestartsTheReaderAtAnIFrame)
{
    init_main();
    // I-frames at 1 and 26; the head is 40.
    for (uint32_t s = 1; s <= 40; ++s) {
        append(kMain, s % 25 == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
    }
    ASSERT_EQ(video_seq(kP2p), 26u); // newest I-frame within the last 3 s
    ASSERT_EQ(video_seq(kP2p), 27u);
    // The reset runs on another thread and is joined before the reader reads again.
    std::thread([] { EXPECT_EQ(ravu_ipc_ring_buffer_clean_user_state(kMain, kP2p), 0); }).join();
    EXPECT_EQ(ravu_ipc_ring_buffer_if_delay(kMain, kP2p), 0);
    // After the reset the slot starts afresh, again at the newest I-frame 26.
    EXPECT_EQ(video_seq(kP2p), 26u);
    EXPECT_EQ(video_seq(kP2p), 27u);
}

// Whether a new reader's first read starts at once, which a reader that must
// not wait inside the ring asks first: only with an I-frame at the head or
// at most 3 s (74 frames at 25 fps) behind it; such a read then gives a frame.
TEST_F(RingBuffer, VideoStartReadyOnlyWhenAnIFrameIsThereToStartAt)
{
    const struct {
        const char* name;
        int p_after; // P-frames after one I-frame; -1: five P-frames, no I-frame; -2: nothing
        bool ready;
    } rows[] = {
        {"nothing yet", -2, false},
        {"P-frames only", -1, false},
        {"an I-frame at the head", 0, true},
        {"an I-frame a second behind", 25, true},
        {"an I-frame 74 frames behind", 74, true},
        {"the I-frame 75 frames behind", 75, false},
    };
    // The channel is not set up yet here.
    EXPECT_EQ(ravu_ipc_ring_buffer_video_start_ready(kMain), FALSE) << "a channel not set up";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts a fresh channel, so only that row's frames count.
        ravu_ipc_ring_buffer_uninit();
        init_main();
        if (r.p_after == -1) {
            for (int i = 0; i < 5; ++i) {
                ASSERT_EQ(append(kMain, E_VIDEO_PB_FRAME), 0);
            }
        } else if (r.p_after >= 0) {
            ASSERT_EQ(append(kMain, E_VIDEO_I_FRAME), 0);
            for (int i = 0; i < r.p_after; ++i) {
                ASSERT_EQ(append(kMain, E_VIDEO_PB_FRAME), 0);
            }
        }
        EXPECT_EQ(ravu_ipc_ring_buffer_video_start_ready(kMain), r.ready ? TRUE : FALSE);
        if (r.ready) {
            // A ready channel's first read gives the I-frame appended first, seq 1.
            EXPECT_EQ(video_seq(kP2p), 1u);
        }
    }
}

TEST_F(RingBuffer, StoppedSlotReadsNothingUntilItIsReset)
{
    init_main();
    append(kMain, E_VIDEO_I_FRAME);
    ASSERT_EQ(ravu_ipc_ring_buffer_stop_user(kMain, kP2p), 0);
    EXPECT_EQ(video_seq(kP2p), 0u);
    // Stopping one slot leaves the channel's other slots reading.
    EXPECT_EQ(video_seq(kP2p + 1), 1u); // other slots read on
    // clean_user_state clears the stop, and the slot starts again from the I-frame.
    ASSERT_EQ(ravu_ipc_ring_buffer_clean_user_state(kMain, kP2p), 0);
    EXPECT_EQ(video_seq(kP2p), 1u);
}

// A capture may rest while nobody reads: a channel counts as read for the
// window after any slot's read, and only that channel.
TEST_F(RingBuffer, ReadWithinTellsWhetherAnyReaderReadLately)
{
    init_main();
    init_audio();
    append(kMain, E_VIDEO_I_FRAME);
    append(kAudio, E_AUDIO_FRAME);
    // Appends do not count as reads.
    EXPECT_FALSE(ravu_ipc_ring_buffer_read_within(kMain, 2000)) << "appended, never read";
    EXPECT_EQ(video_seq(kP2p + 1), 1u);
    EXPECT_TRUE(ravu_ipc_ring_buffer_read_within(kMain, 2000));
    EXPECT_FALSE(ravu_ipc_ring_buffer_read_within(kAudio, 2000));
    // Exactly 2000 ms after the read still counts; one more millisecond does not.
    FakeTime::now += 2000;
    EXPECT_TRUE(ravu_ipc_ring_buffer_read_within(kMain, 2000));
    FakeTime::now += 1;
    EXPECT_FALSE(ravu_ipc_ring_buffer_read_within(kMain, 2000));
    EXPECT_FALSE(ravu_ipc_ring_buffer_read_within(-1, 2000));
    ravu_ipc_ring_buffer_uninit();
    EXPECT_FALSE(ravu_ipc_ring_buffer_read_within(kMain, 2000)) << "a new set-up starts unread";
}

// A resting capture is woken by the first read after a pause: the hook runs
// on a channel's first read and on a read after more than the window without
// one, never on the reads in between, and a reader waiting for an append
// counts as reading.
std::vector<INT_T> g_readersBack;

TEST_F(RingBuffer, ReadAfterAPauseCallsTheReaderBackHookAndAWaiterCountsAsReading)
{
    g_readersBack.clear();
    // The hook records each channel it is called for; 2000 ms is the pause after which a read
    // calls it again.
    ravu_ipc_ring_buffer_set_reader_back_hook([](INT_T channel) { g_readersBack.push_back(channel); }, 2000);
    init_main();
    init_audio();
    append(kMain, E_VIDEO_I_FRAME);
    append(kAudio, E_AUDIO_FRAME);
    struct Row {
        uint64_t advance_ms;
        INT_T channel;
        bool hook;
    };
    const Row rows[] = {
        {0, kMain, true},     // the channel's first read
        {0, kMain, false},    // at once again
        {2000, kMain, false}, // the window's last moment
        {2001, kMain, true},  // past it
        {1, kAudio, true},    // another channel's first read
        {1999, kAudio, false},
    };
    for (const Row& r : rows) {
        FakeTime::now += r.advance_ms;
        const size_t before = g_readersBack.size();
        if (r.channel == kMain) {
            video_seq(kP2p);
        } else {
            ravu_ipc_ring_buffer_get_audio_frame(kAudio, kP2p, FALSE);
        }
        ASSERT_EQ(g_readersBack.size(), before + (r.hook ? 1u : 0u))
            << r.advance_ms << " ms on " << r.channel;
        if (r.hook) {
            EXPECT_EQ(g_readersBack.back(), r.channel);
        }
    }
    ravu_ipc_ring_buffer_set_reader_back_hook(nullptr, 0);

    // 5000 ms with no read puts the channel past its window, so nothing reads it before the waiter
    // starts.
    FakeTime::now += 5000;
    ASSERT_FALSE(ravu_ipc_ring_buffer_read_within(kMain, 2000));
    std::atomic<bool> end{false};
    const UINT_T mask = 1U << kMain;
    // The waiter watches main only and ends when end is set and it is woken.
    std::thread waiter([&] {
        ravu_ipc_ring_buffer_wait_append(
            mask, ravu_ipc_ring_buffer_append_mark(mask), 600000,
            [](VOID_T* e) { return static_cast<std::atomic<bool>*>(e)->load() ? TRUE : FALSE; }, &end);
    });
    // While waiting for an append the waiter counts as a reader of main, but not of audio.
    EXPECT_TRUE(ravu_test::wait_until([] { return ravu_ipc_ring_buffer_read_within(kMain, 2000) != FALSE; }))
        << "a reader waiting for the next frame lets the capture rest";
    EXPECT_FALSE(ravu_ipc_ring_buffer_read_within(kAudio, 2000));
    end = true;
    ravu_ipc_ring_buffer_wake_waiters();
    waiter.join();
    // Once the waiter has returned the channel no longer counts as read, with the clock unchanged.
    EXPECT_FALSE(ravu_ipc_ring_buffer_read_within(kMain, 2000));
}

TEST_F(RingBuffer, LateAudioReaderJumpsToTheNewestFrameAtOnce)
{
    init_audio();
    append(kAudio, E_AUDIO_FRAME, 320);
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_audio_frame(kAudio, kP2p, 0);
    ASSERT_NE(n, nullptr);
    for (int i = 0; i < 300; ++i) {
        append(kAudio, E_AUDIO_FRAME, 320);
    }
    n = ravu_ipc_ring_buffer_get_audio_frame(kAudio, kP2p, 0);
    ASSERT_NE(n, nullptr);
    // 300 frames behind, the audio reader jumps straight to the head, 301, with no sleep.
    EXPECT_EQ(n->seqNo, 301u);
    EXPECT_EQ(ravu_ipc_ring_buffer_get_audio_frame(kAudio, kP2p, 0), nullptr); // no repeat of the head
    EXPECT_EQ(FakeTime::slept.load(), 0u);
}

// The pool laps long before the node array does (big frames): a reader that
// holds a frame is told "late" exactly when its bytes are reused, and its next
// read skips ahead to the newest I-frame.
TEST_F(RingBuffer, LappedFrameIsLateAndTheReaderSkipsAhead)
{
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kMain, 64, 25, 2, nullptr), 0); // 16384-byte pool, 50 nodes
    // Frame 1, 3000 bytes, is held while frames of 1194 to 2164 bytes follow until the pool reuses
    // its bytes.
    ASSERT_EQ(append_payload(kMain, E_VIDEO_I_FRAME, 1, 3000), 0);
    const Ring_Buffer_Node_S* held = ravu_ipc_ring_buffer_get_video_frame(kMain, kP2p, 0);
    ASSERT_NE(held, nullptr);
    const Ring_Buffer_Node_S node = *held;
    std::vector<uint8_t> buf(node.size);
    bool late = false;
    for (uint32_t s = 2; s <= 12; ++s) {
        ASSERT_EQ(append_payload(kMain, s == 12 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, s, 1000 + 97 * s), 0);
        const int r = ravu_ipc_ring_buffer_copy_frame(&node, buf.data(), static_cast<UINT_T>(buf.size()));
        // Reads the pool bytes in place to see whether the writer has overwritten the held frame.
        const bool whole = ringtest::payload_ok(node.rawData, node.size, kMain, 1);
        if (r == 0) {
            // Once late, a frame must stay late, even if a later check happens to find its bytes
            // whole.
            EXPECT_FALSE(late) << "a late frame became whole again at " << s;
            EXPECT_TRUE(ringtest::payload_ok(buf.data(), buf.size(), kMain, 1))
                << "torn copy passed at " << s;
        } else {
            EXPECT_EQ(r, OPRT_RING_FRAME_LATE);
            EXPECT_EQ(ravu_ipc_ring_buffer_frame_intact(&node), OPRT_RING_FRAME_LATE);
            late = true;
        }
        if (!whole) {
            EXPECT_TRUE(late) << "overwritten frame not flagged at " << s;
        }
    }
    EXPECT_TRUE(late);
    // The next read skips past the lapped frames to the newest I-frame, 12.
    EXPECT_EQ(video_seq(kP2p), 12u);
}

// What the writer does while a copy is half done (the copy seam).
std::function<void()> g_midCopy;
// Copy hook that runs the current test's writer step partway through the copy.
void run_mid_copy(const Ring_Buffer_Node_S*)
{
    if (g_midCopy) {
        g_midCopy();
    }
}

// Installs the step and the hook for one copy and removes both when the scope ends.
struct MidCopyScope {
    explicit MidCopyScope(std::function<void()> f)
    {
        g_midCopy = std::move(f);
        ravu_ipc_ring_buffer_set_copy_hook(run_mid_copy);
    }
    ~MidCopyScope()
    {
        ravu_ipc_ring_buffer_set_copy_hook(nullptr);
        g_midCopy = nullptr;
    }
};

// The writer runs in the middle of the copy: the copy is late exactly when
// the writer reused the frame's bytes meanwhile, so a half-overwritten copy
// is never handed out as whole.
TEST_F(RingBuffer, FrameOverwrittenDuringTheCopyIsLate)
{
    // Frame 1 holds the first 3000 bytes of the 16384-byte pool; three 4000-byte frames end at
    // 15000 and leave it alone, while a fourth would end at 19000, goes to the start and
    // overwrites it.
    const struct Case {
        const char* name;
        uint32_t frames; // 4000-byte frames appended mid-copy
        int expect;
    } cases[] = {
        {"writer stays short of the frame", 3, OPRT_OK},
        {"writer laps the frame", 4, OPRT_RING_FRAME_LATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ravu_ipc_ring_buffer_uninit();
        ASSERT_EQ(ravu_ipc_ring_buffer_init(kMain, 64, 25, 2, nullptr), 0); // 16384-byte pool
        ASSERT_EQ(append_payload(kMain, E_VIDEO_I_FRAME, 1, 3000), 0);
        const Ring_Buffer_Node_S* held = ravu_ipc_ring_buffer_get_video_frame(kMain, kP2p, 0);
        ASSERT_NE(held, nullptr);
        const Ring_Buffer_Node_S node = *held;
        std::vector<uint8_t> buf(node.size);
        int r = 0;
        {
            MidCopyScope scope([&c] {
                for (uint32_t s = 2; s < 2 + c.frames; ++s) {
                    ASSERT_EQ(append_payload(kMain, E_VIDEO_PB_FRAME, s, 4000), 0);
                }
            });
            r = ravu_ipc_ring_buffer_copy_frame(&node, buf.data(), static_cast<UINT_T>(buf.size()));
        }
        EXPECT_EQ(r, c.expect);
        // The lapped copy really is torn: its second half came from a newer frame.
        EXPECT_EQ(ringtest::payload_ok(buf.data(), buf.size(), kMain, 1), c.expect == OPRT_OK);
    }
}

TEST_F(RingBuffer, CopyFrameRefusesForeignNodesAndShortBuffers)
{
    init_main();
    append_payload(kMain, E_VIDEO_I_FRAME, 1, 500);
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(kMain, kP2p, 0);
    ASSERT_NE(n, nullptr);
    std::vector<uint8_t> buf(500);
    // A buffer one byte short of the frame is refused.
    EXPECT_EQ(ravu_ipc_ring_buffer_copy_frame(n, buf.data(), 499), -2);
    Ring_Buffer_Node_S forged = *n;
    // A node whose data pointer or channel does not match what the ring handed out is refused with
    // -2.
    forged.rawData += 1;
    EXPECT_EQ(ravu_ipc_ring_buffer_copy_frame(&forged, buf.data(), 500), -2);
    forged = *n;
    forged.channel = E_CHANNEL_VIDEO_SUB;
    EXPECT_EQ(ravu_ipc_ring_buffer_copy_frame(&forged, buf.data(), 500), -2);
    ASSERT_EQ(ravu_ipc_ring_buffer_copy_frame(n, buf.data(), 500), 0);
    EXPECT_TRUE(ringtest::payload_ok(buf.data(), buf.size(), kMain, 1));
}

// ---- Anchoring and audio synchronisation ----

class RingBufferAnchor : public RingBuffer, public ::testing::WithParamInterface<uint32_t>
{
};

// Video and audio interleaved; anchoring 30 frames back starts video at an
// I-frame and audio with the frame appended right after it, also when the
// cross-channel counter wraps through 0 meanwhile.
TEST_P(RingBufferAnchor, AudioStartsRightAfterTheAnchoredVideoFrame)
{
    // 0xFFFFFF80 is 128 below the wrap, so the 200 appends below carry the cross-channel counter
    // through 0.
    ring::ctl().syncSeq.store(GetParam());
    init_main();
    init_audio();
    for (uint32_t s = 1; s <= 100; ++s) {
        append(kMain, s % 25 == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
        append(kAudio, E_AUDIO_FRAME, 320);
    }
    // 30 back from the head 100 is 70; the nearest I-frame at or before it is 51.
    ASSERT_EQ(ravu_ipc_ring_buffer_anchor_user(kMain, E_USER_STREAM_STORAGE, 30, 0), 0);
    const Ring_Buffer_Node_S* v = ravu_ipc_ring_buffer_get_video_frame(kMain, E_USER_STREAM_STORAGE, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, E_VIDEO_I_FRAME);
    EXPECT_EQ(v->seqNo, 51u);
    const uint32_t videoSync = v->syncSeq;
    const Ring_Buffer_Node_S* a = ravu_ipc_ring_buffer_get_audio_frame(kAudio, E_USER_STREAM_STORAGE, 0);
    ASSERT_NE(a, nullptr);
    // Audio 51 was appended right after video 51, so its syncSeq is the next value of the counter.
    EXPECT_EQ(a->seqNo, 51u);
    EXPECT_EQ(a->syncSeq, ring::seq_next(videoSync));
    EXPECT_GT(ring::seq_diff(a->syncSeq, videoSync), 0);
}

INSTANTIATE_TEST_SUITE_P(SyncCounter, RingBufferAnchor, ::testing::Values(0u, 0xFFFFFF80u));

TEST_F(RingBuffer, AnchorBeforeAnyNewAudioStartsWithTheNextAudioFrame)
{
    init_main();
    init_audio();
    // Ten audio frames come first, then video 1–31, so no audio follows the anchored I-frame.
    for (int i = 0; i < 10; ++i) {
        append(kAudio, E_AUDIO_FRAME, 320);
    }
    append(kMain, E_VIDEO_I_FRAME);
    for (int i = 0; i < 30; ++i) {
        append(kMain, E_VIDEO_PB_FRAME);
    }
    // 5 back from 31 is 26; the only I-frame at or before it is 1.
    ASSERT_EQ(ravu_ipc_ring_buffer_anchor_user(kMain, E_USER_STREAM_STORAGE, 5, 0), 0);
    const Ring_Buffer_Node_S* v = ravu_ipc_ring_buffer_get_video_frame(kMain, E_USER_STREAM_STORAGE, 0);
    ASSERT_NE(v, nullptr);
    const uint32_t videoSync = v->syncSeq;
    // No audio follows the anchored frame yet, so audio gives nothing until the next append, seq
    // 11.
    EXPECT_EQ(ravu_ipc_ring_buffer_get_audio_frame(kAudio, E_USER_STREAM_STORAGE, 0), nullptr);
    append(kAudio, E_AUDIO_FRAME, 320);
    const Ring_Buffer_Node_S* a = ravu_ipc_ring_buffer_get_audio_frame(kAudio, E_USER_STREAM_STORAGE, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->seqNo, 11u);
    EXPECT_GT(ring::seq_diff(a->syncSeq, videoSync), 0);
}

// A recorder that already passed the pre-record point continues at the next
// new I-frame instead of repeating frames.
TEST_F(RingBuffer, AnchorWithOverlapCheckWaitsForTheNextIFrame)
{
    init_main();
    for (uint32_t s = 1; s <= 60; ++s) {
        append(kMain, s % 25 == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
    }
    // 5 back from 60 is 55, so the pre-record start is the I-frame at 51; the slot then reads 52
    // to 60.
    ASSERT_EQ(ravu_ipc_ring_buffer_get_pre_video_frame(kMain, E_USER_STREAM_STORAGE, 5)->seqNo, 51u);
    for (uint32_t s = 52; s <= 60; ++s) {
        ASSERT_EQ(video_seq(E_USER_STREAM_STORAGE), s);
    }
    // The first poll appends P-frame 61 and the second I-frame 62; the anchor waits for that new
    // I-frame.
    FakeTime::onSleep = [](uint32_t) {
        append(kMain, FakeTime::sleeps.load() == 2 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
    };
    ASSERT_EQ(ravu_ipc_ring_buffer_anchor_user(kMain, E_USER_STREAM_STORAGE, 5, 1), 0);
    FakeTime::onSleep = nullptr;
    EXPECT_EQ(FakeTime::slept.load(), 40u); // two 20 ms polls
    EXPECT_EQ(video_seq(E_USER_STREAM_STORAGE), 62u);
    EXPECT_EQ(video_seq(E_USER_STREAM_STORAGE), 0u);
}

TEST_F(RingBuffer, AnchorToAFoundNodeReadsOnAfterIt)
{
    init_main();
    for (uint32_t s = 1; s <= 60; ++s) {
        append(kMain, s % 25 == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
    }
    // 40 back from 60 is 20; the nearest I-frame at or before it is 1.
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_find_pre_video_by_frame(kMain, 40);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seqNo, 1u);
    // A node of main video is refused on the audio channel.
    EXPECT_EQ(ravu_ipc_ring_buffer_anchor_user_to_node(kAudio, kP2p, n), -2); // another channel's node
    ASSERT_EQ(ravu_ipc_ring_buffer_anchor_user_to_node(kMain, kP2p, n), 0);
    EXPECT_EQ(video_seq(kP2p), 2u);
}

// Frames stamped far from the clock (before a clock jump) end the backwards walk.
TEST_F(RingBuffer, FramesFromBeforeAClockJumpAreNotUsedForPreRecord)
{
    init_main();
    init_audio();
    for (uint32_t s = 1; s <= 60; ++s) {
        append(kMain, s % 25 == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
        append(kAudio, E_AUDIO_FRAME, 320);
        if (s == 30) {
            // Frames 31–60 are stamped 20000 s later than frames 1–30.
            FakeTime::now += 20000ULL * 1000; // the clock is set forward
        }
    }
    const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_find_pre_video_by_frame(kMain, 40);
    ASSERT_NE(n, nullptr);
    // A 40-frame walk back from 60 reaches 20, but the walk stops at the jump, so the I-frame at
    // 51 is used.
    EXPECT_EQ(n->seqNo, 51u); // the I-frame at 26 lies before the jump
    n = ravu_ipc_ring_buffer_find_pre_audio_by_frame(kAudio, 40);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seqNo, 60u); // too old: the head instead
}

} // namespace
