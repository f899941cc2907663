// The engine loop's pass over a phone slot, over the real ring buffer and the
// in-memory engine (the test makes the passes, as the loop does): the reader
// joins at an I-frame, pts 0 becomes the time stamp in microseconds, a frame
// the engine failed to take is offered again, the RTP header after a shorter
// head keeps nothing of the longer one before it, and audio follows. A frame
// the queue has no room for stays where it stands: the next pass goes on with
// its next record, and no frame starts before the one before it is whole.
#include "media/ring/ring_buffer.h"
#include "media_fixture.h"
#include "rtc/transfer/media/live_sender.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <string>

namespace live_pass_test
{

namespace
{

using namespace mediatest;

constexpr INT_T kSub = 1;
constexpr INT_T kAudio = 9;

UINT64_T ring_now()
{
    return 1000; // every frame is appended at 1000 ms
}

uint16_t rtp_seq(const Bytes& rtp)
{
    return static_cast<uint16_t>((rtp[2] << 8) | rtp[3]);
}

class LivePassTest : public MediaSlotTest
{
protected:
    void SetUp() override
    {
        MediaSlotTest::SetUp();
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, ring_now);
        ASSERT_EQ(ravu_ipc_ring_buffer_init(kSub, 512, 25, 4, nullptr), 0);
        ASSERT_EQ(ravu_ipc_ring_buffer_init(kAudio, 64, 25, 4, nullptr), 0);
        p2p_ctl().AVInfo.audio_codec = 133;
        slot().curClarity = QZ_VIDEO_CLARITY_INNER_STANDARD;
    }
    void TearDown() override
    {
        p2p_live_pass_forget(0);
        ravu_ipc_ring_buffer_stop();
        ravu_ipc_ring_buffer_uninit();
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, nullptr);
        MediaSlotTest::TearDown();
    }
    static void append(INT_T channel, const Bytes& b, MEDIA_FRAME_TYPE_E type)
    {
        ASSERT_EQ(ravu_ipc_ring_buffer_append_data(channel, b.data(), static_cast<UINT_T>(b.size()), type, 0),
                  0);
    }
    // Passes until the channel holds n records (a start anchors its reader in
    // one pass and reads in the next); false after a bound of passes.
    bool pass_until(int channel, size_t n)
    {
        for (int i = 0; i < 8 && engine_.records(channel).size() < n; ++i) {
            EXPECT_EQ(p2p_live_pass(), 1) << "the slot streams";
        }
        return engine_.records(channel).size() >= n;
    }
    // The I-frame a start asked for comes on the sub stream, then a frame
    // after it: the first frame sent is that I-frame.
    void ExpectFirstFrameSentIsAnIFrameAppendedNow()
    {
        const Bytes fresh = annexb_unit(0x65, 700);
        append(kSub, fresh, E_VIDEO_I_FRAME);
        append(kSub, annexb_unit(0x41, 240), E_VIDEO_PB_FRAME);
        ASSERT_TRUE(pass_until(1, 1));
        EXPECT_EQ(rebuild_nal({sent(1)[0]}), Bytes(fresh.begin() + 4, fresh.end()));
    }
};

TEST_F(LivePassTest, JoinsAtAnIFrameRetriesAFailedSendAndStampsInMicroseconds)
{
    const Bytes p = annexb_unit(0x41, 300);
    const Bytes idr = annexb_unit(0x65, 2600);
    const Bytes p2 = annexb_unit(0x41, 400);
    append(kSub, p, E_VIDEO_PB_FRAME);
    append(kSub, idr, E_VIDEO_I_FRAME);
    append(kSub, p2, E_VIDEO_PB_FRAME);
    const Bytes pcm(640, 0x55);
    append(kAudio, pcm, E_AUDIO_FRAME);
    engine_.script_sends({-1}); // the engine fails the first packet once
    slot().cmd = P2P_VIDEO | P2P_AUDIO;
    ASSERT_TRUE(pass_until(1, 4));
    ASSERT_FALSE(engine_.records(2).empty());
    const std::vector<Record> recs = sent(1);
    ASSERT_EQ(recs.size(), 4u) << "the IDR in three pieces, then the P-frame";
    const std::vector<Record> key(recs.begin(), recs.begin() + 3);
    EXPECT_EQ(rebuild_nal(key), Bytes(idr.begin() + 4, idr.end()));
    for (const Record& r : key) {
        EXPECT_EQ(r.head_len, 36u);
        EXPECT_EQ(r.time_ms, 1000u);
        EXPECT_EQ(rtp_ts(r.rtp), 1000000u);
    }
    EXPECT_EQ(recs[3].head_len, 28u);
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].rtp[0], 0x80) << "version 2, no padding, extension or CSRC";
        if (i > 0) {
            EXPECT_EQ(rtp_seq(recs[i].rtp), static_cast<uint16_t>(rtp_seq(recs[i - 1].rtp) + 1))
                << "no packet number lost to the failed send";
        }
    }
    EXPECT_EQ(rebuild_nal({recs[3]}), Bytes(p2.begin() + 4, p2.end()));
    EXPECT_EQ(slot().vIFrameCnt, 1u) << "a retried I-frame counts once";
    const Record a = parse(engine_.records(2)[0]);
    EXPECT_EQ(rtp_pt(a.rtp), 0);
    EXPECT_EQ(Bytes(a.rtp.begin() + 12, a.rtp.end()), pcm);
}

// The queue takes `room` records, then is full until the test drains it: the
// frame goes out whole over the passes, in order, before the next one.
TEST_F(LivePassTest, AFrameWithoutRoomGoesOnAtTheNextPassWholeAndInOrder)
{
    const Bytes idr = annexb_unit(0x65, 6000); // five records
    const Bytes p = annexb_unit(0x41, 500);
    append(kSub, idr, E_VIDEO_I_FRAME);
    append(kSub, p, E_VIDEO_PB_FRAME);
    slot().cmd = P2P_VIDEO;
    struct Case {
        int room;  // records the queue takes at first
        int drain; // records each drain frees
    };
    for (const Case c : {Case{0, 1}, Case{2, 2}, Case{4, 1}}) {
        SCOPED_TRACE(c.room);
        engine_.room(1, c.room);
        ASSERT_FALSE(pass_until(1, 6)) << "more records than the queue took";
        EXPECT_EQ(engine_.records(1).size(), static_cast<size_t>(c.room));
        // Passes without room change nothing.
        EXPECT_EQ(p2p_live_pass(), 1);
        EXPECT_EQ(engine_.records(1).size(), static_cast<size_t>(c.room));
        for (int i = 0; i < 16 && engine_.records(1).size() < 6; ++i) {
            engine_.add_room(1, c.drain);
            EXPECT_EQ(p2p_live_pass(), 1);
        }
        const std::vector<Record> recs = sent(1);
        ASSERT_EQ(recs.size(), 6u) << "the IDR in five pieces, then the P-frame";
        EXPECT_EQ(rebuild_nal({recs.begin(), recs.begin() + 5}), Bytes(idr.begin() + 4, idr.end()));
        EXPECT_EQ(rebuild_nal({recs[5]}), Bytes(p.begin() + 4, p.end()));
        for (size_t i = 1; i < recs.size(); ++i) {
            EXPECT_EQ(rtp_seq(recs[i].rtp), static_cast<uint16_t>(rtp_seq(recs[i - 1].rtp) + 1)) << i;
        }
        EXPECT_EQ(slot().vIFrameCnt, 1u);
        // The next round starts from a fresh reader and an empty record.
        p2p_live_pass_forget(0);
        ravu_ipc_ring_buffer_clean_user_state(kSub, p2p_session_reader_slot(0));
        slot().vIFrameCnt = 0;
        engine_.room(1, -1);
        engine_.clear_records();
    }
}

// A live start notes every stream's newest I-frame: the phone that takes
// another stream before its first frame starts at an I-frame appended after
// the start, never at one the ring kept from before (seconds old after the
// capture rested). The two streams hold a different count of frames, so
// their sequence numbers differ.
TEST_F(LivePassTest, AStartSendsNoIFrameOlderThanItOnTheStreamThePhoneTakes)
{
    constexpr INT_T kMain = 0;
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kMain, 512, 25, 4, nullptr), 0);
    const Bytes old_idr = annexb_unit(0x65, 900);
    for (const Bytes& b : {annexb_unit(0x41, 200), annexb_unit(0x41, 210), old_idr, annexb_unit(0x41, 220)}) {
        append(kMain, b, b[4] == 0x65 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
    }
    append(kSub, old_idr, E_VIDEO_I_FRAME);
    append(kSub, annexb_unit(0x41, 230), E_VIDEO_PB_FRAME);

    // The third stream is not made here: its ring is never set up, and the
    // start asks nothing of it.
    EXPECT_EQ(ravu_ipc_ring_buffer_inited(kMain), TRUE);
    EXPECT_EQ(ravu_ipc_ring_buffer_inited(2), FALSE);
    // The start, on the main stream, as the live command makes it.
    slot().curClarity = QZ_VIDEO_CLARITY_INNER_HIGH;
    ASSERT_EQ(p2p_clarity_channel(slot().curClarity), kMain);
    slot().liveStartAfter = p2p_live_start_marks();
    slot().liveStarts.fetch_add(1);
    slot().cmd = P2P_VIDEO;
    // The phone takes the sub stream before the first pass.
    slot().curClarity = QZ_VIDEO_CLARITY_INNER_STANDARD;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p2p_live_pass(), 1);
    }
    EXPECT_TRUE(engine_.records(1).empty()) << "an I-frame from before the start was sent";
    ExpectFirstFrameSentIsAnIFrameAppendedNow();
}

// After a rest the ring ends in black I-frames, put while nobody watched
// (seconds old at the next start). A start sends none of them, however the
// capture comes back: first frames, then the I-frame it was asked for.
TEST_F(LivePassTest, AStartAfterARestSendsNoneOfTheBlackIFramesTheRingEndsIn)
{
    const Bytes black1 = annexb_unit(0x65, 300);
    const Bytes black2 = annexb_unit(0x65, 310);
    append(kSub, annexb_unit(0x41, 200), E_VIDEO_PB_FRAME);
    append(kSub, black1, E_VIDEO_I_FRAME);
    append(kSub, black2, E_VIDEO_I_FRAME);
    slot().liveStartAfter = p2p_live_start_marks();
    slot().liveStarts.fetch_add(1);
    slot().cmd = P2P_VIDEO;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p2p_live_pass(), 1);
    }
    // The capture is back: its first frame is no I-frame.
    append(kSub, annexb_unit(0x41, 220), E_VIDEO_PB_FRAME);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p2p_live_pass(), 1);
    }
    EXPECT_TRUE(engine_.records(1).empty()) << "an I-frame from before the start was sent";
    ExpectFirstFrameSentIsAnIFrameAppendedNow();
}

// A frame the engine keeps failing is offered at 50 passes in a row, then
// given up for the next one: 49 failures still send it, 50 do not.
TEST_F(LivePassTest, AFrameTheEngineFailsFiftyTimesIsGivenUpForTheNext)
{
    const Bytes idr = annexb_unit(0x65, 600);
    const Bytes p = annexb_unit(0x41, 300);
    slot().cmd = P2P_VIDEO;
    for (const int fails : {49, 50}) {
        SCOPED_TRACE(fails);
        append(kSub, idr, E_VIDEO_I_FRAME);
        append(kSub, p, E_VIDEO_PB_FRAME);
        engine_.script_sends(std::deque<int>(static_cast<size_t>(fails), -1));
        for (int i = 0; i < 60 && engine_.records(1).empty(); ++i) {
            EXPECT_EQ(p2p_live_pass(), 1);
        }
        ASSERT_FALSE(engine_.records(1).empty());
        const Bytes first = rebuild_nal({sent(1)[0]});
        EXPECT_EQ(first, fails < 50 ? Bytes(idr.begin() + 4, idr.end()) : Bytes(p.begin() + 4, p.end()));
        p2p_live_pass_forget(0);
        ravu_ipc_ring_buffer_clean_user_state(kSub, p2p_session_reader_slot(0));
        slot().vIFrameCnt = 0;
        engine_.clear_records();
    }
}

// A ring writer that reuses a frame's bytes while the pass is on it: between
// two of its records (the engine's send is the seam), or while the frame that
// must wait for room is copied out (the ring's copy seam). The phone gets
// each frame whole or not at all: split at the RTP marker, every run of
// records is one frame the ring held, byte for byte.
struct Overwrite {
    const char* when;
    int room;         // records the queue takes at first (negative: no limit)
    bool on_send;     // overwrite at the frame's first record, else in its copy
    bool idr_arrives; // the frame was whole when read, so the phone gets it
};

class LivePassOverwriteTest : public LivePassTest, public ::testing::WithParamInterface<Overwrite>
{
protected:
    void TearDown() override
    {
        ravu_ipc_ring_buffer_set_copy_hook(nullptr);
        LivePassTest::TearDown();
    }
    // Frames that fill more than the whole pool: the first frame's bytes are gone.
    static std::vector<Bytes> fillers()
    {
        std::vector<Bytes> out;
        for (int i = 0; i < 3; ++i) {
            Bytes f = annexb_unit(0x41, 90000);
            std::fill(f.begin() + 5, f.end(), static_cast<uint8_t>(0xA0 + i));
            out.push_back(f);
        }
        return out;
    }
    static void overwrite()
    {
        for (const Bytes& f : fillers()) {
            append(kSub, f, E_VIDEO_PB_FRAME);
        }
    }
    static std::atomic<bool> armed;
};

std::atomic<bool> LivePassOverwriteTest::armed{false};

TEST_P(LivePassOverwriteTest, ThePhoneGetsEachFrameWholeOrNotAtAll)
{
    const Overwrite c = GetParam();
    const Bytes idr = annexb_unit(0x65, 6000); // five records
    append(kSub, idr, E_VIDEO_I_FRAME);
    armed = true;
    if (c.on_send) {
        engine_.on_send([](int channel) {
            if (channel == 1 && armed.exchange(false)) {
                overwrite();
            }
        });
    } else {
        ravu_ipc_ring_buffer_set_copy_hook([](const Ring_Buffer_Node_S*) {
            if (armed.exchange(false)) {
                overwrite();
            }
        });
    }
    engine_.room(1, c.room);
    slot().cmd = P2P_VIDEO;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p2p_live_pass(), 1);
    }
    ASSERT_FALSE(armed) << "the writer never ran inside the pass";
    // The stream goes on after it.
    Bytes fresh = annexb_unit(0x65, 3000);
    std::fill(fresh.begin() + 5, fresh.end(), static_cast<uint8_t>(0x5A));
    append(kSub, fresh, E_VIDEO_I_FRAME);
    Bytes after = annexb_unit(0x41, 700);
    std::fill(after.begin() + 5, after.end(), static_cast<uint8_t>(0x3C));
    append(kSub, after, E_VIDEO_PB_FRAME);
    engine_.room(1, -1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p2p_live_pass(), 1);
    }

    std::vector<Bytes> held{Bytes(idr.begin() + 4, idr.end())};
    for (const Bytes& f : fillers()) {
        held.emplace_back(f.begin() + 4, f.end());
    }
    held.emplace_back(after.begin() + 4, after.end());
    const Bytes fresh_nal(fresh.begin() + 4, fresh.end());
    held.push_back(fresh_nal);
    const std::vector<Record> recs = sent(1);
    std::vector<Record> run;
    std::vector<Bytes> frames;
    for (const Record& r : recs) {
        run.push_back(r);
        if ((r.rtp[1] & 0x80) != 0) {
            frames.push_back(rebuild_nal(run));
            run.clear();
        }
    }
    EXPECT_TRUE(run.empty()) << run.size() << " records of a frame whose end never came";
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_NE(std::find(held.begin(), held.end(), frames[i]), held.end())
            << "frame " << i << " of " << frames.size() << " (" << frames[i].size()
            << " bytes) is no frame the ring held";
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0] == held[0], c.idr_arrives);
    EXPECT_NE(std::find(frames.begin(), frames.end(), fresh_nal), frames.end()) << "the I-frame after it";
}

INSTANTIATE_TEST_SUITE_P(
    WriterLapsThePass, LivePassOverwriteTest,
    ::testing::Values(Overwrite{"between its records", -1, true, true},
                      Overwrite{"between its records, the queue taking part", 2, true, true},
                      Overwrite{"while the frame that waits for room is copied", 2, false, false}),
    [](const ::testing::TestParamInfo<Overwrite>& i) {
        std::string n;
        for (const char* p = i.param.when; *p != '\0'; ++p) {
            n += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
        }
        return n;
    });

} // namespace

} // namespace live_pass_test
