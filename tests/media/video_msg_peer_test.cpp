// A doorbell video message end to end, in a network namespace of its own:
// the visitor's message is recorded from the ring while the clip is fed at
// 25 fps on the device's own clock, and goes out through the real
// notification service: the storage configuration and the store's CA from
// the API double, the picture and the media PUT over TLS to the "s3" store,
// the message as data point 185 over the real MQTT channel to the Python
// cloud. From what the cloud was told (object paths and keys) the
// stored picture opens with python3-cryptography to the very JPEG, and the
// stored media's 56-byte header is read and its records decrypted by
// slice_tool, then decoded by ffmpeg and counted by ffprobe: the fed frames,
// from the newest I-frame before the press, no longer than asked. The
// cloud's doorbell-status orders are still answered on 308 afterwards
// (never with a cut text), and no key reaches the log.
#include "cloud_recorder_env.h"
#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "notify_cloud_env.h"
#include "picture_peer.h"
#include "sd_test_app.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace video_msg_peer_test
{

namespace
{

constexpr const char* kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                                R"({"id":185,"mode":"ro","type":"raw"}])";
constexpr INT_T kSeconds = 3;
constexpr int kGopMs = 1000; // the clip's I-frame distance

int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Starts a message and feeds the clip at 25 fps, on time with the device's
// clock, until the message has ended.
void record_paced(cstest::World& w, CHAR_T* pic, INT_T len)
{
    const UINT_T taken = video_msg_frames_taken();
    ASSERT_EQ(OPRT_OK, ravu_ipc_leave_video_msg(pic, len));
    // The message reaches back before the encoder goes on.
    ASSERT_TRUE(ravu_test::wait_until([&] { return video_msg_frames_taken() > taken; }));
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; video_msg_status() == VIDEO_MSG_RECORDING && k < (VIDEO_MSG_AUDIO_MAX_SECONDS + 2) * 25;
         ++k) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * k));
        ASSERT_TRUE(w.feed(1, false));
    }
    ASSERT_NE(VIDEO_MSG_RECORDING, video_msg_status()) << "the message did not end";
}

// The cloud and the store up, the message service on the device's own calls
// and clock, and 2.4 s of the clip in the ring before the visitor presses
// (the last I-frame 360 ms back), stamped so that the frames' clock meets the
// device's at the press.
struct Scene {
    notifytest::CloudWorld world{kSchema, true};
    std::string jpeg;
    int64_t pressMs = 0;
    std::optional<cstest::World> w;
    IPC_MEDIA_INFO_S m = cstest::media_720p();

    void up(MESSAGE_E type, INT_T seconds)
    {
        ASSERT_NO_FATAL_FAILURE(world.up());
        sdtest::app().reset();
        const std::string dir = ravu_test::make_media_fixtures("media_fixtures", {"1280x720.jpg"});
        jpeg = ravu_test::read_file(dir + "/1280x720.jpg");
        ASSERT_GT(jpeg.size(), 1000U);
        ASSERT_LT(jpeg.size(), static_cast<size_t>(VIDEO_MSG_PIC_MAX));
        pressMs = wall_ms();
        w.emplace(static_cast<uint64_t>(pressMs - 2400), false);
        video_msg_set_io(nullptr);
        ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, type, seconds));
        ASSERT_TRUE(w->feed(60, false));
    }

    // Up for messages with picture and media, and the first one left, as the
    // cloud was told it: the message's text and its two (path, key) pairs.
    // The service is ready again afterwards.
    void up_with_a_message(std::string& message, std::vector<std::pair<std::string, std::string>>& files)
    {
        ASSERT_NO_FATAL_FAILURE(up(MSG_BOTH, kSeconds));
        ASSERT_NO_FATAL_FAILURE(record_paced(*w, jpeg.data(), static_cast<INT_T>(jpeg.size())));
        message = notifytest::raw_dp(world.cloud, NOTIFY_DP_GENERIC, 1);
        files = notifytest::files_of(message);
        ASSERT_EQ(2U, files.size()) << message;
        ASSERT_TRUE(ravu_test::wait_until([] { return video_msg_status() == VIDEO_MSG_READY; }));
    }

    // The next message in audio only, `seconds` long, after one the store
    // refuses on every try: the announced message (the n-th of the run) and
    // its one (path, key).
    void audio_message_after_a_refused_one(INT_T seconds, size_t n, std::string& spoken,
                                           std::vector<std::pair<std::string, std::string>>& files,
                                           int64_t& audioMs)
    {
        ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_uninit());
        ASSERT_EQ(OPRT_OK, ravu_ipc_video_msg_init(&m, MSG_AUDIO_ONLY, seconds));
        world.store.state("storage", R"({"put_faults":[{"prefix":".pcm","status":500,"times":3}]})");
        ASSERT_NO_FATAL_FAILURE(record_paced(*w, nullptr, 0));
        ASSERT_TRUE(ravu_test::wait_until([] { return video_msg_status() == VIDEO_MSG_READY; }));
        audioMs = static_cast<int64_t>(cstest::FakeTime::now.load());
        ASSERT_NO_FATAL_FAILURE(record_paced(*w, nullptr, 0));
        spoken = notifytest::raw_dp(world.cloud, NOTIFY_DP_GENERIC, n);
        files = notifytest::files_of(spoken);
        ASSERT_EQ(1U, files.size()) << spoken;
    }
};

// Runs the current test again in a network namespace of its own, unless
// already there: true when this process has nothing more to do.
bool ran_in_own_namespace()
{
    if (ravu_test::LoopbackNamespace::inside()) {
        return false;
    }
    EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());
    return true;
}

TEST(VideoMsgSlow, LeftMessageReachesTheStoreAndDecodesAsTheFedFrames)
{
    if (ran_in_own_namespace()) {
        return;
    }
    Scene sc;
    std::string message;
    std::vector<std::pair<std::string, std::string>> files;
    ASSERT_NO_FATAL_FAILURE(sc.up_with_a_message(message, files));

    // What the cloud was told: the picture and the media, each with its key.
    apitest::Json msg(cJSON_Parse(message.c_str()));
    ASSERT_NE(nullptr, msg.get()) << message;
    EXPECT_EQ("ipc_leave_msg", apitest::text_of(msg.get(), "cmd"));
    EXPECT_EQ("image", apitest::text_of(msg.get(), "type"));
    EXPECT_EQ("cam-bucket", apitest::text_of(msg.get(), "bucket"));
    const auto& [picPath, picKey] = files[0];
    const auto& [mediaPath, mediaKey] = files[1];
    EXPECT_TRUE(ends_with(picPath, ".jpeg")) << picPath;
    EXPECT_TRUE(ends_with(mediaPath, ".media")) << mediaPath;
    ASSERT_EQ(16U, mediaKey.size());
    EXPECT_EQ(std::string::npos, mediaKey.find_first_not_of("0123456789abcdef")) << mediaKey;

    // The picture, opened by python3-cryptography under its announced key.
    EXPECT_TRUE(media_test::python_decrypt_picture(sc.world.object(picPath), picKey) == sc.jpeg)
        << "the stored picture does not open to the JPEG";

    // The media: header, records under the announced key, decoded frames.
    const std::string media = sc.world.object(mediaPath);
    ASSERT_GT(media.size(), static_cast<size_t>(VIDEO_MSG_META_LEN)) << media;
    const cstest::MediaHeader head = cstest::read_media_header(media);
    ASSERT_FALSE(head.fields.empty()) << "slice_tool refused the header";
    EXPECT_EQ(1, head["version"]);
    EXPECT_EQ(RAVU_CODEC_VIDEO_H264, head["vType"]);
    EXPECT_EQ(25, head["vFps"]);
    EXPECT_EQ(1280, head["vWidth"]);
    EXPECT_EQ(720, head["vHeight"]);
    EXPECT_EQ(RAVU_CODEC_AUDIO_PCM, head["aType"]);
    EXPECT_EQ(16, head["aBitwidth"]);
    EXPECT_EQ(8000, head["aSampRate"]);
    EXPECT_EQ(cstest::hex(VIDEO_MSG_IV, 16), head.iv);
    const cstest::Judged j =
        cstest::judge_slices({{"m.media", media.substr(VIDEO_MSG_META_LEN)}},
                             reinterpret_cast<const BYTE_T*>(mediaKey.data()), VIDEO_MSG_IV);
    ASSERT_TRUE(j.error.empty()) << j.error;
    EXPECT_EQ(std::vector<int>{E_VIDEO_I_FRAME}, j.firstVideo);
    EXPECT_EQ(static_cast<size_t>(head["vFrameNum"]), j.videoRecords);
    EXPECT_TRUE(j.decodes);
    EXPECT_EQ(j.videoRecords, j.probedFrames);
    EXPECT_NE(std::string::npos, sc.w->video().find(j.video)) << "the stored video is not the fed clip";
    EXPECT_NE(std::string::npos, sc.w->audio().find(j.audio)) << "the stored audio is not the fed tone";
    // From the newest I-frame before the press to no more than the asked
    // length after it (the length counts whole seconds of the device's clock).
    const int64_t first = static_cast<int64_t>(j.firstTs);
    const int64_t last = static_cast<int64_t>(j.lastTs);
    EXPECT_EQ(360, sc.pressMs - first) << "the message does not start at the newest I-frame";
    EXPECT_LE(last - sc.pressMs, kSeconds * 1000 + 40) << "longer than asked";
    EXPECT_GE(last - sc.pressMs, (kSeconds - 1) * 1000 - 500) << "shorter than asked";
    EXPECT_LE(j.probedFrames, static_cast<unsigned long>((kSeconds * 1000 + kGopMs) / 40 + 1));
}

// After a message, the doorbell-status orders: "accept..." answered on 308,
// then the application hears each word. An answer the channel could carry
// only cut (more than 127 characters) is not sent: cut, it would not be JSON.
TEST(VideoMsgSlow, DoorbellStatusOrdersAreAnsweredWholeOrNotAtAll)
{
    if (ran_in_own_namespace()) {
        return;
    }
    Scene sc;
    std::string message;
    std::vector<std::pair<std::string, std::string>> files;
    ASSERT_NO_FATAL_FAILURE(sc.up_with_a_message(message, files));

    const std::string longData =
        R"({"type":"ac_doorbell","data":{"event":"accept-long","note":")" + std::string(100, 'n') + R"("}})";
    for (const std::string& data :
         {longData, std::string(R"({"type":"ac_doorbell","data":{"event":"accept-x","room":"1"}})")}) {
        ASSERT_TRUE(sc.world.cloud.command(R"({"op":"send","protocol":308,"data":)" + data + "}"));
        const std::string event = data.find("accept-long") != std::string::npos ? "accept-long" : "accept-x";
        EXPECT_TRUE(ravu_test::wait_until([&] {
            std::lock_guard<std::mutex> g(sdtest::app().lock);
            return !sdtest::app().doorbell_words.empty() && sdtest::app().doorbell_words.back() == event;
        })) << event;
    }
    const std::string answer = sc.world.cloud.wait_line("\"protocol\": 308", 1, std::chrono::seconds(15));
    EXPECT_NE(std::string::npos, answer.find("accept-x")) << answer;
    EXPECT_EQ(1U, sc.world.cloud.lines("\"protocol\": 308").size());
    EXPECT_TRUE(sc.world.cloud.lines("\"kind\": \"raw\"").empty()) << "the cloud could not read a message";
}

// Audio only: one "pcm" unit under a key of its own, no video in the header.
// The store refuses every try of the first one: that message is dropped
// whole, never announced, and the next one goes out.
TEST(VideoMsgSlow, AudioOnlyMessageGoesOutAfterOneTheStoreRefused)
{
    if (ran_in_own_namespace()) {
        return;
    }
    Scene sc;
    ASSERT_NO_FATAL_FAILURE(sc.up(MSG_AUDIO_ONLY, 2));
    std::string spoken;
    std::vector<std::pair<std::string, std::string>> afiles;
    int64_t audioMs = 0;
    ASSERT_NO_FATAL_FAILURE(sc.audio_message_after_a_refused_one(2, 1, spoken, afiles, audioMs));
    EXPECT_EQ(1U, sc.world.cloud.lines("\"185\"").size()) << "the refused message was announced";
    apitest::Json amsg(cJSON_Parse(spoken.c_str()));
    EXPECT_EQ("audio", apitest::text_of(amsg.get(), "type"));
    const auto& [audioPath, audioKey] = afiles[0];
    EXPECT_TRUE(ends_with(audioPath, ".pcm")) << audioPath;
    ASSERT_EQ(16U, audioKey.size());
    const std::string sound = sc.world.object(audioPath);
    const cstest::MediaHeader ahead = cstest::read_media_header(sound);
    EXPECT_EQ(0, ahead["vType"]);
    EXPECT_EQ(0, ahead["vFrameNum"]);
    EXPECT_EQ(8000, ahead["aSampRate"]);
    ASSERT_GT(sound.size(), static_cast<size_t>(VIDEO_MSG_META_LEN));
    const cstest::Judged a =
        cstest::judge_slices({{"a.media", sound.substr(VIDEO_MSG_META_LEN)}},
                             reinterpret_cast<const BYTE_T*>(audioKey.data()), VIDEO_MSG_IV);
    ASSERT_TRUE(a.error.empty()) << a.error;
    EXPECT_EQ(0U, a.videoRecords);
    EXPECT_GE(a.audio.size(), 20U * 320); // most of the one whole second, whatever the load
    EXPECT_NE(std::string::npos, sc.w->audio().find(a.audio)) << "the stored audio is not the fed tone";
    EXPECT_LE(static_cast<int64_t>(a.lastTs) - audioMs, 2000 + 40) << "longer than asked";
}

// Each message, and each of its files, has a key of its own; no key, nor the
// store's secret or token, goes into the log.
TEST(VideoMsgSlow, EachFileHasItsOwnKeyAndNoKeyIsLogged)
{
    if (ran_in_own_namespace()) {
        return;
    }
    Scene sc;
    std::string message;
    std::vector<std::pair<std::string, std::string>> files;
    ASSERT_NO_FATAL_FAILURE(sc.up_with_a_message(message, files));
    std::string spoken;
    std::vector<std::pair<std::string, std::string>> afiles;
    int64_t audioMs = 0;
    ASSERT_NO_FATAL_FAILURE(sc.audio_message_after_a_refused_one(2, 2, spoken, afiles, audioMs));
    const std::string& picKey = files[0].second;
    const std::string& mediaKey = files[1].second;
    const std::string& audioKey = afiles[0].second;
    EXPECT_NE(picKey, mediaKey);
    EXPECT_NE(mediaKey, audioKey);

    const std::string text = mqctest::log_text();
    ASSERT_NE(std::string::npos, text.find("START TO upload")) << "the capture missed the message";
    for (const std::string& key :
         {picKey, mediaKey, audioKey, std::string(notifytest::kSk), std::string("s3-session-token")}) {
        EXPECT_EQ(std::string::npos, text.find(key)) << "logged: " << key;
    }
}

} // namespace

} // namespace video_msg_peer_test
