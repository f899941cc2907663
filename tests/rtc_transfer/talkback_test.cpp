// Talkback over the in-memory engine: frames read from the speaker owner's
// channel 2 in any pieces reach the callback unchanged; wrong or early frames
// are dropped; every end of a talkback raises one stop event.
#include "../common/loop_turns.h"
#include "../common/wait_until.h"
#include "media_fixture.h"
#include "platform/sys_clock.h"
#include "rtc/transfer/media/talkback.h"

#include <atomic>
#include <functional>
#include <thread>

namespace talkback_test
{

namespace
{

using namespace mediatest;

std::mutex g_mu;
std::vector<Bytes> g_frames;
std::vector<TRANSFER_AUDIO_FRAME_S> g_formats;
std::atomic<int> g_starts{0};
std::atomic<int> g_stops{0};
std::atomic<int> g_stop_arg{0};

// Counts starts and stops, and keeps a stop's argument, read as an INT_T, for the tests to check.
INT_T on_event(TRANSFER_EVENT_E event, VOID_T* args)
{
    if (event == TRANS_SPEAKER_START) {
        ++g_starts;
    } else if (event == TRANS_SPEAKER_STOP) {
        g_stop_arg = *static_cast<INT_T*>(args);
        ++g_stops;
    }
    return 0;
}

VOID_T on_audio(TRANSFER_AUDIO_FRAME_S* f, UINT_T)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_frames.emplace_back(f->p_audio_buf, f->p_audio_buf + f->buf_len);
    g_formats.push_back(*f);
}

size_t frames_seen()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_frames.size();
}

// Builds a speaker frame: the header struct followed by the audio. A nonzero buf_len makes the
// header claim a length other than the audio's, and mark can be spoilt.
Bytes talk_frame(INT_T req, UINT_T ts, const Bytes& audio, UINT_T mark = P2P_CMD_MARK, UINT_T buf_len = 0)
{
    P2P_SPEAKER_PARSE_T h{mark, req, 133, 0,
                          1,    0,   ts,  buf_len != 0 ? buf_len : static_cast<UINT_T>(audio.size())};
    Bytes b(sizeof h + audio.size());
    std::memcpy(b.data(), &h, sizeof h);
    if (!audio.empty()) {
        std::memcpy(b.data() + sizeof h, audio.data(), audio.size());
    }
    return b;
}

// Bytes differ by seed and length, so frames compared in order cannot match by accident.
Bytes tone(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 5);
    }
    return b;
}

class TalkbackTest : public MediaSlotTest
{
protected:
    void SetUp() override
    {
        MediaSlotTest::SetUp();
        // A second logged-in session with its own handle gives the tests another client to compete
        // for the speaker.
        p2p_ctl().sessions[1].session = kHandle + 1;
        p2p_ctl().sessions[1].status = P2P_SESSION_LOGGED_IN;
        p2p_set_app_callbacks(on_event, on_audio);
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_frames.clear();
            g_formats.clear();
        }
        g_starts = 0;
        g_stops = 0;
        g_stop_arg = 0;
        stat_ = 1;
        // The speaker task runs for the whole test with stat 1.
        task_ = std::thread(__p2p_sessions_speaker_task, &stat_);
    }
    void TearDown() override
    {
        // The task is stopped and joined before the speaker owner is cleared, so the next test
        // starts with the speaker free and no task reading.
        p2p_speaker_task_stop(&stat_, 0);
        task_.join();
        P2P_TALKBACK_S& t = p2p_ctl().talk;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            t.speakSwitch = 0;
            t.spkSessionId = -1;
        }
        p2p_set_app_callbacks(nullptr, nullptr);
        MediaSlotTest::TearDown();
    }
    // Feeds the bytes in pieces of 7, 13, 7, 13 ... so heads straddle reads.
    void feed_odd(const Bytes& b)
    {
        size_t at = 0;
        for (int k = 0; at < b.size(); ++k) {
            // Piece sizes alternate 7 and 13, so each frame's 32-byte header of eight 32-bit
            // fields is split across reads.
            const size_t n = std::min<size_t>(k % 2 == 0 ? 7 : 13, b.size() - at);
            engine_.feed(Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)));
            at += n;
        }
    }
    static INT_T holder()
    {
        std::lock_guard<std::mutex> lock(p2p_ctl().talk.mutex);
        // Gives the owning session only while the switch is on, else -1.
        return p2p_ctl().talk.speakSwitch == 1 ? p2p_ctl().talk.spkSessionId : -1;
    }

    std::atomic<INT_T> stat_{0};
    std::thread task_;
};

TEST_F(TalkbackTest, FramesArriveUnchangedInOrderAndOnlyOneClientHoldsTheSpeaker)
{
    engine_.set_clock(5000);
    ASSERT_EQ(__p2p_session_trans_speaker_start(0, 31), 0);
    // Session 1's start is refused while session 0 holds the speaker, and no second start event is
    // raised.
    EXPECT_EQ(__p2p_session_trans_speaker_start(1, 32), -1) << "a second client is refused";
    EXPECT_EQ(g_starts, 1);
    std::vector<Bytes> sent;
    for (UINT_T i = 0; i < 5; ++i) {
        sent.push_back(tone(160 + i, static_cast<uint8_t>(i)));
        feed_odd(talk_frame(31, 1000 + 20 * i, sent.back()));
    }
    ASSERT_TRUE(ravu_test::wait_until([] { return frames_seen() == 5; }));
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_frames, sent);
    // The callback reports G.711 mu-law at 8000 Hz, 16 data bits and channel field 0.
    EXPECT_EQ(g_formats[0].audio_codec, RAVU_CODEC_AUDIO_G711U);
    EXPECT_EQ(g_formats[0].audio_sample, 8000u);
    EXPECT_EQ(g_formats[0].audio_databits, 16u);
    EXPECT_EQ(g_formats[0].audio_channel, 0u);
}

// With nobody talking the thread sleeps (a fixed 300 ms pause took three or
// four turns a second); an accepted start wakes it to read the frames.
TEST_F(TalkbackTest, IdleThreadSleepsUntilAStartIsAccepted)
{
    const auto turns = [] { return p2p_ctl().talk.turns.load(); };
    // Waiting for the first turn makes sure the thread runs before its idle turns are counted over
    // two one-second windows.
    ASSERT_TRUE(ravu_test::wait_until([&] { return turns() > 0; }));
    for (int window = 0; window < 2; ++window) {
        EXPECT_LE(ravu_test::turns_in_a_second(turns), ravu_test::kIdleTurnsPerWindow)
            << "the talkback thread turns with nobody talking";
    }
    engine_.set_clock(5000);
    ASSERT_EQ(__p2p_session_trans_speaker_start(0, 31), 0);
    feed_odd(talk_frame(31, 1000, tone(160, 7)));
    ASSERT_TRUE(ravu_test::wait_until([] { return frames_seen() == 1; }));
}

TEST_F(TalkbackTest, WrongRequestAndEarlyFramesAreDropped)
{
    // With the clock at 100, the first frame's ts of 1000 is the base. 7020 is 6020 ms ahead with
    // no time elapsed, so it is dropped, while 5900 is 4900 ahead and kept. 900 lies before the
    // base and is dropped, leaving tones 1, 4 and 6.
    engine_.set_clock(100);
    ASSERT_EQ(__p2p_session_trans_speaker_start(0, 31), 0);
    feed_odd(talk_frame(31, 1000, tone(80, 1))); // first: sets the base
    feed_odd(talk_frame(99, 1020, tone(80, 2))); // wrong reqId
    feed_odd(talk_frame(31, 7020, tone(80, 3))); // 6 s ahead of no elapsed time
    feed_odd(talk_frame(31, 5900, tone(80, 4))); // within the 5 s allowance
    feed_odd(talk_frame(31, 900, tone(80, 5)));  // before the first: wraps, dropped
    feed_odd(talk_frame(31, 1040, tone(80, 6)));
    ASSERT_TRUE(ravu_test::wait_until([] { return frames_seen() == 3; }));
    // Dropped frames do not end the talkback: session 0 still holds the speaker.
    EXPECT_EQ(holder(), kHandle);
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_frames, (std::vector<Bytes>{tone(80, 1), tone(80, 4), tone(80, 6)}));
}

TEST_F(TalkbackTest, WallClockSetBackChangesNothing)
{
    // The real monotonic clock: the wall clock jumps do not reach it.
    timeval before{};
    ASSERT_EQ(plat_gettimeofday(&before), 0);
    ASSERT_EQ(__p2p_session_trans_speaker_start(0, 31), 0);
    feed_odd(talk_frame(31, 1000, tone(40, 1)));
    ASSERT_TRUE(ravu_test::wait_until([] { return frames_seen() == 1; }));
    timeval back = before;
    back.tv_sec -= 3600;
    // Setting the wall clock back an hour must neither drop the next in-order frame nor let one 60
    // s ahead through.
    ASSERT_EQ(plat_settimeofday(&back), 0);
    feed_odd(talk_frame(31, 1020, tone(40, 2)));
    feed_odd(talk_frame(31, 61000, tone(40, 3))); // a minute ahead: still early
    feed_odd(talk_frame(31, 1040, tone(40, 4)));
    const bool seen = ravu_test::wait_until([] { return frames_seen() == 3; });
    // The wall clock is restored before asserting, so a failed wait cannot leave it an hour behind
    // for later tests.
    ASSERT_EQ(plat_settimeofday(&before), 0);
    ASSERT_TRUE(seen);
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_frames, (std::vector<Bytes>{tone(40, 1), tone(40, 2), tone(40, 4)}));
}

TEST_F(TalkbackTest, EveryEndRaisesOneStopAndFreesTheSpeaker)
{
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    // Each case ends the talkback a different way. They are a spoilt mark, a header claiming 16353
    // bytes of audio so head and audio total 16385, a read failing with -13, and a stop command
    // whose repeat, finding nothing held, returns -1.
    const Case cases[] = {
        {"bad mark", [this] { feed_odd(talk_frame(31, 1, tone(10, 0), 0x12345679)); }},
        {"head and audio of 16385 bytes",
         [this] { feed_odd(talk_frame(31, 1, Bytes{}, P2P_CMD_MARK, 16385 - 32)); }},
        {"session gone", [this] { engine_.feed_result(-13); }},
        {"stop command, then the session's end",
         [] {
             EXPECT_EQ(__p2p_session_trans_speaker_stop(0), 0);
             EXPECT_EQ(__p2p_session_trans_speaker_stop(0), -1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_stops = 0;
        ASSERT_EQ(__p2p_session_trans_speaker_start(0, 31), 0);
        ASSERT_TRUE(ravu_test::wait_until([] { return holder() == kHandle; }));
        c.end();
        ASSERT_TRUE(ravu_test::wait_until([] { return g_stops >= 1 && holder() == -1; }));
        p2p_speaker_release(0); // the session's end finds nothing left to stop
        EXPECT_EQ(g_stops, 1);
        // Every way of ending passes 1 to the stop event.
        EXPECT_EQ(g_stop_arg, 1);
        // Session 1 taking and giving back the speaker shows it was freed, and leaves it free for
        // the next case.
        ASSERT_EQ(__p2p_session_trans_speaker_start(1, 32), 0) << "another client can take the speaker";
        EXPECT_EQ(__p2p_session_trans_speaker_stop(1), 0);
    }
}

} // namespace

} // namespace talkback_test
