// Playback and download over card trees written by slice_tool.py from the
// layout's tables alone, so playback is checked against Python, not against
// the recorder.
#include "common/file_util.h"
#include "sd_env.h"
#include "sd_json.h"

#include <cstring>
#include <fstream>
#include <set>

namespace sd_playback_test
{

namespace
{

using namespace sdtest;

constexpr UINT_T kT0 = 1700000000; // 2023-11-14 22:13:20 UTC

// Everything the playback callbacks hand over, kept under one mutex. The callbacks run on the
// playback thread while the test reads from its own.
struct Played {
    std::mutex lock;
    std::vector<std::pair<STORAGE_FRAME_HEAD_S, std::string>> video;
    std::vector<uint64_t> audio_ts;
    std::vector<UINT_T> video_types;
    std::set<std::thread::id> threads;
    // Number of SS_PB_FINISH events received.
    int finish = 0;
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        video.clear();
        audio_ts.clear();
        video_types.clear();
        threads.clear();
        finish = 0;
    }
    size_t videos()
    {
        std::lock_guard<std::mutex> g(lock);
        return video.size();
    }
    std::string video_bytes()
    {
        std::lock_guard<std::mutex> g(lock);
        std::string s;
        for (const auto& v : video) {
            s += v.second;
        }
        return s;
    }
};
// The callbacks get no test context, so their output goes into this global. SetUp, and some tests
// between cases, reset it.
Played g_played;

void on_event(UINT_T, SS_PB_EVENT_E e, VOID_T*)
{
    std::lock_guard<std::mutex> g(g_played.lock);
    // The comparison adds 1 for a finish event and 0 for any other event.
    g_played.finish += e == SS_PB_FINISH;
}
void on_video(UINT_T, MEDIA_FRAME_S* f)
{
    std::lock_guard<std::mutex> g(g_played.lock);
    // Aggregate initialisation fills the head's fields in declaration order. The order here must
    // follow STORAGE_FRAME_HEAD_S: type, size, timestamp, pts.
    STORAGE_FRAME_HEAD_S h{static_cast<UINT_T>(f->type), f->size, f->timestamp, f->pts};
    g_played.video.emplace_back(h, std::string(reinterpret_cast<char*>(f->p_buf), f->size));
    g_played.video_types.push_back(static_cast<UINT_T>(f->type));
    g_played.threads.insert(std::this_thread::get_id());
}
void on_audio(UINT_T, MEDIA_FRAME_S* f)
{
    std::lock_guard<std::mutex> g(g_played.lock);
    g_played.audio_ts.push_back(f->timestamp);
}

// A constant clock: any two readings differ by zero. The time spent handing a frame over then
// counts as nothing, and pacing waits equal the pure timestamp gaps.
UINT64_T fixed_clock()
{
    return 5000;
}

class SdPlaybackPeer : public ::testing::Test
{
protected:
    // The clock hook is set before the environment starts, so playback never reads the real clock.
    void SetUp() override
    {
        g_played.reset();
        ravu_ipc_ss_pb_set_clock_hook(fixed_clock);
        env_.start(0, uint64_t{kT0} * 1000);
    }
    // Removes the hook so that later tests pace on the real clock.
    void TearDown() override { ravu_ipc_ss_pb_set_clock_hook(nullptr); }

    // Writes events with slice_tool: each {"start","length",...} as its
    // write command takes them.
    void write_tree(const std::string& events_json)
    {
        const std::string d = fixtures();
        const std::string spec = env_.dir_.path() + "/spec.json";
        // The PCM fixture gives the events audio records besides the H.264 video.
        std::ofstream(spec) << "{\"h264\":\"" << d << "/rec_1280x720_30s.h264\",\"pcm\":\"" << d
                            << "/rec_tone_30s.pcm\",\"events\":" << events_json << "}";
        int rc = 0;
        ravu_test::run_command(slice_tool() + " write " + env_.base + " " + spec + " 2>&1", &rc);
        ASSERT_EQ(rc, 0);
    }

    // Starts the download of f (any earlier one cancelled) and waits for its
    // end status.
    void download_to_its_status(SS_FILE_TIME_TS_S f)
    {
        // The status call's result is ignored: with no download running there may be nothing to
        // cancel.
        ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE);
        ASSERT_EQ(ravu_ipc_ss_donwload_pre(0, &f), 0);
        ASSERT_EQ(ravu_ipc_ss_download_set_status(0, SS_DL_START), 0);
        // The test waits only for the first status. Callers then check that it is exactly one
        // finished pair.
        ASSERT_TRUE(ravu_test::wait_until([] {
            std::lock_guard<std::mutex> g(session().lock);
            return !session().statuses.empty();
        }));
    }

    // Events of 2023-11-14 for playback index `idx`, sorted by start time so tests can pick them
    // by position. A failed query leaves `arr` null and gives an empty list; `rc` receives the
    // query's return code when asked.
    std::vector<SS_FILE_TIME_TS_S> day(UINT_T idx = 0, int* rc = nullptr)
    {
        SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
        const int r = ravu_ipc_pb_query_by_day(idx, 2023, 11, 14, &arr);
        if (rc != nullptr) {
            *rc = r;
        }
        std::vector<SS_FILE_TIME_TS_S> out;
        if (arr != nullptr) {
            out.assign(arr->file_arr, arr->file_arr + arr->file_count);
            ravu_ipc_pb_query_free_ts_arr(arr);
        }
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.start_timestamp < b.start_timestamp; });
        return out;
    }

    std::string event_dir(UINT_T start, int shown)
    {
        char name[32];
        // For example, start 1700000000 and shown 12 give "/2023/11/14/1700000000_0012". An open
        // event's folder carries 0 as its shown length.
        std::snprintf(name, sizeof(name), "/2023/11/14/%010u_%04d", start, shown);
        return env_.base + name;
    }

    SdEnv env_;
};

// Month and day queries over a tree with a typed event, two open events and one whose name gives a
// length of 3601 but whose .info is damaged. The tree also holds folders that are not valid days
// or events.
TEST_F(SdPlaybackPeer, QueriesListValidDaysAndEvents)
{
    write_tree("[{\"start\":1700000000,\"length\":12,\"type\":1},"
               "{\"start\":1700000100,\"length\":25,\"damage\":[\"open\"]},"
               "{\"start\":1700000200,\"length\":5,\"damage\":[\"open\"]},"
               "{\"start\":1700000300,\"length\":6,\"name_length\":3601,\"damage\":[\"bad_info\"]}]");
    ::mkdir((env_.base + "/2023/11/32").c_str(), 0755);
    ::mkdir((env_.base + "/2023/11/ab").c_str(), 0755);
    ::mkdir((env_.base + "/2023/11/14/not_an_event").c_str(), 0755);
    UINT_T bitmap = 0;
    ASSERT_EQ(ravu_ipc_pb_query_by_month(2023, 11, &bitmap), 0);
    // Only day 14 holds events, so only bit 14 is set (16384). The folders "32" and "ab" set
    // nothing.
    EXPECT_EQ(bitmap, 1u << 14);
    ASSERT_EQ(ravu_ipc_pb_query_by_month(2023, 10, &bitmap), 0);
    EXPECT_EQ(bitmap, 0u);

    const auto list = day();
    // Open events reach to the end of their last whole record, the one with
    // only slice 0000 too.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].type, 1u);
    EXPECT_EQ(list[0].end_timestamp, 1700000012u);
    EXPECT_EQ(list[1].end_timestamp, 1700000125u);
    EXPECT_EQ(list[2].end_timestamp, 1700000205u);
    // The end comes from the length in the folder name, 3601, not from the 6 seconds actually
    // written.
    EXPECT_EQ(list[3].end_timestamp, 1700000300u + 3601);
    EXPECT_EQ(list[3].type, 0u); // unreadable .info

    SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
    // Index 10 is refused with -2, while index 0 answers the same day.
    EXPECT_EQ(ravu_ipc_pb_query_by_day(10, 2023, 11, 14, &arr), -2);
    // Adds 50 empty event folders on top of the four events. With that many, the day query fails
    // with -1 and returns no list.
    for (int k = 0; k < 50; ++k) {
        ::mkdir((env_.base + "/2023/11/14/" + std::to_string(1700001000 + k) + "_0001").c_str(), 0755);
    }
    int rc = 0;
    EXPECT_TRUE(day(0, &rc).empty());
    EXPECT_EQ(rc, -1);
}

TEST_F(SdPlaybackPeer, SeekFindsTheSliceAndTheIFrame)
{
    write_tree("[{\"start\":1700000000,\"length\":30},"
               "{\"start\":1700000100,\"length\":30,\"damage\":[\"missing_slice:10\"]},"
               "{\"start\":1700000200,\"length\":12,\"damage\":[\"big_record\"]},"
               "{\"start\":1700000300,\"length\":12,\"damage\":[\"trunc_tail\"]},"
               "{\"start\":1700000400,\"length\":12,\"damage\":[\"zero_tail\"]}]");
    const auto list = day();
    ASSERT_EQ(list.size(), 5u);
    struct Case {
        size_t event;
        UINT_T offset;
        int rc;
        long long first_ts_s; // offset of the first played frame, -1 none
    };
    const Case cases[] = {
        {0, 15, 0, 14},  // slice 10, the I-frame before second 15
        {0, 0, 0, 0},    // first second: the first I-frame
        {1, 15, 0, 20},  // slice 10 missing: slice 20 within 15 numbers
        {2, 11, -1, -1}, // a 512001-byte record fails the seek
        {3, 11, 0, 10},  // truncated tail
        {4, 11, 0, 10},  // zero-filled tail
    };
    for (const Case& c : cases) {
        // The trace tags each case as event × 100 + offset; for example, event 2 at second 11
        // shows as 211.
        SCOPED_TRACE(c.event * 100 + c.offset);
        SS_FILE_TIME_TS_S f = list[c.event];
        // A fresh playback each time: no frame of the last case still in flight.
        ravu_ipc_ss_pb_stop(0);
        g_played.reset();
        ASSERT_EQ(ravu_ipc_ss_pb_start(0, on_event, on_video, on_audio), 0);
        // Paused before the seek, so nothing plays until the resume below. The first frame
        // recorded is then the seek's landing point.
        ASSERT_EQ(ravu_ipc_ss_pb_set_status(0, SS_PB_PAUSE), 0);
        EXPECT_EQ(ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp + c.offset), c.rc);
        if (c.rc != 0) {
            continue;
        }
        ASSERT_EQ(ravu_ipc_ss_pb_set_status(0, SS_PB_RESUME), 0);
        ASSERT_TRUE(ravu_test::wait_until([] { return g_played.videos() > 0; }));
        // Pausing right after the first frame keeps later frames from piling up while the checks
        // run.
        ASSERT_EQ(ravu_ipc_ss_pb_set_status(0, SS_PB_PAUSE), 0);
        std::lock_guard<std::mutex> g(g_played.lock);
        EXPECT_EQ(g_played.video[0].first.type, static_cast<UINT_T>(E_VIDEO_I_FRAME));
        // For the first case this is (1700000000 + 14) × 1000: the I-frame of second 14, before
        // the asked second 15.
        EXPECT_EQ(g_played.video[0].first.timestamp, (uint64_t{f.start_timestamp} + c.first_ts_s) * 1000);
    }
    SS_FILE_TIME_TS_S f = list[0];
    // A seek one second past the event's end is refused.
    EXPECT_EQ(ravu_ipc_ss_pb_seek(0, &f, f.end_timestamp + 1), -1);
}

// Three 12-s events back to back play as one stream across event boundaries. Pausing stops the
// flow, and muting stops audio.
TEST_F(SdPlaybackPeer, ChainedEventsPlayThroughWithPauseResumeAndMute)
{
    write_tree("[{\"start\":1700000000,\"length\":12},{\"start\":1700000012,\"length\":12},"
               "{\"start\":1700000024,\"length\":12}]");
    const auto list = day();
    ASSERT_EQ(list.size(), 3u);
    // What slice_tool reads from the three events, end to end.
    std::string all;
    for (const auto& e : list) {
        // Each event is demuxed by slice_tool into its own folder. The concatenated video is the
        // reference the played bytes are checked against.
        const std::string out = env_.dir_.path() + "/dm" + std::to_string(e.start_timestamp);
        int rc = 0;
        slice_tool_ask({"demux", event_dir(e.start_timestamp, 12), out}, &rc);
        all += ravu_test::read_file(out + "/v.h264");
    }
    ASSERT_EQ(ravu_ipc_ss_pb_start(0, on_event, on_video, on_audio), 0);
    SS_FILE_TIME_TS_S f = list[0];
    // Seeking to second 5 lands on the I-frame of second 4, as checked below.
    ASSERT_EQ(ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp + 5), 0);
    ASSERT_TRUE(ravu_test::wait_until([] { return g_played.videos() > 100; }));
    ASSERT_EQ(ravu_ipc_ss_pb_set_status(0, SS_PB_PAUSE), 0);
    const size_t paused_at = g_played.videos();
    for (int k = 0; k < 20; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One frame may already be on its way when the pause takes effect, hence the + 1.
    EXPECT_LE(g_played.videos(), paused_at + 1);
    ASSERT_EQ(ravu_ipc_ss_pb_set_status(0, SS_PB_MUTE), 0);
    size_t audio_at_mute = 0;
    {
        std::lock_guard<std::mutex> g(g_played.lock);
        audio_at_mute = g_played.audio_ts.size();
    }
    ASSERT_EQ(ravu_ipc_ss_pb_set_status(0, SS_PB_RESUME), 0);
    // A single fragment-end report, naming the third event, shows that playback ran through the
    // first two into the last.
    ASSERT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> g(session().lock);
        return !session().fragment_ends.empty();
    }));
    {
        std::lock_guard<std::mutex> g(session().lock);
        ASSERT_EQ(session().fragment_ends.size(), 1u);
        EXPECT_EQ(session().fragment_ends[0].start_timestamp, list[2].start_timestamp);
        EXPECT_EQ(session().fragment_ends[0].end_timestamp, list[2].end_timestamp);
    }
    {
        std::lock_guard<std::mutex> g(g_played.lock);
        EXPECT_LE(g_played.audio_ts.size(), audio_at_mute + 1) << "audio played while muted";
        // Every video frame came from one thread: playback did not start a new thread for each
        // event.
        EXPECT_EQ(g_played.threads.size(), 1u);
        EXPECT_EQ(g_played.video.front().first.timestamp, (uint64_t{f.start_timestamp} + 4) * 1000);
    }
    // Exactly the recorded frames from the seek point on, and a clean decode.
    const std::string played = g_played.video_bytes();
    ASSERT_LE(played.size(), all.size());
    // Playback started inside the first event and ran to the end of the third, so the played bytes
    // must be the exact tail of the concatenated demux.
    EXPECT_TRUE(all.compare(all.size() - played.size(), played.size(), played) == 0);
    const std::string file = env_.dir_.path() + "/played.h264";
    std::ofstream(file, std::ios::binary) << played;
    const Probe p = probe_h264(file);
    EXPECT_TRUE(p.clean);
    // The decoder must see as many frames as were handed over, and no errors.
    EXPECT_EQ(p.frames, static_cast<int>(g_played.videos()));
    ravu_ipc_ss_pb_stop(0);
}

TEST_F(SdPlaybackPeer, PacingWaitsForTheGapLessTheHandOverAndH265TypesAreMarked)
{
    // A 3-s event with codec 4 in the spec. The test expects 75 video frames, 25 a second.
    write_tree("[{\"start\":1700000000,\"length\":3,\"codec\":4}]");
    const auto list = day();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(ravu_ipc_ss_pb_start(0, on_event, on_video, on_audio), 0);
    SS_FILE_TIME_TS_S f = list[0];
    ASSERT_EQ(ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp), 0);
    ASSERT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> g(session().lock);
        return !session().fragment_ends.empty();
    }));
    std::thread::id pb;
    {
        std::lock_guard<std::mutex> g(g_played.lock);
        ASSERT_EQ(g_played.video.size(), 75u);
        pb = *g_played.threads.begin();
        // Every delivered video type must be one of the two values 0x100 or 0x101, whatever type
        // the records carry.
        for (UINT_T t : g_played.video_types) {
            EXPECT_TRUE(t == 0x100 || t == 0x101) << t;
        }
    }
    // 40 ms between video frames, audio at the same time stamp, a hand-over
    // that takes no time on the fixed clock: 32 ms before each later video frame.
    std::vector<uint32_t> waits;
    {
        std::lock_guard<std::mutex> g(Clock::waits_lock);
        for (const auto& s : Clock::sleeps) {
            // Only sleeps of the playback thread count, and sleeps of 1000 are left out. What
            // remains are the waits between frames.
            if (s.first == pb && s.second != 1000) {
                waits.push_back(s.second);
            }
        }
    }
    // 75 frames give 74 gaps. The first frame is sent without a wait.
    EXPECT_EQ(waits, std::vector<uint32_t>(74, 32));
    ravu_ipc_ss_pb_stop(0);
}

// A download hands over every record of a 22-s event, head and data, exactly as stored in slices
// 0000, 0010 and 0020.
TEST_F(SdPlaybackPeer, DownloadHandsOverExactlyTheRecordedBytes)
{
    write_tree(
        "[{\"start\":1700000000,\"length\":22},{\"start\":1700000100,\"length\":5,\"damage\":[\"open\"]}]");
    const auto list = day();
    ASSERT_EQ(ravu_ipc_ss_pb_start(0, on_event, on_video, on_audio), 0);
    SS_FILE_TIME_TS_S f = list[0];
    EXPECT_EQ(ravu_ipc_ss_download_set_status(0, SS_DL_RESUME), -1); // not paused
    ASSERT_NO_FATAL_FAILURE(download_to_its_status(f));
    std::string got;
    {
        std::lock_guard<std::mutex> g(session().lock);
        // A finished download reports exactly one status, the pair {0, 100}.
        EXPECT_EQ(session().statuses, (std::vector<std::pair<unsigned, unsigned>>{{0, 100}}));
        // Each download is rebuilt as head bytes followed by data bytes, so the result compares
        // directly with the slice files.
        for (const auto& d : session().downloads) {
            got.append(reinterpret_cast<const char*>(&d.head), sizeof(d.head));
            got.append(reinterpret_cast<const char*>(d.data.data()), d.data.size());
        }
    }
    std::string want;
    for (const char* s : {"0000", "0010", "0020"}) {
        want += ravu_test::read_file(event_dir(f.start_timestamp, 22) + "/" + s + ".media");
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);

    // A refused frame ends the download at once, with no status.
    session().reset();
    {
        std::lock_guard<std::mutex> g(session().lock);
        // The session answers -1 once 10 frames have been handed over, to test a refused frame.
        session().download_result = -1;
        session().fail_after = 10;
    }
    ASSERT_EQ(ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE), 0);
    ASSERT_EQ(ravu_ipc_ss_donwload_pre(0, &f), 0);
    ASSERT_EQ(ravu_ipc_ss_download_set_status(0, SS_DL_START), 0);
    ASSERT_EQ(ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE), 0); // joins
    std::lock_guard<std::mutex> g(session().lock);
    // No more than the 10 accepted frames arrive, and no status is sent for a download that a
    // refused frame ended.
    EXPECT_LE(session().downloads.size(), 10u);
    EXPECT_TRUE(session().statuses.empty());
}

// The phone asks for part of a 22-s event: the seconds from the start up to
// and including the end second (an event is named to end at the second of
// the frame that closed it, so that second's frames are its own). It gets
// every recorded frame of those seconds and none after, then the finished
// status. An end equal to the start asks for that one second; an end before
// the start is refused.
TEST_F(SdPlaybackPeer, DownloadStopsAfterTheEndSecondOfTheRangeAsked)
{
    write_tree("[{\"start\":1700000000,\"length\":22}]");
    const auto list = day();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(ravu_ipc_ss_pb_start(0, on_event, on_video, on_audio), 0);
    for (const UINT_T seconds : {12u, 0u}) {
        SCOPED_TRACE(seconds);
        session().reset();
        SS_FILE_TIME_TS_S f = list[0];
        f.end_timestamp = f.start_timestamp + seconds;
        // For 12 seconds this is (1700000012 + 1) × 1000 = 1700000013000. A record belongs to the
        // range exactly when its timestamp is below this value.
        const UINT64_T past_ms = (UINT64_T{f.end_timestamp} + 1) * 1000;
        // What the card holds up to the end second, record by record.
        std::vector<std::string> want;
        size_t after_end = 0;
        for (const char* s : {"0000", "0010", "0020"}) {
            const std::string slice =
                ravu_test::read_file(event_dir(f.start_timestamp, 22) + "/" + s + ".media");
            // Walks the slice record by record: each head is followed by h.size data bytes. The
            // walk stops when fewer bytes than a head remain.
            for (size_t at = 0; at + sizeof(STORAGE_FRAME_HEAD_S) <= slice.size();) {
                STORAGE_FRAME_HEAD_S h{};
                std::memcpy(&h, slice.data() + at, sizeof h);
                const size_t whole = sizeof h + h.size;
                if (h.timestamp < past_ms) {
                    want.push_back(slice.substr(at, whole));
                } else {
                    ++after_end;
                }
                at += whole;
            }
        }
        // 12 seconds give (12 + 1) × 25 × 2 = 650 records; 0 seconds give 50.
        ASSERT_EQ(want.size(), (seconds + 1) * 25 * 2) << "video and audio, 25 each a second";
        // Without records past the range, the download could end at the event's end and the
        // cut-off would go untested.
        ASSERT_GT(after_end, 0u) << "the event must go on past the range";

        ASSERT_NO_FATAL_FAILURE(download_to_its_status(f));
        std::vector<std::string> got;
        {
            std::lock_guard<std::mutex> g(session().lock);
            EXPECT_EQ(session().statuses, (std::vector<std::pair<unsigned, unsigned>>{{0, 100}}));
            for (const auto& d : session().downloads) {
                const UINT64_T ts = d.head.timestamp; // the head is packed: a copy, not a reference
                EXPECT_GE(ts, UINT64_T{f.start_timestamp} * 1000);
                EXPECT_LT(ts, past_ms) << "a frame past the end second of the range";
                got.push_back(std::string(reinterpret_cast<const char*>(&d.head), sizeof(d.head)) +
                              std::string(reinterpret_cast<const char*>(d.data.data()), d.data.size()));
            }
        }
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }

    ASSERT_EQ(ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE), 0);
    SS_FILE_TIME_TS_S f = list[0];
    // An end one second before the start is refused by the pre call.
    f.end_timestamp = f.start_timestamp - 1;
    EXPECT_EQ(ravu_ipc_ss_donwload_pre(0, &f), -1);
    ravu_ipc_ss_pb_stop(0);
}

// An event left open by a power cut is downloaded whole: its last slice, and
// its only slice when it has one.
TEST_F(SdPlaybackPeer, DownloadOfAnOpenEventSendsEverySlice)
{
    // Two open events: one of 22 s spread over three slices, and one of 8 s with only slice 0000.
    // Each folder shows a length of 0.
    write_tree("[{\"start\":1700000000,\"length\":22,\"damage\":[\"open\"]},"
               "{\"start\":1700000100,\"length\":8,\"damage\":[\"open\"]}]");
    const auto list = day();
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(ravu_ipc_ss_pb_start(0, on_event, on_video, on_audio), 0);
    const struct {
        size_t event;
        std::vector<const char*> slices;
    } cases[] = {{0, {"0000", "0010", "0020"}}, {1, {"0000"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        session().reset();
        SS_FILE_TIME_TS_S f = list[c.event];
        ASSERT_NO_FATAL_FAILURE(download_to_its_status(f));
        std::string got;
        {
            std::lock_guard<std::mutex> g(session().lock);
            for (const auto& d : session().downloads) {
                got.append(reinterpret_cast<const char*>(&d.head), sizeof(d.head));
                got.append(reinterpret_cast<const char*>(d.data.data()), d.data.size());
            }
        }
        std::string want;
        for (const char* s : c.slices) {
            // An open event's folder has 0 as its shown length, so event_dir gets 0 rather than
            // the written length.
            want += ravu_test::read_file(event_dir(f.start_timestamp, 0) + "/" + s + ".media");
        }
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    // Cancelling leaves index 0 without a download for the next test.
    ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE);
}

// A finished download leaves its index free: the next one on it needs no
// cancel and gets the same bytes again.
TEST_F(SdPlaybackPeer, AFinishedDownloadFreesItsIndex)
{
    write_tree("[{\"start\":1700000000,\"length\":12}]");
    const auto list = day();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(ravu_ipc_ss_pb_start(0, on_event, on_video, on_audio), 0);
    std::string first;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        session().reset();
        SS_FILE_TIME_TS_S f = list[0];
        // The index frees itself just after the finished status.
        ASSERT_TRUE(ravu_test::wait_until([&] { return ravu_ipc_ss_donwload_pre(0, &f) == 0; },
                                          std::chrono::seconds(60)));
        ASSERT_EQ(ravu_ipc_ss_download_set_status(0, SS_DL_START), 0);
        ASSERT_TRUE(ravu_test::wait_until([] {
            std::lock_guard<std::mutex> g(session().lock);
            return !session().statuses.empty();
        }));
        std::lock_guard<std::mutex> g(session().lock);
        EXPECT_EQ(session().statuses, (std::vector<std::pair<unsigned, unsigned>>{{0, 100}}));
        std::string got;
        for (const auto& d : session().downloads) {
            got.append(reinterpret_cast<const char*>(&d.head), sizeof(d.head));
            got.append(reinterpret_cast<const char*>(d.data.data()), d.data.size());
        }
        EXPECT_FALSE(got.empty());
        if (round == 0) {
            first = got;
        } else {
            // The second download on the same index yields the first one's bytes again.
            EXPECT_TRUE(got == first);
        }
    }
    ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE);
}

} // namespace

} // namespace sd_playback_test
