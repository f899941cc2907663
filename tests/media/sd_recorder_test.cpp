// The SD-card recorder fed real H.264 and audio through the ring on a fake
// clock; every recording is judged by slice_tool.py (an independent reader of
// the card layout) and by ffmpeg/ffprobe.
#include "base/mem/mem_pool.h"
#include "common/loop_turns.h"
#include "device_core/gw_cntl_hooks.h"
#include "log_capture.h"

#include "sd_env.h"
#include "sd_json.h"
#include <algorithm>

namespace sd_recorder_test
{

namespace
{

using namespace sdtest;

constexpr uint64_t kStartMs = 1700000000000ULL; // 2023-11-14 22:13:20 UTC

// Demuxes an event with slice_tool and decodes its video.
Probe demux_and_probe(const std::string& event_dir, const std::string& out)
{
    int rc = 0;
    slice_tool_ask({"demux", event_dir, out}, &rc);
    EXPECT_EQ(rc, 0);
    return probe_h264(out + "/v.h264");
}

// Every event: whole records only, rising time stamps, each slice opening
// with an I-frame, a clean decode whose frames and key frames match the records.
void expect_clean_event(const EventRep& e, const std::string& scratch)
{
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.damaged, 0);
    EXPECT_TRUE(e.monotonic);
    for (const SliceRep& s : e.slices) {
        EXPECT_EQ(s.first_type, E_VIDEO_I_FRAME) << "slice " << s.number;
    }
    const Probe p = demux_and_probe(e.path, scratch + "/" + e.name);
    EXPECT_TRUE(p.clean);
    EXPECT_EQ(p.frames, e.video);
    int keys = 0;
    for (int k : p.key_flags) {
        keys += k;
    }
    EXPECT_EQ(keys, e.i_frames);
    ASSERT_FALSE(p.key_flags.empty());
    EXPECT_EQ(p.key_flags[0], 1);
}

TEST(SdRecorderPeer, ContinuousRecordingSlicesEveryTenSecondsOnIFramesAndDecodes)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_ALL, kStartMs);
    env.feed(35 * 25 + 1);
    env.close_recording();
    ravu_ipc_ss_uninit();

    const auto events = parse_check(env.check_json());
    ASSERT_EQ(events.size(), 1u);
    const EventRep& e = events[0];
    EXPECT_EQ(e.start, static_cast<long>(kStartMs / 1000));
    EXPECT_EQ(e.length, 35);
    std::vector<int> numbers;
    for (const auto& s : e.slices) {
        numbers.push_back(s.number);
    }
    EXPECT_EQ(numbers, (std::vector<int>{0, 10, 20, 30}));
    EXPECT_EQ(e.video, 35 * 25 + 1);
    EXPECT_EQ(e.audio, e.video);
    expect_clean_event(e, env.dir_.path());
}

TEST(SdRecorderPeer, MidnightAndSixHundredSecondSplitsChainExactly)
{
    // 23:59:50 local (+01:00): one split at the first I-frame of the new day.
    SdEnv env("+01:00");
    const uint64_t start = (1700002800ULL - 10) * 1000; // 2023-11-15 00:00:00 +01:00, less 10 s
    env.start(SS_WRITE_MODE_ALL, start);
    env.feed(25 * 25);
    env.close_recording();
    ravu_ipc_ss_uninit();
    std::vector<std::string> errors;
    const auto events = parse_check(env.check_json(), &errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].start, static_cast<long>(start / 1000));
    EXPECT_EQ(events[0].length, 10);
    EXPECT_EQ(events[1].start, events[0].next_start);
    EXPECT_NE(events[0].path.substr(0, events[0].path.size() - 16),
              events[1].path.substr(0, events[1].path.size() - 16)); // another day folder
    for (const auto& e : events) {
        expect_clean_event(e, env.dir_.path());
    }
}

TEST(SdRecorderPeer, LongRecordingSplitsAtTheLongestEventAndChains)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_ALL, kStartMs);
    ASSERT_EQ(ravu_ipc_ss_set_max_event_duration(20), 0);
    env.feed(45 * 25);
    env.close_recording();
    ravu_ipc_ss_uninit();
    const auto events = parse_check(env.check_json());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].length, 20);
    EXPECT_EQ(events[1].start, events[0].next_start);
    EXPECT_EQ(events[1].length, 20);
    EXPECT_EQ(events[2].start, events[1].next_start);
    int video = 0;
    for (const auto& e : events) {
        video += e.video;
        expect_clean_event(e, env.dir_.path());
    }
    EXPECT_EQ(video, 45 * 25);
}

TEST(SdRecorderPeer, EventStartsWithPreRecordAndASecondEventRepeatsNoFrame)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_EVENT, kStartMs);
    env.feed(5 * 25);
    EXPECT_EQ(ss_buffer_held(), 0u) << "no event open: no working buffer";
    const uint64_t started = Clock::now_ms.load();
    ASSERT_EQ(ravu_ipc_ss_start_event(), 0);
    env.feed(8 * 25);
    EXPECT_GT(ss_buffer_held(), 500000u) << "the open event's buffer";
    ASSERT_EQ(ravu_ipc_ss_trigger_event(5), 0); // extends the running event
    ASSERT_EQ(ravu_ipc_ss_stop_event(), 0);
    env.feed(25);
    ASSERT_EQ(ravu_ipc_ss_start_event(), 0);
    env.feed(6 * 25);
    ASSERT_EQ(ravu_ipc_ss_stop_event(), 0);
    env.feed(2);
    ravu_ipc_ss_uninit();

    const auto events = parse_check(env.check_json());
    ASSERT_EQ(events.size(), 2u);
    const EventRep& a = events[0];
    EXPECT_LE(a.first_ts + 2000, static_cast<long long>(started));
    EXPECT_EQ(a.length, static_cast<int>(a.last_ts / 1000 - a.start));
    EXPECT_GT(events[1].first_ts, a.last_ts) << "a frame written twice";
    for (const auto& e : events) {
        EXPECT_EQ(e.slices.at(0).first_type, E_VIDEO_I_FRAME);
        expect_clean_event(e, env.dir_.path());
    }
}

// Recording switched off 15 s into a continuous recording (the write mode
// the SD record switch and a card removal both set): the event closes at
// once with its slice in progress whole and without the frames that follow,
// and switched on again a new event records.
TEST(SdRecorderPeer, SwitchedOffMidSliceClosesTheEventWholeAndOnStartsANewOne)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_ALL, kStartMs);
    env.feed(15 * 25);
    const uint64_t off_at = Clock::now_ms.load();
    EXPECT_GT(ss_buffer_held(), 500000u) << "recording: its working buffer";
    ASSERT_EQ(ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE), 0);
    env.feed(5 * 25);
    EXPECT_TRUE(ravu_test::wait_until([] { return ss_buffer_held() == 0; }, std::chrono::seconds(60)))
        << "switched off: every buffer given back, " << ss_buffer_held() << " bytes held";
    const uint64_t on_at = Clock::now_ms.load();
    ASSERT_EQ(ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL), 0);
    env.feed(6 * 25);
    env.close_recording();
    ravu_ipc_ss_uninit();

    const auto events = parse_check(env.check_json());
    ASSERT_EQ(events.size(), 2u);
    const EventRep& a = events[0];
    EXPECT_EQ(a.start, static_cast<long>(kStartMs / 1000));
    EXPECT_EQ(a.length, 15);
    EXPECT_EQ(a.video, 15 * 25) << "every frame before the switch, none after it";
    EXPECT_LT(a.last_ts, static_cast<long long>(off_at));
    EXPECT_GT(events[1].last_ts, static_cast<long long>(on_at));
    for (const auto& e : events) {
        expect_clean_event(e, env.dir_.path());
    }
}

TEST(SdRecorder, EventCallsFollowTheirStates)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_EVENT, kStartMs);
    struct Case {
        const char* what;
        std::function<int()> call;
        int want;
    };
    const Case cases[] = {
        {"pre-record 10", [] { return ravu_ipc_ss_set_pre_record_time(10); }, -1},
        {"pre-record 9", [] { return ravu_ipc_ss_set_pre_record_time(9); }, 0},
        {"max duration 601", [] { return ravu_ipc_ss_set_max_event_duration(601); }, -1},
        {"max duration 600", [] { return ravu_ipc_ss_set_max_event_duration(600); }, 0},
        {"trigger above max", [] { return ravu_ipc_ss_trigger_event(601); }, -2},
        {"stop with none", [] { return ravu_ipc_ss_stop_event(); }, -1},
        {"bad write mode",
         [] { return ravu_ipc_ss_set_write_mode(static_cast<STREAM_STORAGE_WRITE_MODE_E>(3)); }, -2},
        {"start", [] { return ravu_ipc_ss_start_event(); }, 0},
        {"start again", [] { return ravu_ipc_ss_start_event(); }, -1},
        {"continuous mode", [] { return ravu_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL); }, 0},
        {"typed start in continuous mode", [] { return ravu_ipc_ss_start_event_by_type(SS_EVENT_TYPE_MD); },
         -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.want) << c.what;
    }
    EXPECT_EQ(ravu_ipc_ss_get_status(), E_STORAGE_RESTART);
}

// Stopped (event mode, no event), the recorder sleeps on the real clock: at
// most two turns in a second, where a fixed 50 ms pause took twenty. An
// event's start wakes it to record, and once the event closed it sleeps again.
TEST(SdRecorder, StoppedRecorderSleepsUntilAnEventStartsIt)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_EVENT, kStartMs);
    env.feed(3 * 25);
    EXPECT_LE(ravu_test::turns_in_a_second(ravu_ipc_ss_record_turns), ravu_test::kIdleTurnsPerWindow)
        << "the stopped recorder turns with nothing to record";

    ASSERT_EQ(ravu_ipc_ss_start_event(), 0);
    env.feed(2 * 25, false);
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_ss_get_status() == E_STORAGE_ONGOING; }));
    ASSERT_EQ(ravu_ipc_ss_stop_event(), 0);
    env.feed(2, false);
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_ss_get_status() == E_STORAGE_STOP; }));
    EXPECT_LE(ravu_test::turns_in_a_second(ravu_ipc_ss_record_turns), ravu_test::kIdleTurnsPerWindow)
        << "the recorder turns after its event closed";
    ravu_ipc_ss_uninit();
    const auto events = parse_check(env.check_json());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_GT(events[0].video, 0);
}

// Recording and caught up with the ring, the recorder sleeps in the ring
// until the next append: at most two turns in a second with nothing
// appended, where a 10 ms poll took a hundred. The next frame wakes it.
TEST(SdRecorder, CaughtUpRecorderSleepsUntilTheNextAppend)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_ALL, kStartMs);
    env.feed(25);
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_ss_get_status() == E_STORAGE_ONGOING; }));
    // From here the ring's own wait, not the feeder's counted pause.
    ravu_ipc_ss_set_append_wait_hook(nullptr);
    Clock::poke();
    EXPECT_LE(ravu_test::turns_in_a_second(ravu_ipc_ss_record_turns), ravu_test::kIdleTurnsPerWindow)
        << "the recorder turns with nothing appended";
    const uint64_t turns = ravu_ipc_ss_record_turns();
    env.feed(1, false);
    EXPECT_TRUE(ravu_test::wait_until([turns] { return ravu_ipc_ss_record_turns() > turns; }))
        << "an append leaves the recorder asleep";
    ravu_ipc_ss_uninit();
}

TEST(SdRecorderPeer, ShortWriteIsCutBackAndTheSliceStillParsesAndDecodes)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_ALL, kStartMs);
    env.feed(5 * 25);
    // The write-out of the first slice at its end is cut short.
    fio_fault_set(FIO_OP_WRITE, 1, FIO_FAULT_SHORT, FALSE, EIO);
    env.feed(12 * 25);
    EXPECT_TRUE(fio_fault_fired());
    env.close_recording();
    ravu_ipc_ss_uninit();
    const auto events = parse_check(env.check_json());
    ASSERT_EQ(events.size(), 1u);
    const EventRep& e = events[0];
    EXPECT_EQ(e.damaged, 0) << "half a record left in a slice";
    expect_clean_event(e, env.dir_.path());
}

TEST(SdRecorder, UnwriteableRecorderPausesBetweenRefusedOffersAndRecordsAgain)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_EVENT, kStartMs);
    env.feed(3 * 25);
    ::chmod(env.mount.c_str(), 0555);
    ASSERT_EQ(ravu_ipc_ss_start_event(), 0);
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_ss_get_status() == E_STORAGE_UNWRITEABLE; }));
    const uint32_t pauses = Clock::refused_waits.load();
    // Two seconds of refused offers: each one followed by a pause.
    for (int k = 0; k < 50; ++k) {
        Clock::now_ms += 40;
    }
    EXPECT_TRUE(ravu_test::wait_until([&] { return Clock::refused_waits.load() >= pauses + 20; }));
    ::chmod(env.mount.c_str(), 0755);
    ASSERT_EQ(ravu_ipc_ss_start_event(), 0);
    env.feed(4 * 25, false);
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_ss_get_status() == E_STORAGE_ONGOING; }));
    env.feed(2 * 25);
    ASSERT_EQ(ravu_ipc_ss_stop_event(), 0);
    env.feed(2);
    ravu_ipc_ss_uninit();
    const auto events = parse_check(env.check_json());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_GT(events[0].video, 0);
}

// An event whose ".info" cannot be written (its open, write or rename fails)
// is not begun: the start ends in the recorder's error state with a log line
// and leaves nothing on the card; the next event records with its ".info".
TEST(SdRecorder, AnEventWhoseInfoIsNotWrittenIsNotStarted)
{
    for (const UINT_T op : {FIO_OP_OPEN, FIO_OP_WRITE, FIO_OP_RENAME}) {
        SCOPED_TRACE(op);
        media_test::LogCapture log;
        SdEnv env;
        env.start(SS_WRITE_MODE_EVENT, kStartMs);
        env.feed(25);
        fio_fault_set(op, 1, FIO_FAULT_FAIL, FALSE, EIO);
        ASSERT_EQ(ravu_ipc_ss_start_event(), 0);
        ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_ss_get_status() == E_STORAGE_UNWRITEABLE; }));
        EXPECT_TRUE(fio_fault_fired());
        EXPECT_TRUE(media_test::LogCapture::has(".info cannot be written")) << media_test::LogCapture::text();
        EXPECT_TRUE(parse_check(env.check_json()).empty()) << "an event without its .info";
        ASSERT_EQ(ravu_ipc_ss_start_event(), 0);
        env.feed(3 * 25, false);
        ASSERT_EQ(ravu_ipc_ss_stop_event(), 0);
        env.feed(2);
        ravu_ipc_ss_uninit();
        const auto events = parse_check(env.check_json());
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].info_readable);
        EXPECT_GT(events[0].video, 0);
    }
}

// What a phone gets of one event: the frames played (video and audio, as
// records), or the records downloaded.
struct Handed {
    std::mutex lock;
    std::string records;
    int finished = 0;
    void add(const MEDIA_FRAME_S* f)
    {
        const STORAGE_FRAME_HEAD_S h{static_cast<UINT_T>(f->type), f->size, f->timestamp, f->pts};
        std::lock_guard<std::mutex> g(lock);
        records.append(reinterpret_cast<const char*>(&h), sizeof(h));
        records.append(reinterpret_cast<const char*>(f->p_buf), f->size);
    }
};
Handed g_handed;

void handed_frame(UINT_T, MEDIA_FRAME_S* f)
{
    g_handed.add(f);
}

void handed_event(UINT_T, SS_PB_EVENT_E e, VOID_T*)
{
    std::lock_guard<std::mutex> g(g_handed.lock);
    g_handed.finished += e == SS_PB_FINISH;
}

// Plays the listed event from its start until its fragment ends (or the
// playback finishes at the day's last end); the playback stays open for a
// download.
std::string played(const SS_FILE_TIME_TS_S& listed)
{
    {
        std::lock_guard<std::mutex> g(g_handed.lock);
        g_handed.records.clear();
        g_handed.finished = 0;
    }
    session().reset();
    EXPECT_EQ(ravu_ipc_ss_pb_start(0, handed_event, handed_frame, handed_frame), 0);
    SS_FILE_TIME_TS_S f = listed;
    EXPECT_EQ(ravu_ipc_ss_pb_seek(0, &f, f.start_timestamp), 0);
    EXPECT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> g(session().lock);
        std::lock_guard<std::mutex> h(g_handed.lock);
        return !session().fragment_ends.empty() || g_handed.finished > 0;
    }));
    std::lock_guard<std::mutex> g(g_handed.lock);
    return g_handed.records;
}

std::string downloaded(const SS_FILE_TIME_TS_S& listed)
{
    session().reset();
    ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE);
    SS_FILE_TIME_TS_S f = listed;
    EXPECT_EQ(ravu_ipc_ss_donwload_pre(0, &f), 0);
    EXPECT_EQ(ravu_ipc_ss_download_set_status(0, SS_DL_START), 0);
    EXPECT_TRUE(ravu_test::wait_until([] {
        std::lock_guard<std::mutex> g(session().lock);
        return !session().statuses.empty();
    }));
    std::string out;
    std::lock_guard<std::mutex> g(session().lock);
    for (const auto& d : session().downloads) {
        out.append(reinterpret_cast<const char*>(&d.head), sizeof(d.head));
        out.append(reinterpret_cast<const char*>(d.data.data()), d.data.size());
    }
    return out;
}

// Events recorded in event mode, closed by their time running out and by a
// stop in the middle of a second: for each one listed, playback from its
// start, a download of its listed range and the slice reader hand over the
// same records, the frame that closed it included.
TEST(SdRecorderPeer, PlaybackDownloadAndTheSliceReaderAgreeOnEveryEventModeEvent)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_EVENT, kStartMs);
    env.feed(3 * 25);
    ASSERT_EQ(ravu_ipc_ss_trigger_event(4), 0); // closes when its 4 s ran out
    env.feed(8 * 25);
    ASSERT_EQ(ravu_ipc_ss_start_event_by_type(SS_EVENT_TYPE_MD), 0);
    env.feed(3 * 25 + 12);
    ASSERT_EQ(ravu_ipc_ss_stop_event(), 0); // mid-second
    env.feed(2 * 25);
    const auto events = parse_check(env.check_json());
    ASSERT_EQ(events.size(), 2u);
    SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
    ASSERT_EQ(ravu_ipc_pb_query_by_day(0, 2023, 11, 14, &arr), 0);
    std::vector<SS_FILE_TIME_TS_S> list(arr->file_arr, arr->file_arr + arr->file_count);
    ravu_ipc_pb_query_free_ts_arr(arr);
    ASSERT_EQ(list.size(), events.size());
    for (const EventRep& e : events) {
        SCOPED_TRACE(e.name);
        const auto listed = std::find_if(list.begin(), list.end(), [&](const SS_FILE_TIME_TS_S& f) {
            return static_cast<long>(f.start_timestamp) == e.start;
        });
        ASSERT_NE(listed, list.end());
        EXPECT_LE(e.last_ts / 1000, static_cast<long long>(listed->end_timestamp)) << "a frame past its end";
        const std::string file = env.dir_.path() + "/" + e.name + ".records";
        int rc = 0;
        slice_tool_ask({"records", e.path, file}, &rc);
        ASSERT_EQ(rc, 0);
        const std::string read = ravu_test::read_file(file);
        ASSERT_FALSE(read.empty());
        const std::string by_playback = played(*listed);
        EXPECT_EQ(by_playback.size(), read.size());
        EXPECT_TRUE(by_playback == read) << "the playback is not what the slice reader reads";
        const std::string by_download = downloaded(*listed);
        EXPECT_EQ(by_download.size(), read.size());
        EXPECT_TRUE(by_download == read) << "the download is not what the slice reader reads";
        ravu_ipc_ss_download_set_status(0, SS_DL_CANCLE);
        ravu_ipc_ss_pb_stop(0);
    }
    ravu_ipc_ss_uninit();
}

// What the "stream_stg" sequence hands to the online log service.
struct LogSeqSpy {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> uploads; // name, upload text
};
LogSeqSpy g_ls_spy;

void on_log_seq_error(LOG_SEQ_S* ls, TIME_T, BYTE_T)
{
    CHAR_T* text = nullptr;
    if (make_log_seq_string(ls, &text) == OPRT_OK) {
        std::lock_guard<std::mutex> g(g_ls_spy.lock);
        g_ls_spy.uploads.emplace_back(ls->name, text);
        Free(text);
    }
}

TEST(SdRecorder, LogSequenceRecordsTheStepsAndHandsOnAnError)
{
    GW_CNTL_HOOKS_S hooks{};
    hooks.def_err_log_seq_cb = on_log_seq_error;
    {
        std::lock_guard<std::mutex> g(g_ls_spy.lock);
        g_ls_spy.uploads.clear();
    }
    gw_cntl_set_hooks(&hooks);
    {
        SdEnv env;
        env.start(SS_WRITE_MODE_EVENT, kStartMs);
        env.feed(25);
        ::chmod(env.mount.c_str(), 0555);
        ASSERT_EQ(ravu_ipc_ss_start_event(), 0);
        ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_ss_get_status() == E_STORAGE_UNWRITEABLE; }));
        ::chmod(env.mount.c_str(), 0755);
    }
    gw_cntl_set_hooks(nullptr);
    std::lock_guard<std::mutex> g(g_ls_spy.lock);
    ASSERT_EQ(g_ls_spy.uploads.size(), 1u);
    EXPECT_EQ(g_ls_spy.uploads[0].first, "stream_stg");
    const std::string& text = g_ls_spy.uploads[0].second;
    // Init with 50 events a day, the card reported normal, the event start,
    // then the error, last.
    const size_t init = text.find("[1:50 ");
    const size_t card = text.find("| 2:1 ");
    const size_t start = text.find("| 3:");
    const size_t error = text.find("| 20:path_err]");
    ASSERT_NE(error, std::string::npos) << text;
    EXPECT_LT(init, card) << text;
    EXPECT_LT(card, start) << text;
    EXPECT_LT(start, error) << text;
}

TEST(SdRecorder, StopsWhenTheEncoderStoppedAndEveryFileCallFails)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_ALL, kStartMs);
    env.feed(2 * 25);
    fio_fault_set(FIO_OP_ALL, 1, FIO_FAULT_FAIL, TRUE, EIO); // the card is gone mid-write
    ASSERT_EQ(ravu_ipc_ss_pb_start(0, nullptr, nullptr, nullptr), 0);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        ravu_ipc_ss_pb_stop(0);
        ravu_ipc_ss_uninit();
        done = true;
    });
    EXPECT_TRUE(ravu_test::wait_until([&] { return done.load(); }));
    stopper.join();
}

// Halfway through one copy of a P-frame the writer laps the recorder: that
// frame is late. It is dropped, and video resumes only at the next I-frame.
SdEnv* g_lap_env = nullptr;
std::atomic<int> g_lap_copies{-1};

void lap_mid_copy(const Ring_Buffer_Node_S* node)
{
    if (node->type == E_VIDEO_PB_FRAME && node->channel == E_CHANNEL_VIDEO_MAIN && --g_lap_copies == 0) {
        g_lap_env->feed(12 * 25, false); // more than the ring holds
    }
}

TEST(SdRecorderPeer, LappedReaderDropsTheLateFrameAndWaitsForAnIFrame)
{
    SdEnv env;
    env.start(SS_WRITE_MODE_ALL, kStartMs);
    env.feed(3 * 25);
    g_lap_env = &env;
    g_lap_copies = 5;
    ravu_ipc_ring_buffer_set_copy_hook(lap_mid_copy);
    while (g_lap_copies.load() > 0) {
        env.feed(1);
    }
    ravu_ipc_ring_buffer_set_copy_hook(nullptr);
    env.feed(2 * 25);
    env.close_recording();
    ravu_ipc_ss_uninit();
    const auto events = parse_check(env.check_json());
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        expect_clean_event(e, env.dir_.path());
    }
}

} // namespace

} // namespace sd_recorder_test
