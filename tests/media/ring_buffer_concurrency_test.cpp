// Threads against the ring: writers on a video and an audio channel, readers
// of every kind, lapped copies, and waits ended by a stop.
#include "media/ring/ring_buffer.h"
#include "media/ring/ring_buffer_internal.h"

#include "common/wait_until.h"
#include "ring_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ring_buffer_concurrency_test
{

namespace
{

using namespace std::chrono_literals;

// Channel numbers every test here uses; the reader helper treats any channel below 8 as video, so
// kMain reads as video and kAudio as audio.
constexpr int kMain = E_CHANNEL_VIDEO_MAIN;
constexpr int kAudio = E_CHANNEL_AUDIO;

// Collects invariant violations from every thread.
class Violations
{
public:
    // Keeps at most 20 messages for the report but counts every violation, so the final check on
    // count() sees all of them while text() stays short.
    void add(const std::string& what)
    {
        // Every reader thread and the recorder thread report through the same object, so the list
        // and the count change only under the lock.
        std::lock_guard<std::mutex> g(lock_);
        if (list_.size() < 20) {
            list_.push_back(what);
        }
        ++count_;
    }
    // Read only after every thread has been joined, which is why it takes no lock.
    int count() const { return count_; }
    std::string text() const
    {
        std::string s;
        for (const auto& l : list_) {
            s += l + "\n";
        }
        return s;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> list_;
    int count_ = 0;
};

// What one reader has seen, and the checks on each frame it gets.
struct ReaderCheck {
    // Put at the front of every message and in the frame summary printed at the end.
    const char* name;
    int channel;
    // Chooses the video or audio getter and turns on the rule that a start or a skip must land on
    // an I-frame.
    bool video;
    bool monotonic = true; // false for a reader that is reset from outside
    Violations* bad = nullptr;
    // seqNo of the last frame accepted; with started it forms the reader's position for the order
    // checks.
    uint32_t last = 0;
    // False until the first frame and again after restart(); while false, the order check is
    // skipped and a video reader must begin at an I-frame.
    bool started = false;
    // Counts every frame checked, late copies and retries included; the test needs more than 20
    // per reader.
    uint64_t frames = 0;
    // Copies the ring reported as OPRT_RING_FRAME_LATE; these are expected under load and are not
    // violations.
    uint64_t late = 0;
    // 200 KiB holds the largest frame the writers make: a video I-frame is under 120000 bytes.
    std::vector<uint8_t> buf = std::vector<uint8_t>(200 * 1024);

    void fail(const std::string& what, const Ring_Buffer_Node_S* n)
    {
        bad->add(std::string(name) + ": " + what + " (seqNo " + std::to_string(n->seqNo) + ", last " +
                 std::to_string(last) + ")");
    }

    // Copies the frame and checks content and order. `pause` runs between get and copy.
    void check(const Ring_Buffer_Node_S* n, bool retry, const std::function<void()>& pause = nullptr)
    {
        // The channel is checked on the live node before the snapshot, so a node handed out for
        // the wrong channel is reported even if the copy later fails.
        if (n->channel != static_cast<UINT_T>(channel)) {
            fail("node of another channel", n);
        }
        // The node is copied before the pause, so the copy and the checks below use the fields as
        // they were at get time while the writer moves on.
        const Ring_Buffer_Node_S node = *n;
        if (pause) {
            pause();
        }
        // 0 means a whole copy, OPRT_RING_FRAME_LATE means the bytes were reused and nothing is
        // checked, and any other result is a violation.
        const int r = ravu_ipc_ring_buffer_copy_frame(&node, buf.data(), static_cast<UINT_T>(buf.size()));
        if (r == 0) {
            // make_payload stamps channel and seqNo into the bytes, so a copy mixing two frames or
            // taken from another channel fails here.
            if (!ringtest::payload_ok(buf.data(), node.size, static_cast<uint32_t>(channel), node.seqNo)) {
                fail("torn or foreign payload", n);
            }
        } else if (r == OPRT_RING_FRAME_LATE) {
            ++late;
        } else {
            fail("copy refused " + std::to_string(r), n);
        }
        const bool isI = node.type == E_VIDEO_I_FRAME;
        // A retry must give back the node already seen; it is counted and leaves last unchanged,
        // so it skips the order checks.
        if (started && retry && node.seqNo == last) {
            ++frames;
            return;
        }
        // seq_diff compares across the 32-bit wrap; a result of 0 or less means the same or an
        // older frame. The reset reader is exempt because clean_user_state can move it back.
        if (started && monotonic && ring::seq_diff(node.seqNo, last) <= 0) {
            fail("sequence not increasing", n);
        }
        // Any video frame that is not last + 1 is a start or a skip and must be an I-frame; with
        // I-frames at 1, 26, 51, a jump from 40 to 51 passes and one from 40 to 45 fails.
        if (video && (!started || node.seqNo != last + 1) && !isI) {
            fail(started ? "skip not to an I-frame" : "start not at an I-frame", n);
        }
        last = node.seqNo;
        started = true;
        ++frames;
    }
    // After an anchor the reader starts again (possibly further back).
    void restart() { started = false; }
};

// SetUp clears what an earlier test left and puts ringtest::short_sleep in place of the ring's
// sleep; TearDown stops, uninits and removes the hooks again.
class RingBufferConcurrency : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ravu_ipc_ring_buffer_uninit();
        ravu_ipc_ring_buffer_set_time_hooks(ringtest::short_sleep, nullptr);
    }
    void TearDown() override
    {
        // Stop comes before uninit, so anything still waiting inside the ring returns first.
        ravu_ipc_ring_buffer_stop();
        ravu_ipc_ring_buffer_uninit();
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, nullptr);
    }
};

// The fixed seed makes the sizes repeat each run. Frames 1, 26, 51, … are I-frames of 20000–119999
// bytes, the rest 300–15299 bytes, and each payload carries s, which must equal the ring's seqNo
// because numbering starts at 1 and every append must succeed.
void video_writer(uint32_t frames)
{
    std::mt19937 rnd(1);
    for (uint32_t s = 1; s <= frames; ++s) {
        const bool iframe = s % 25 == 1;
        const uint32_t size = iframe ? 20000 + rnd() % 100000 : 300 + rnd() % 15000;
        const auto p = ringtest::make_payload(kMain, s, size, 7);
        EXPECT_EQ(ravu_ipc_ring_buffer_append_data(kMain, p.data(), static_cast<UINT_T>(p.size()),
                                                   iframe ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, s),
                  0);
        // Pacing of 300 µs per frame keeps the run near a second of appends, giving the readers
        // time to be overtaken, lapped and reset.
        std::this_thread::sleep_for(300us);
    }
}

// Same scheme on the audio channel with its own seed and 320–639-byte frames.
void audio_writer(uint32_t frames)
{
    std::mt19937 rnd(2);
    for (uint32_t s = 1; s <= frames; ++s) {
        const auto p = ringtest::make_payload(kAudio, s, 320 + rnd() % 320, 7);
        EXPECT_EQ(ravu_ipc_ring_buffer_append_data(kAudio, p.data(), static_cast<UINT_T>(p.size()),
                                                   E_AUDIO_FRAME, s),
                  0);
        std::this_thread::sleep_for(300us);
    }
}

// Two writers, eight readers (fast, stalling, retrying, slow to copy, reset
// from outside, an anchoring recorder on video and audio, fast and stalling
// audio): no torn or foreign frame, order kept, skips land on I-frames, and
// audio after an anchor starts after the anchored video frame.
TEST_F(RingBufferConcurrency, TwoWritersEightReadersNeverSeeATornOrForeignFrame)
{
    // Both channels get a 10 s buffer; audio's 125 kbit/s is far smaller than video's 1024.
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kMain, 1024, 25, 10, nullptr), 0);
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kAudio, 125, 25, 10, nullptr), 0);
    Violations bad;
    // Ends the reader, recorder and resetter loops once the writers are done.
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Held by unique_ptr so each ReaderCheck keeps its address while the vector grows; the threads
    // hold raw pointers to them.
    std::vector<std::unique_ptr<ReaderCheck>> checks;
    // Registers a ReaderCheck and starts a thread that calls body over and over until done,
    // passing a round counter starting at 1; the pointer returned lets the caller change the
    // check's fields.
    auto reader = [&](const char* name, int channel, int slot, auto body) {
        checks.push_back(std::make_unique<ReaderCheck>(ReaderCheck{name, channel, channel < 8}));
        ReaderCheck* c = checks.back().get();
        c->bad = &bad;
        threads.emplace_back([&done, c, slot, body] {
            // The seed mixes slot and channel, so readers pause differently from each other but
            // the same way each run.
            std::mt19937 rnd(static_cast<unsigned>(slot * 31 + c->channel));
            uint64_t round = 0;
            while (!done.load()) {
                body(*c, slot, rnd, ++round);
            }
        });
        return c;
    };
    auto get = [](ReaderCheck& c, int slot, BOOL_T retry) {
        return c.video ? ravu_ipc_ring_buffer_get_video_frame(c.channel, slot, retry)
                       : ravu_ipc_ring_buffer_get_audio_frame(c.channel, slot, retry);
    };
    auto plain = [get](ReaderCheck& c, int slot, std::mt19937&, uint64_t) {
        if (const Ring_Buffer_Node_S* n = get(c, slot, 0)) {
            c.check(n, false);
        }
    };
    // Every 20th round it sleeps 0–119 ms, long enough to fall behind and be moved ahead by the
    // ring.
    auto stalling = [get](ReaderCheck& c, int slot, std::mt19937& rnd, uint64_t round) {
        if (const Ring_Buffer_Node_S* n = get(c, slot, 0)) {
            c.check(n, false);
        }
        if (round % 20 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 120));
        }
    };
    reader("video fast", kMain, E_USER_P2P_USER, plain);
    reader("video stalling", kMain, E_USER_P2P_USER + 1, stalling);
    // After each fresh frame it asks again with retry set, which must return the same frame;
    // check(…, true) accepts the repeated seqNo.
    reader("video retrying", kMain, E_USER_P2P_USER + 2,
           [get](ReaderCheck& c, int slot, std::mt19937&, uint64_t) {
               if (const Ring_Buffer_Node_S* n = get(c, slot, 0)) {
                   c.check(n, false);
                   if (const Ring_Buffer_Node_S* again = get(c, slot, 1)) {
                       c.check(again, true);
                   }
               }
           });
    // Waits up to 60 ms between get and copy, so the writer often reuses the frame's bytes and the
    // copy must come back late rather than torn.
    reader("video slow copy", kMain, E_USER_P2P_USER + 3,
           [get](ReaderCheck& c, int slot, std::mt19937& rnd, uint64_t) {
               if (const Ring_Buffer_Node_S* n = get(c, slot, 0)) {
                   const auto pause = std::chrono::microseconds(rnd() % 60000);
                   c.check(n, false, [pause] { std::this_thread::sleep_for(pause); });
               }
           });
    // The resetter cleans this slot every 7 ms, so its seqNo can go backwards; order is not
    // checked, but each restart must still be at an I-frame.
    ReaderCheck* reset = reader("video reset", kMain, E_USER_RTSP, plain);
    reset->monotonic = false;
    // The recorder reads video and audio through one slot and anchors for pre-record now and then.
    ReaderCheck recVideo{"recorder video", kMain, true};
    ReaderCheck recAudio{"recorder audio", kAudio, false};
    recVideo.bad = recAudio.bad = &bad;
    threads.emplace_back([&] {
        const int slot = E_USER_STREAM_STORAGE;
        uint32_t anchoredSync = 0;
        bool audioPending = false;
        for (uint64_t round = 1; !done.load(); ++round) {
            // On rounds 1, 151, 301, … the slot is anchored 50 frames back with the overlap check
            // on; after a success both checks restart, since the reader may move backwards.
            if (round % 150 == 1 && ravu_ipc_ring_buffer_anchor_user(kMain, slot, 50, 1) == 0) {
                recVideo.restart();
                recAudio.restart();
                // The slot's internal state shows which video node it was anchored to; read_node
                // fills the snapshot and its result decides whether the audio check below applies.
                const ring::Ring_Buffer_User_S& u = ring::ctl().channel[kMain].user[slot];
                ring::NodeSnap s;
                audioPending = ring::read_node(ring::ctl().channel[kMain], u.nodeIndex, u.seqNo, s);
                anchoredSync = s.syncSeq;
            }
            if (const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(kMain, slot, 0)) {
                recVideo.check(n, false);
            }
            if (const Ring_Buffer_Node_S* a = ravu_ipc_ring_buffer_get_audio_frame(kAudio, slot, 0)) {
                // The first audio frame after an anchor must have a syncSeq strictly after the
                // anchored video frame's, so recorded audio never starts before the video does.
                if (audioPending && ring::seq_diff(a->syncSeq, anchoredSync) <= 0) {
                    bad.add("recorder audio starts before the anchored video frame");
                }
                audioPending = false;
                recAudio.check(a, false);
            }
        }
    });
    // Slots are per channel, so the audio readers reuse the video readers' slot numbers without
    // sharing state.
    reader("audio fast", kAudio, E_USER_P2P_USER, plain);
    reader("audio stalling", kAudio, E_USER_P2P_USER + 1, stalling);

    std::thread resetter([&done] {
        while (!done.load()) {
            ravu_ipc_ring_buffer_clean_user_state(kMain, E_USER_RTSP);
            std::this_thread::sleep_for(7ms);
        }
    });
    // Each writer appends 3000 frames; the main thread joins both before ending the readers.
    std::thread vw(video_writer, 3000);
    std::thread aw(audio_writer, 3000);
    vw.join();
    aw.join();
    // done is set only after the stop, so a reader that returns from a stopped wait leaves its
    // loop on the next check of done.
    ravu_ipc_ring_buffer_stop(); // ends every wait
    done = true;
    resetter.join();
    for (auto& t : threads) {
        t.join();
    }
    // Over 20 frames per reader shows that no reader hung or starved; the counts are printed to
    // show how often each was late.
    for (const auto& c : checks) {
        std::printf("%-16s frames %6llu late %4llu\n", c->name, static_cast<unsigned long long>(c->frames),
                    static_cast<unsigned long long>(c->late));
        EXPECT_GT(c->frames, 20u) << c->name;
    }
    for (const ReaderCheck* c : {&recVideo, &recAudio}) {
        std::printf("%-16s frames %6llu late %4llu\n", c->name, static_cast<unsigned long long>(c->frames),
                    static_cast<unsigned long long>(c->late));
        EXPECT_GT(c->frames, 20u) << c->name;
    }
    EXPECT_EQ(bad.count(), 0) << bad.text();
}

} // namespace

namespace
{

// Where the reader pauses: between get and copy, or halfway through the copy
// (the copy seam), which only a check after the copy can catch.
enum class Pause { BeforeCopy, InsideCopy };

// Set by the reader before each copy and read by the copy hook on the ring's copying thread, hence
// atomic.
std::atomic<int64_t> g_copyPauseUs{0};
// Installed as the copy hook, so the ring calls it in the middle of a copy and the pause falls
// inside the copy.
void pause_inside_copy(const Ring_Buffer_Node_S*)
{
    std::this_thread::sleep_for(std::chrono::microseconds(g_copyPauseUs.load()));
}

// TearDown removes the copy hook before the base TearDown, so later tests copy without a pause.
class RingBufferLappedConcurrency : public RingBufferConcurrency, public ::testing::WithParamInterface<Pause>
{
protected:
    void TearDown() override
    {
        ravu_ipc_ring_buffer_set_copy_hook(nullptr);
        RingBufferConcurrency::TearDown();
    }
};

// A reader pauses while the writer runs at twice the channel's bit rate:
// every copy that comes back whole is the right frame, and overwritten frames
// are reported late (both outcomes must occur).
TEST_P(RingBufferLappedConcurrency, LappedCopiesAreAlwaysFlagged)
{
    // At 640 bytes a frame the pool holds about 25 frames, and the writer adds one each
    // millisecond or more; a pause of up to 50 ms therefore often laps the held frame and often
    // does not.
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kMain, 64, 25, 2, nullptr), 0); // 16384-byte pool
    const bool inside = GetParam() == Pause::InsideCopy;
    if (inside) {
        ravu_ipc_ring_buffer_set_copy_hook(pause_inside_copy);
    }
    std::atomic<bool> done{false};
    // Append results are ignored; only what the reader sees is checked.
    std::thread writer([&done] {
        for (uint32_t s = 1; !done.load(); ++s) {
            const auto p = ringtest::make_payload(kMain, s, 640, 3);
            ravu_ipc_ring_buffer_append_data(kMain, p.data(), static_cast<UINT_T>(p.size()),
                                             s % 25 == 1 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, s);
            std::this_thread::sleep_for(1ms);
        }
    });
    Violations bad;
    ReaderCheck c{"lapped", kMain, true};
    c.bad = &bad;
    std::mt19937 rnd(5);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Runs until at least 10 late and 10 whole copies have been seen, or 20 s have passed; both
    // outcomes are required below.
    while ((c.late < 10 || c.frames - c.late < 10) && std::chrono::steady_clock::now() < deadline) {
        if (const Ring_Buffer_Node_S* n = ravu_ipc_ring_buffer_get_video_frame(kMain, E_USER_P2P_USER, 0)) {
            const auto pause = std::chrono::microseconds(rnd() % 50000);
            // InsideCopy hands the pause to the copy hook and checks with no pause of its own;
            // BeforeCopy pauses between get and copy.
            if (inside) {
                g_copyPauseUs = pause.count();
                c.check(n, false);
            } else {
                c.check(n, false, [pause] { std::this_thread::sleep_for(pause); });
            }
        }
    }
    done = true;
    writer.join();
    EXPECT_GE(c.late, 10u);
    EXPECT_GE(c.frames - c.late, 10u);
    EXPECT_EQ(bad.count(), 0) << bad.text();
}

// Names the two instances after their Pause values.
INSTANTIATE_TEST_SUITE_P(Pauses, RingBufferLappedConcurrency,
                         ::testing::Values(Pause::BeforeCopy, Pause::InsideCopy),
                         [](const ::testing::TestParamInfo<Pause>& i) {
                             return i.param == Pause::BeforeCopy ? std::string("BeforeCopy")
                                                                 : std::string("InsideCopy");
                         });

// Polls of waiting readers are counted so that a test knows a wait has begun.
std::atomic<uint32_t> g_polls{0};
// Counts each poll sleep of a waiting reader and sleeps 1 ms of real time, so a test sees that a
// wait has begun without it spinning.
void counting_sleep(UINT_T)
{
    ++g_polls;
    std::this_thread::sleep_for(1ms);
}

// FirstIFrame: a new reader finds no I-frame close enough; SkipToIFrame: a reader too far behind
// waits to skip; TargetFrame: a read for the next I-frame; AnchorOverlap: an anchor that must wait
// for a new I-frame.
enum class Wait { FirstIFrame, SkipToIFrame, TargetFrame, AnchorOverlap };
enum class Stop { Service, Slot };

struct StopCase {
    Wait wait;
    Stop stop;
};

class RingBufferStopConcurrency : public RingBufferConcurrency, public ::testing::WithParamInterface<StopCase>
{
};

// A reader waiting on a channel whose encoder delivers no I-frame any more
// returns once the service (or its slot) is stopped.
TEST_P(RingBufferStopConcurrency, WaitOnAStalledChannelEndsWithTheStop)
{
    // The same slot serves every case, including the recorder's anchor.
    constexpr int slot = E_USER_STREAM_STORAGE;
    ravu_ipc_ring_buffer_set_time_hooks(counting_sleep, nullptr);
    g_polls = 0;
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kMain, 1024, 25, 10, nullptr), 0);
    // Appends 64 zero bytes with pts 0; content does not matter for a wait.
    auto add = [](MEDIA_FRAME_TYPE_E t) {
        const uint8_t b[64] = {};
        ASSERT_EQ(ravu_ipc_ring_buffer_append_data(kMain, b, sizeof b, t, 0), 0);
    };
    // The only I-frame the channel ever gets, so every wait below has nothing to end it but a
    // stop.
    add(E_VIDEO_I_FRAME);
    const Wait wait = GetParam().wait;
    // For these two cases the slot first reads the I-frame, so it has started and is then left
    // behind.
    if (wait == Wait::SkipToIFrame || wait == Wait::AnchorOverlap) {
        ASSERT_NE(ravu_ipc_ring_buffer_get_video_frame(kMain, slot, 0), nullptr);
    }
    // 300 P-frames put the started reader far enough behind that it must skip to an I-frame; 100
    // put the only I-frame beyond a new reader's reach.
    for (int i = 0; i < (wait == Wait::SkipToIFrame ? 300 : 100); ++i) {
        add(E_VIDEO_PB_FRAME);
    }
    // Reading until null leaves the recorder past every frame, so an anchor with the overlap check
    // must wait for a new I-frame.
    if (wait == Wait::AnchorOverlap) { // the recorder has passed every frame
        while (ravu_ipc_ring_buffer_get_video_frame(kMain, slot, 0) != nullptr) {
        }
    }
    // The wait runs on its own thread; frames come back as pointers cast to intptr_t and the
    // anchor as 1 on success, so 0 means the wait ended without a frame.
    auto result = std::async(std::launch::async, [wait]() -> intptr_t {
        switch (wait) {
        case Wait::FirstIFrame:
        case Wait::SkipToIFrame:
            return reinterpret_cast<intptr_t>(ravu_ipc_ring_buffer_get_video_frame(kMain, slot, 0));
        case Wait::TargetFrame:
            return reinterpret_cast<intptr_t>(
                ravu_ipc_ring_buffer_get_next_target_frame(kMain, slot, 1, E_VIDEO_I_FRAME));
        case Wait::AnchorOverlap:
            return ravu_ipc_ring_buffer_anchor_user(kMain, slot, 50, 1) == 0 ? 1 : 0;
        }
        return 1;
    });
    // Three counted polls show the reader is waiting inside the ring; the timeout check below
    // confirms it has not returned.
    ravu_test::wait_until([] { return g_polls.load() >= 3; }, 10s);
    ASSERT_EQ(result.wait_for(0s), std::future_status::timeout) << "the reader did not wait";
    if (GetParam().stop == Stop::Service) {
        ravu_ipc_ring_buffer_stop();
    } else {
        ASSERT_EQ(ravu_ipc_ring_buffer_stop_user(kMain, slot), 0);
    }
    // After the stop the wait must end within 10 s and yield no frame and no anchor.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

// Six cases: the first two waits end by either stop, TargetFrame only by the service stop and
// AnchorOverlap only by the slot stop.
const StopCase kStopCases[] = {
    {Wait::FirstIFrame, Stop::Service},  {Wait::FirstIFrame, Stop::Slot},
    {Wait::SkipToIFrame, Stop::Service}, {Wait::SkipToIFrame, Stop::Slot},
    {Wait::TargetFrame, Stop::Service},  {Wait::AnchorOverlap, Stop::Slot},
};

// Indexes the names by the Wait value, so the array must follow the enum's order.
std::string stop_case_name(const ::testing::TestParamInfo<StopCase>& i)
{
    static const char* const waits[] = {"FirstIFrame", "SkipToIFrame", "TargetFrame", "AnchorOverlap"};
    return std::string(waits[static_cast<int>(i.param.wait)]) +
           (i.param.stop == Stop::Service ? "ServiceStop" : "SlotStop");
}

INSTANTIATE_TEST_SUITE_P(Waits, RingBufferStopConcurrency, ::testing::ValuesIn(kStopCases), stop_case_name);

} // namespace

// The three things that may end an append wait: an append to a watched channel, the waiter's own
// done flag, or the service stop.
enum class WaitEnd { WatchedAppend, Done, Stop };

class RingBufferAppendWaitConcurrency : public RingBufferConcurrency,
                                        public ::testing::WithParamInterface<WaitEnd>
{
};

// Passed as the wait's check callback with itself as the context; looks shows the wait has started
// calling it, and done ends the wait at the next call.
struct Waiter {
    std::atomic<int> looks{0};
    std::atomic<bool> done{false};
    static BOOL_T check(VOID_T* ctx)
    {
        auto* w = static_cast<Waiter*>(ctx);
        w->looks++;
        return w->done.load() ? TRUE : FALSE;
    }
};

// A reader that caught up sleeps until an append to a channel it watches, its
// own end (done, then a wake-up) or the service's stop, with no poll.
TEST_P(RingBufferAppendWaitConcurrency, AWaitEndsOnlyByWhatItWaitsFor)
{
    // Audio is set up only so it can be watched; the video channel is the one the waiter does not
    // watch.
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kMain, 1024, 25, 10, nullptr), 0);
    ASSERT_EQ(ravu_ipc_ring_buffer_init(kAudio, 64, 25, 10, nullptr), 0);
    // One bit per channel: the waiter watches audio alone.
    const UINT_T mask = 1U << kAudio;
    // The mark taken before the wait; the wait returns once the watched channels' mark differs
    // from it, or on done or stop.
    const UINT_T mark = ravu_ipc_ring_buffer_append_mark(mask);
    Waiter w;
    // The thread reports whether the audio mark moved, which is true only when a watched append
    // ended the wait.
    auto result = std::async(std::launch::async, [&] {
        ravu_ipc_ring_buffer_wait_append(mask, mark, 600000, Waiter::check, &w);
        return ravu_ipc_ring_buffer_append_mark(mask) != mark;
    });
    // The first call of the check callback shows the waiter is inside the wait.
    ravu_test::wait_until([&w] { return w.looks.load() != 0; }, 10s);
    ASSERT_GT(w.looks.load(), 0) << "the reader did not wait";
    // An append to a channel it does not watch changes nothing it waits for.
    const uint8_t b[64] = {};
    // A video append must leave the audio mark as it was and so must not end the wait.
    ASSERT_EQ(ravu_ipc_ring_buffer_append_data(kMain, b, sizeof b, E_VIDEO_I_FRAME, 0), 0);
    EXPECT_EQ(ravu_ipc_ring_buffer_append_mark(mask), mark);
    switch (GetParam()) {
    case WaitEnd::WatchedAppend:
        ASSERT_EQ(ravu_ipc_ring_buffer_append_data(kAudio, b, sizeof b, E_AUDIO_FRAME, 0), 0);
        break;
    case WaitEnd::Done:
        // done is set before the wake-up, so the woken waiter sees it at its next check and
        // returns.
        w.done = true;
        ravu_ipc_ring_buffer_wake_waiters();
        break;
    case WaitEnd::Stop:
        ravu_ipc_ring_buffer_stop();
        break;
    }
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    // Only a watched append changes the mark; done and stop end the wait with it unchanged.
    EXPECT_EQ(result.get(), GetParam() == WaitEnd::WatchedAppend);
}

std::string wait_end_name(const ::testing::TestParamInfo<WaitEnd>& i)
{
    static const char* const names[] = {"WatchedAppend", "Done", "Stop"};
    return names[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Ends, RingBufferAppendWaitConcurrency,
                         ::testing::Values(WaitEnd::WatchedAppend, WaitEnd::Done, WaitEnd::Stop),
                         wait_end_name);

} // namespace ring_buffer_concurrency_test
