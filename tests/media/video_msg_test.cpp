// Doorbell video messages over the real ring buffer on a fake clock: the
// media unit read back by slice_tool (its 56-byte header with "meta", the
// records decrypted with python3-cryptography under the message's key) and
// decoded by ffmpeg and ffprobe; the argument rules, messages back to back,
// the doorbell-status orders and uninit with a stalled encoder.
#include "cloud_recorder_env.h"
#include "common/loop_turns.h"
#include "common/subprocess.h"
#include "common/thread_state.h"
#include "log_capture.h"
#include "sd_test_app.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace video_msg_test
{

namespace
{

using cstest::World;

constexpr uint64_t kStart = 1700000000000ULL;

struct Unit {
    std::string data;
    std::string key;
    int type = 0;
};
struct Sent {
    int name = 0;
    std::string type;
    std::vector<Unit> units;
};

// The notifications and doorbell answers the module sent.
struct Outbox {
    std::mutex lock;
    std::vector<Sent> sent;
    std::vector<std::string> answers;

    static Outbox*& self()
    {
        static Outbox* p = nullptr;
        return p;
    }
    static OPERATE_RET notify(NOTIFICATION_DATA_GENERIC_T* n)
    {
        Sent s;
        s.name = n->name;
        s.type = n->type;
        for (int i = 0; i < n->unit_count; ++i) {
            s.units.push_back({std::string(reinterpret_cast<const char*>(n->unit[i].data), n->unit[i].len),
                               n->unit[i].secret_key, n->unit[i].type});
        }
        std::lock_guard<std::mutex> g(self()->lock);
        self()->sent.push_back(s);
        return OPRT_OK;
    }
    static OPERATE_RET answer(const CHAR_T* data)
    {
        std::lock_guard<std::mutex> g(self()->lock);
        self()->answers.emplace_back(data);
        return OPRT_OK;
    }
    Outbox()
    {
        self() = this;
        const VIDEO_MSG_IO_S io = {notify, answer, cstest::fake_now, cstest::short_sleep};
        video_msg_set_io(&io);
    }
    ~Outbox()
    {
        ravu_ipc_video_msg_uninit();
        video_msg_set_io(nullptr);
        self() = nullptr;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }
    Sent at(size_t i)
    {
        std::lock_guard<std::mutex> g(lock);
        return sent.at(i);
    }
};

void pace_for_video_msg(World& w, UINT_T perFrame)
{
    w.taken = video_msg_frames_taken;
    w.perFrame = perFrame;
}

// The notification goes out before the recorder has cleared its buffers: a
// start until then is refused as "already recording".
void wait_ready()
{
    EXPECT_TRUE(ravu_test::wait_until([] { return video_msg_status() == VIDEO_MSG_READY; }))
        << "the recorder stayed busy after its notification";
}

// Records one message while frames are fed; the notification it sent. A
// message may first wait for the next I-frame, so a frame not taken at once
// only slows the feed.
Sent record_message(World& w, Outbox& out, const std::string& pic, MESSAGE_E type)
{
    const size_t before = out.count();
    EXPECT_EQ(OPRT_OK,
              ravu_ipc_leave_video_msg(type == MSG_AUDIO_ONLY ? nullptr : const_cast<char*>(pic.data()),
                                       static_cast<INT_T>(pic.size())));
    auto done = [&] { return out.count() > before; };
    w.waitLimit = std::chrono::milliseconds(200);
    for (int i = 0; i < 1000 && !done(); ++i) {
        w.feed(1, true, done);
    }
    if (!done()) {
        ADD_FAILURE() << "the message did not end";
        return {};
    }
    wait_ready();
    return out.at(before);
}

cstest::Judged judge_media(const Unit& media)
{
    // The records behind the header, as one slice.
    return cstest::judge_slices({{"m.media", media.data.substr(VIDEO_MSG_META_LEN)}},
                                reinterpret_cast<const BYTE_T*>(media.key.data()), VIDEO_MSG_IV);
}

// The records of a media unit as slice_tool reads them: [type, pts].
std::vector<std::pair<int, double>> records(const Unit& media)
{
    ravu_test::TempDir dir("/tmp/ravu_vmsg_");
    ravu_test::write_file(dir.path() + "/m.media", media.data);
    int rc = 0;
    const std::string out = ravu_test::run_command(
        std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR + "/tests/tools/slice_tool.py demux " + dir.path() +
            "/out " + dir.path() + "/m.media --skip 56 --key " +
            cstest::hex(reinterpret_cast<const BYTE_T*>(media.key.data()), 16) + " --iv " +
            cstest::hex(VIDEO_MSG_IV, 16),
        &rc);
    EXPECT_EQ(0, rc) << out;
    std::vector<std::pair<int, double>> r;
    cJSON* j = cJSON_Parse(out.c_str());
    const cJSON* rec = nullptr;
    cJSON_ArrayForEach(rec,
                       cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(j, "files"), 0), "records"))
    {
        r.emplace_back(cJSON_GetArrayItem(rec, 0)->valueint, cJSON_GetArrayItem(rec, 3)->valuedouble);
    }
    cJSON_Delete(j);
    return r;
}

TEST(VideoMsgTest, MessageDecryptsUnderItsKeyAndDecodes)
{
    World w(kStart);
    Outbox out;
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_BOTH, 3));
    pace_for_video_msg(w, 2);
    ASSERT_TRUE(w.feed(60, false));         // 2.4 s before the visitor rings
    EXPECT_EQ(0U, video_msg_buffer_held()); // idle: no message buffers
    const std::string pic(40000, 'J');
    const Sent s = record_message(w, out, pic, MSG_BOTH);
    EXPECT_EQ(0U, video_msg_buffer_held()); // given back once the message went
    ASSERT_EQ(2U, s.units.size());
    EXPECT_EQ(NOTIFICATION_NAME_MESSAGE, s.name);
    EXPECT_EQ("image", s.type);
    EXPECT_EQ(NOTIFICATION_CONTENT_JPEG, s.units[0].type);
    EXPECT_TRUE(s.units[0].data == pic);
    EXPECT_TRUE(s.units[0].key.empty());
    const Unit& media = s.units[1];
    EXPECT_EQ(NOTIFICATION_CONTENT_MP4, media.type);
    ASSERT_EQ(16U, media.key.size());
    EXPECT_EQ(std::string::npos, media.key.find_first_not_of("0123456789abcdef"));

    const cstest::MediaHeader meta = cstest::read_media_header(media.data);
    EXPECT_EQ(1, meta["version"]);
    EXPECT_EQ(RAVU_CODEC_VIDEO_H264, meta["vType"]);
    EXPECT_EQ(25, meta["vFps"]);
    EXPECT_EQ(1280, meta["vWidth"]);
    EXPECT_EQ(720, meta["vHeight"]);
    EXPECT_EQ(RAVU_CODEC_AUDIO_PCM, meta["aType"]);
    EXPECT_EQ(16, meta["aBitwidth"]);
    EXPECT_EQ(8000, meta["aSampRate"]);
    EXPECT_EQ("7d3f90a2c6e14b85d9027e6fa1c3b548", meta.iv);

    const cstest::Judged j = judge_media(media);
    ASSERT_TRUE(j.error.empty()) << j.error;
    EXPECT_EQ(std::vector<int>{E_VIDEO_I_FRAME}, j.firstVideo); // the record at 56 is an I-frame
    EXPECT_EQ(static_cast<size_t>(meta["vFrameNum"]), j.videoRecords);
    EXPECT_GE(j.videoRecords, 50U); // the whole seconds counted from the first frame, and what was behind it
    EXPECT_TRUE(j.decodes);
    EXPECT_EQ(j.videoRecords, j.probedFrames);
    // One stretch of the fed stream, from an I-frame on.
    EXPECT_NE(std::string::npos, w.video().find(j.video));
    EXPECT_NE(std::string::npos, w.audio().find(j.audio));
    EXPECT_EQ(VIDEO_MSG_READY, video_msg_status());
}

TEST(VideoMsgTest, ArgumentRules)
{
    World w(kStart);
    Outbox out;
    struct Row {
        MESSAGE_E type;
        INT_T duration;
        INT_T expect;
    };
    for (const Row& r : std::vector<Row>{{MSG_BOTH, 0, 10},
                                         {MSG_BOTH, 11, 10},
                                         {MSG_BOTH, 4, 4},
                                         {MSG_AUDIO_ONLY, 15, 15},
                                         {MSG_AUDIO_ONLY, 16, 15}}) {
        IPC_MEDIA_INFO_S m = cstest::media_720p();
        ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, r.type, r.duration));
        EXPECT_EQ(r.expect, video_msg_duration()) << r.type << " " << r.duration;
        ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_uninit());
    }
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    m.video_bitrate[0] = 2049;
    EXPECT_EQ(-2, ravu_ipc_video_msg_init(&m, MSG_BOTH, 10));
    EXPECT_EQ(-2, ravu_ipc_video_msg_init(&m, MSG_INVALID, 10));
    EXPECT_EQ(-2, ravu_ipc_video_msg_init(nullptr, MSG_BOTH, 10));
    EXPECT_EQ(-1, ravu_ipc_leave_video_msg(nullptr, 0)); // not inited

    // Video only: no room for audio.
    m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_VIDEO_ONLY, 2));
    EXPECT_EQ(1024U * 1024 / 8 * 3 + VIDEO_MSG_META_LEN, video_msg_buffer_size());
    EXPECT_EQ(-1, ravu_ipc_video_msg_init(&m, MSG_VIDEO_ONLY, 2)); // already inited
    std::string pic(VIDEO_MSG_PIC_MAX, 'J');
    EXPECT_EQ(-1, ravu_ipc_leave_video_msg(pic.data(), VIDEO_MSG_PIC_MAX));
    EXPECT_EQ(-1, ravu_ipc_leave_video_msg(nullptr, 100));
    EXPECT_EQ(-1, ravu_ipc_leave_video_msg(pic.data(), -5));
    EXPECT_EQ(0U, video_msg_buffer_held());
    EXPECT_EQ(OPRT_OK, ravu_ipc_leave_video_msg(pic.data(), VIDEO_MSG_PIC_MAX - 1));
    EXPECT_LE(video_msg_buffer_size() + VIDEO_MSG_PIC_MAX, video_msg_buffer_held()); // while it records
    EXPECT_EQ(-1, ravu_ipc_md_video_msg(pic.data(), 100));                           // already recording
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_uninit());

    // Audio only needs no picture.
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_AUDIO_ONLY, 2));
    EXPECT_EQ(8000U * 16 / 8 * 3 + VIDEO_MSG_META_LEN, video_msg_buffer_size());
    EXPECT_EQ(OPRT_OK, ravu_ipc_leave_video_msg(nullptr, 0));
}

TEST(VideoMsgTest, BackToBackMessagesShareNoFrameAndKeysDiffer)
{
    media_test::LogCapture log;
    World w(kStart);
    Outbox out;
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_BOTH, 1));
    pace_for_video_msg(w, 2);
    ASSERT_TRUE(w.feed(30, false));
    const std::string pic(1000, 'J');
    const Sent a = record_message(w, out, pic, MSG_BOTH);
    const Sent b = record_message(w, out, pic, MSG_BOTH); // at once, same second
    ASSERT_EQ(2U, a.units.size());
    ASSERT_EQ(2U, b.units.size());
    EXPECT_NE(a.units[1].key, b.units[1].key);
    ASSERT_TRUE(media_test::LogCapture::has("START TO upload"));
    EXPECT_FALSE(media_test::LogCapture::has(a.units[1].key)) << "the log shows a message key";
    EXPECT_FALSE(media_test::LogCapture::has(b.units[1].key)) << "the log shows a message key";
    // Records as [type, size, ts, pts]; the fed pts are unique per frame.
    const auto ra = records(a.units[1]);
    const auto rb = records(b.units[1]);
    ASSERT_FALSE(ra.empty());
    ASSERT_FALSE(rb.empty());
    for (const int type : {E_VIDEO_I_FRAME, E_AUDIO_FRAME}) {
        double lastA = -1;
        double firstB = -1;
        for (const auto& [t, pts] : ra) {
            lastA = (t == type || (type == E_VIDEO_I_FRAME && t == E_VIDEO_PB_FRAME)) ? pts : lastA;
        }
        for (const auto& [t, pts] : rb) {
            if (firstB < 0 && (t == type || (type == E_VIDEO_I_FRAME && t == E_VIDEO_PB_FRAME))) {
                firstB = pts;
            }
        }
        EXPECT_GT(firstB, lastA) << "type " << type;
    }
    const auto firstVideo =
        std::find_if(rb.begin(), rb.end(), [](const auto& r) { return r.first != E_AUDIO_FRAME; });
    ASSERT_NE(rb.end(), firstVideo);
    EXPECT_EQ(E_VIDEO_I_FRAME, firstVideo->first);
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_uninit());

    // Video only: no audio record. Audio only: one "audio" unit, no video fields.
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_VIDEO_ONLY, 1));
    pace_for_video_msg(w, 1);
    const Sent v = record_message(w, out, pic, MSG_VIDEO_ONLY);
    ASSERT_EQ(2U, v.units.size());
    for (const auto& r : records(v.units[1])) {
        EXPECT_NE(E_AUDIO_FRAME, r.first);
    }
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_uninit());
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_AUDIO_ONLY, 1));
    pace_for_video_msg(w, 1);
    const Sent au = record_message(w, out, pic, MSG_AUDIO_ONLY);
    ASSERT_EQ(1U, au.units.size());
    EXPECT_EQ("audio", au.type);
    EXPECT_EQ(NOTIFICATION_CONTENT_AUDIO, au.units[0].type);
    const cstest::MediaHeader meta = cstest::read_media_header(au.units[0].data);
    EXPECT_EQ(0, meta["vType"]);
    EXPECT_EQ(0, meta["vFrameNum"]);
    const auto ar = records(au.units[0]);
    ASSERT_FALSE(ar.empty());
    for (const auto& r : ar) {
        EXPECT_EQ(E_AUDIO_FRAME, r.first);
    }
}

// A message that ended on an audio frame leaves its last video I-frame the
// newest one in the ring: the next message must wait for a later I-frame
// rather than send that frame again.
TEST(VideoMsgTest, NextMessageNeverRepeatsTheLastVideoFrame)
{
    World w(kStart);
    Outbox out;
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_BOTH, 1));
    const std::vector<BYTE_T> vbytes(3000, 0x5a);
    const std::vector<BYTE_T> abytes(320, 0x11);
    auto video = [&](uint64_t pts) {
        cstest::FakeTime::now += 40;
        ASSERT_EQ(0, ravu_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO_MAIN, vbytes.data(), 3000,
                                                      E_VIDEO_I_FRAME, pts));
    };
    auto audio = [&](uint64_t pts, uint64_t advanceMs) {
        cstest::FakeTime::now += advanceMs;
        ASSERT_EQ(0,
                  ravu_ipc_ring_buffer_append_data(E_CHANNEL_AUDIO, abytes.data(), 320, E_AUDIO_FRAME, pts));
    };
    const std::string pic(500, 'J');
    auto message = [&](uint64_t firstPts) {
        const size_t before = out.count();
        const UINT_T taken = video_msg_frames_taken();
        EXPECT_EQ(OPRT_OK, ravu_ipc_leave_video_msg(const_cast<char*>(pic.data()), 500));
        // Nothing new yet: the message either takes what the ring holds or waits.
        ravu_test::wait_until([&] { return video_msg_frames_taken() > taken; },
                              std::chrono::milliseconds(300));
        video(firstPts);
        audio(firstPts + 1, 0);
        EXPECT_TRUE(ravu_test::wait_until([&] { return video_msg_frames_taken() >= taken + 2; }));
        audio(firstPts + 2, 1500); // ends the message on an audio frame
        EXPECT_TRUE(ravu_test::wait_until([&] { return out.count() > before; }));
        wait_ready();
        return out.count() > before ? out.at(before) : Sent{};
    };
    video(1);
    audio(2, 0);
    const Sent a = message(10);
    const Sent b = message(20);
    ASSERT_EQ(2U, a.units.size());
    ASSERT_EQ(2U, b.units.size());
    std::vector<double> first;
    std::vector<double> second;
    for (const auto& [t, pts] : records(a.units[1])) {
        if (t == E_VIDEO_I_FRAME) {
            first.push_back(pts);
        }
    }
    for (const auto& [t, pts] : records(b.units[1])) {
        if (t == E_VIDEO_I_FRAME) {
            second.push_back(pts);
        }
    }
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_GT(second.front(), first.back());
}

TEST(VideoMsgTest, DoorbellStatusAnswersOnlyAcceptAndAlwaysTellsTheApplication)
{
    World w(kStart);
    Outbox out;
    sdtest::app().reset();
    video_msg_doorbell_status("accept-x", R"({"room":"1"})");
    video_msg_doorbell_status("stop", R"({"room":"1"})");
    video_msg_doorbell_status("heartbeat", "{}");
    {
        std::lock_guard<std::mutex> g(out.lock);
        EXPECT_EQ(std::vector<std::string>{R"({"room":"1"})"}, out.answers);
    }
    std::lock_guard<std::mutex> g(sdtest::app().lock);
    EXPECT_EQ((std::vector<std::string>{"accept-x", "stop", "heartbeat"}), sdtest::app().doorbell_words);
}

// Without a message the thread sleeps (a fixed 100 ms pause took ten turns a
// second); a start wakes it to record, and after the upload it sleeps again.
TEST(VideoMsgTest, IdleThreadSleepsUntilAMessageStarts)
{
    World w(kStart);
    Outbox out;
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_BOTH, 1));
    pace_for_video_msg(w, 2);
    ASSERT_TRUE(w.feed(30, false));
    EXPECT_LE(ravu_test::turns_in_a_second(video_msg_thread_turns), ravu_test::kIdleTurnsPerWindow)
        << "the idle thread turns with no message";
    const Sent s = record_message(w, out, std::string(1000, 'J'), MSG_BOTH);
    EXPECT_EQ(2U, s.units.size());
    EXPECT_LE(ravu_test::turns_in_a_second(video_msg_thread_turns), ravu_test::kIdleTurnsPerWindow)
        << "the thread turns after its message went";
}

// A message started while the encoder delivers nothing leaves the thread
// waiting in the ring: uninit still returns, and init again records.
TEST(VideoMsgTest, UninitReturnsWithAStalledEncoderAndInitAgainRecords)
{
    World w(kStart);
    Outbox out;
    IPC_MEDIA_INFO_S m = cstest::media_720p();
    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_BOTH, 1));
    const std::string pic(1000, 'J');
    const uint64_t idle = video_msg_thread_turns();
    ASSERT_EQ(OPRT_OK, ravu_ipc_leave_video_msg(const_cast<char*>(pic.data()), 1000));
    // The thread took the start and sleeps: in the ring's wait for frames
    // that the stalled encoder never gives.
    // The thread of the test before, joined, may still be listed under the
    // same name for a moment: the sleeping one is looked for on each poll.
    ASSERT_TRUE(ravu_test::wait_until([&] {
        return video_msg_thread_turns() != idle && ravu_test::sleeping_thread_named("video_msg") != 0;
    })) << "the thread never took the start";
    std::atomic<bool> done{false};
    std::thread un([&] {
        ravu_ipc_video_msg_uninit();
        done = true;
    });
    const bool returned = ravu_test::wait_until([&] { return done.load(); }, std::chrono::seconds(5));
    EXPECT_TRUE(returned) << "uninit hangs behind the ring's wait";
    if (!returned) {
        un.detach();
        std::abort();
    }
    un.join();

    ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_BOTH, 1));
    pace_for_video_msg(w, 2);
    ASSERT_TRUE(w.feed(30, false));
    const Sent s = record_message(w, out, pic, MSG_BOTH);
    ASSERT_EQ(2U, s.units.size());
    EXPECT_GT(s.units[1].data.size(), static_cast<size_t>(VIDEO_MSG_META_LEN));
    ravu_ipc_video_msg_uninit(); // the next test starts its own thread
}

} // namespace

} // namespace video_msg_test
