// The streamer's orders and its thread against tools/cloudsim/gateway.py: a
// full session over frames fed into the ring on one pts clock, the reconnect
// after the gateway closes, stop orders and the refusal of bad orders.
#include "cloud/cloud_peers.h"
#include "common/free_port.h"
#include "common/hex.h"
#include "common/loop_turns.h"
#include "common/loopback_namespace.h"
#include "common/wait_until.h"
#include "device_core/gw_cntl.h"
#include "encryptor_env.h"
#include "media/ring/ring_buffer.h"
#include "media/skill/ipc_skill.h"
#include "media/streamer/tstreamer.h"
#include "streamer_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

using media_test::Feeder;
using media_test::LogCapture;
using media_test::send_streamer_order;
using media_test::Spy;
using media_test::start_streamer;
using media_test::StreamerFixture;
using media_test::wait_events;

cJSON* parse(const std::string& s)
{
    return cJSON_Parse(s.c_str());
}

std::string order(const std::string& port)
{
    return media_test::streamer_order(port);
}

// A good order carrying the key digest given.
std::string with_digest(const std::string& md5)
{
    std::string o = order("443");
    return o.insert(o.find(R"("mode":"wg",)") + 12, R"("encKeyMd5":")" + md5 + R"(",)");
}

TEST(StreamerOrder, BadOrdersAreRefused)
{
    LogCapture log;
    EXPECT_EQ(ProcessMqttMessage(nullptr), OPRT_STREAMER_BAD_ORDER);
    const struct {
        const char* what;
        std::string json;
        OPERATE_RET rc;
    } rows[] = {
        {"no header", R"({"msg":{}})", OPRT_STREAMER_BAD_ORDER},
        {"no msg", R"({"header":{}})", OPRT_STREAMER_BAD_ORDER},
        {"header not an object", R"({"header":"x","msg":{}})", OPRT_STREAMER_BAD_ORDER},
        {"no port", order("1").replace(order("1").find(R"("port":1,)"), 9, ""), OPRT_STREAMER_BAD_ORDER},
        {"port 70000", order("70000"), OPRT_STREAMER_BAD_ORDER},
        {"port 0", order("0"), OPRT_STREAMER_BAD_ORDER},
        {"port as a string", order(R"("443")"), OPRT_STREAMER_BAD_ORDER},
        // The key digest: 32 hex digits at most; one character more is
        // refused whole, not cut to a digest that might match.
        {"digest of 33 characters", with_digest(std::string(32, 'a') + "b"), OPRT_STREAMER_BAD_ORDER},
        {"digest of 200 characters", with_digest(std::string(200, 'a')), OPRT_STREAMER_BAD_ORDER},
        {"digest of 32 characters", with_digest(std::string(32, 'a')), OPRT_OK},
        {"good", order("443"), OPRT_OK},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        cJSON* j = parse(r.json);
        ASSERT_NE(j, nullptr) << r.json;
        EXPECT_EQ(ProcessMqttMessage(j), r.rc);
        cJSON_Delete(j);
    }
    EXPECT_TRUE(LogCapture::has("mqtt message format error"));
    EXPECT_TRUE(LogCapture::has("encKeyMd5 longer than 32 characters, order refused"));
    EXPECT_TRUE(LogCapture::has("auth gwuser:******"));
    EXPECT_FALSE(LogCapture::has(StreamerFixture::kPassword));
}

TEST(StreamerSessionPeer, StreamsReconnectsAndStops)
{
    LogCapture log;
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    Feeder feeder;
    TSTREAMER_S* s = start_streamer();
    // The frame buffer is held only while connected.
    EXPECT_EQ(tstreamer_send_buffer_bytes(), 0u);
    ASSERT_TRUE(send_streamer_order(order(std::to_string(gw.port()))));
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 1));
    EXPECT_GT(tstreamer_send_buffer_bytes(), static_cast<UINT_T>(ravu_ipc_ring_buffer_get_max_frame_size()));
    EXPECT_EQ(s->Start(), OPRT_STREAMER_BUSY);
    INT_T flag = 0;
    PushStreamingStatus(&flag);
    EXPECT_EQ(flag, 1);
    // Frames of every selected stream, each checked by the double.
    ASSERT_TRUE(ravu_test::wait_until([&] {
        const std::string st = gw.command(R"({"op":"stats"})");
        return st.find("\"1\": ") != std::string::npos && st.find("\"2\": ") != std::string::npos &&
               st.find("\"4\": ") != std::string::npos && gw.lines("\"stream\": 4").size() >= 30 &&
               gw.lines("\"stream\": 1,").size() >= 30;
    }));
    const std::string stats = gw.command(R"({"op":"stats"})");
    EXPECT_NE(stats.find(R"("firsts": [{"2": 1, "4": 1}])"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("false"), std::string::npos) << stats; // pts and seqNum rise per stream
    // Once all streams run, none trails the newest pts sent by more than 500 ms.
    const size_t lag = stats.find("\"max_lag\": ");
    ASSERT_NE(lag, std::string::npos);
    EXPECT_LE(std::stoull(stats.substr(lag + 11)), 500000u) << stats;
    for (const auto& l : gw.lines("\"event\": \"frame\"")) {
        EXPECT_NE(l.find("\"ok\": true"), std::string::npos) << l;
    }

    // The gateway closes: the streaming stop (the speaker was never on), a new
    // connection with a new random, streaming again.
    gw.command(R"({"op":"close"})");
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 2));
    const auto ev = Spy::get().event_ids();
    EXPECT_EQ(std::vector<int>(ev.begin(), ev.begin() + 3),
              (std::vector<int>{TRANS_STREAMING_VIDEO_START, TRANS_STREAMING_VIDEO_STOP,
                                TRANS_STREAMING_VIDEO_START}));
    {
        const std::lock_guard<std::mutex> lock(Spy::get().mtx);
        for (const auto& e : Spy::get().events) {
            EXPECT_EQ(e.arg, static_cast<unsigned>(TRANSFER_SOURCE_TYPE_STREAMER));
        }
    }
    const auto reqs = gw.lines("\"step\": \"request\"");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].find("\"ok\": true"), std::string::npos)
        << reqs[1]; // the double refuses a reused random

    // A new order while connected restarts with its values: stream type 3 leaves sub out.
    ASSERT_TRUE(send_streamer_order(media_test::streamer_order(std::to_string(gw.port()), 3)));
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 3));
    const size_t mainBefore = gw.lines("\"stream\": 2,").size();
    ASSERT_TRUE(ravu_test::wait_until([&] { return gw.lines("\"stream\": 2,").size() >= mainBefore + 30; }));
    const std::string restarted = gw.command(R"({"op":"stats"})");
    EXPECT_NE(restarted.find(R"("firsts": [{"2": 1, "4": 1}, {"2": 1, "4": 1}, {"2": 1}])"),
              std::string::npos)
        << restarted;
    EXPECT_EQ(gw.lines("\"step\": \"request\"").size(), 3u);

    // A stop for another session is ignored; for this one the session ends.
    cJSON* other =
        parse(R"({"header":{"type":"stop","sessionId":"ffffffffffffffffffffffffffffffff"},"msg":{}})");
    EXPECT_EQ(ProcessMqttMessage(other), OPRT_OK);
    cJSON_Delete(other);
    EXPECT_TRUE(LogCapture::has("receive invalid stop, ignore"));
    cJSON* stop = parse(std::string(R"({"header":{"type":"stop","sessionId":")") + StreamerFixture::kSession +
                        R"("},"msg":{}})");
    EXPECT_EQ(ProcessMqttMessage(stop), OPRT_OK);
    cJSON_Delete(stop);
    ASSERT_TRUE(ravu_test::wait_until([&] {
        PushStreamingStatus(&flag);
        return flag == 0;
    }));
    EXPECT_TRUE(gw.wait_line("\"event\": \"closed\"", 2).size() > 0);
    EXPECT_EQ(media_test::event_count(TRANS_STREAMING_VIDEO_STOP), 3);
    EXPECT_EQ(tstreamer_send_buffer_bytes(), 0u);
    EXPECT_EQ(s->Start(), OPRT_OK);

    // Each video stream the double wrote (every session starting at an
    // I-frame) decodes without error, ffprobe counts the frames received, and
    // the PCM is whole frames.
    for (const auto& [stream, file] : {std::pair<int, const char*>{2, "main.h264"}, {4, "sub.h264"}}) {
        SCOPED_TRACE(file);
        const std::string path = gw.dir() + "/" + file;
        int rc = -1;
        EXPECT_EQ(
            ravu_test::run_command("ffmpeg -nostdin -v error -xerror -i " + path + " -f null - 2>&1", &rc),
            "");
        EXPECT_EQ(rc, 0);
        const std::string counted =
            ravu_test::run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 " +
                                   path);
        EXPECT_EQ(counted,
                  std::to_string(gw.lines("\"stream\": " + std::to_string(stream) + ",").size()) + "\n");
    }
    EXPECT_EQ(ravu_test::read_file(gw.dir() + "/audio.pcm").size(), 640 * gw.lines("\"stream\": 1,").size());

    for (const char* secret :
         {StreamerFixture::kPassword, StreamerFixture::kLocalKey, StreamerFixture::kCloudKey}) {
        EXPECT_FALSE(LogCapture::has(secret)) << secret;
    }
    ravu_ipc_ring_buffer_stop();
}

TEST(StreamerSessionPeer, TalkbackRejectsAndPause)
{
    LogCapture log;
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    Feeder feeder;
    TSTREAMER_S* s = start_streamer();
    ASSERT_TRUE(send_streamer_order(order(std::to_string(gw.port()))));
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 1));

    // Talkback through the thread: the bytes the double sent, the control's settings, source 3.
    gw.command(
        R"({"op":"audio_ctrl","status":1,"codec":{"codecType":105,"sample":8000,"dateBit":16,"channels":0}})");
    ASSERT_TRUE(wait_events(TRANS_SPEAKER_START, 1));
    std::vector<uint8_t> pcm(1920);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<uint8_t>(i * 31 + 5);
    }
    gw.command(R"({"op":"talkback","chunk":640,"hex":")" + ravu_test::to_hex(pcm) + "\"}");
    ASSERT_TRUE(ravu_test::wait_until([] {
        const std::lock_guard<std::mutex> lock(Spy::get().mtx);
        return Spy::get().audio.size() == 3;
    }));
    std::vector<uint8_t> got;
    for (const auto& a : Spy::get().audio) {
        got.insert(got.end(), a.begin(), a.end());
    }
    EXPECT_EQ(got, pcm);
    EXPECT_EQ(Spy::get().frames[2].audio_codec, 105u);

    // COMPLETE 401: the stop events (the speaker was on), then the same credentials authenticate again.
    gw.command(R"({"op":"complete","code":401})");
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 2));
    EXPECT_EQ(gw.lines("\"step\": \"ack\", \"conn\": 2, \"ok\": true").size(), 1u);
    EXPECT_EQ(media_test::event_count(TRANS_SPEAKER_STOP), 1);

    // Pause stops the session and refuses orders; Resume and a new order connect.
    EXPECT_EQ(s->Pause(), OPRT_OK);
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_STOP, 2));
    ASSERT_TRUE(send_streamer_order(order(std::to_string(gw.port()))));
    EXPECT_TRUE(LogCapture::has("streamer is paused!"));
    EXPECT_EQ(s->Resume(), OPRT_OK);
    ASSERT_TRUE(send_streamer_order(order(std::to_string(gw.port()))));
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 3));

    // A gateway port that does not answer: DISCONNECT, no further attempts until a new order.
    gw.command(R"({"op":"disconnect"})");
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_STOP, 3));
    const ravu_test::HeldPort refusing(SOCK_STREAM, ravu_test::HeldPort::refusing);
    const uint16_t closed = refusing.port();
    ASSERT_NE(closed, 0);
    ASSERT_TRUE(send_streamer_order(order(std::to_string(closed))));
    ASSERT_TRUE(ravu_test::wait_until([] { return LogCapture::has("fail to connect to server"); }));
    INT_T flag = 1;
    EXPECT_TRUE(ravu_test::wait_until([&] {
        PushStreamingStatus(&flag);
        return flag == 0;
    }));
    // The next order connects; the dead port was never tried again meanwhile.
    ASSERT_TRUE(send_streamer_order(order(std::to_string(gw.port()))));
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 4));
    const std::string dead = "connect to 127.0.0.1:" + std::to_string(closed);
    const std::string all = LogCapture::text();
    int tries = 0;
    for (size_t at = all.find(dead); at != std::string::npos; at = all.find(dead, at + 1)) {
        tries += isdigit(static_cast<unsigned char>(all[at + dead.size()])) ? 0 : 1;
    }
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(StopStreaming(), OPRT_OK);
    // The later disconnects found the speaker off: no stop of their own.
    EXPECT_EQ(media_test::event_count(TRANS_SPEAKER_STOP), 1);
    ravu_ipc_ring_buffer_stop();
}

// The application counts viewers by streaming starts and stops: a connection
// closed before it streamed raises no stop, one that streamed raises one.
TEST(StreamerSessionPeer, OnlyAConnectionThatStreamedEndsWithAStreamingStop)
{
    LogCapture log;
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    Feeder feeder;
    start_streamer();
    gw.command(R"({"op":"mode","mode":"script"})");
    ASSERT_TRUE(send_streamer_order(order(std::to_string(gw.port()))));
    // Closed while the device waits for the RESPONSE; it connects again.
    ASSERT_FALSE(gw.wait_line("\"step\": \"request\", \"conn\": 1").empty());
    gw.command(R"({"op":"close"})");
    ASSERT_FALSE(gw.wait_line("\"step\": \"request\", \"conn\": 2").empty());
    // Closed after the ACK, before the COMPLETE.
    gw.command(R"({"op":"response","kind":"good"})");
    ASSERT_FALSE(gw.wait_line("\"step\": \"ack\", \"conn\": 2").empty());
    gw.command(R"({"op":"close"})");
    ASSERT_FALSE(gw.wait_line("\"step\": \"request\", \"conn\": 3").empty());
    EXPECT_EQ(media_test::event_count(TRANS_STREAMING_VIDEO_STOP), 0);
    EXPECT_EQ(media_test::event_count(TRANS_SPEAKER_STOP), 0) << "a speaker never switched on is not stopped";

    gw.command(R"({"op":"response","kind":"good"})");
    ASSERT_FALSE(gw.wait_line("\"step\": \"ack\", \"conn\": 3").empty());
    gw.command(R"({"op":"complete","code":200})");
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 1));
    gw.command(R"({"op":"close"})");
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_STOP, 1));
    // The next connection, closed unanswered, adds no stop of its own.
    ASSERT_FALSE(gw.wait_line("\"step\": \"request\", \"conn\": 4").empty());
    EXPECT_EQ(StopStreaming(), OPRT_OK);
    EXPECT_EQ(media_test::event_count(TRANS_STREAMING_VIDEO_START), 1);
    EXPECT_EQ(media_test::event_count(TRANS_STREAMING_VIDEO_STOP), 1);
    ravu_ipc_ring_buffer_stop();
}

// Disconnected with nothing asked, the thread sleeps (at most two turns in a
// second, where a fixed 100 ms pause took ten); an order wakes it at once to
// stream, and after the stop it sleeps again.
TEST(StreamerSessionPeer, IdleThreadSleepsUntilAnOrderWakesIt)
{
    LogCapture log;
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    Feeder feeder;
    start_streamer();
    ASSERT_TRUE(ravu_test::wait_until([] { return tstreamer_thread_turns() > 0; }));
    EXPECT_LE(ravu_test::turns_in_a_second(tstreamer_thread_turns), ravu_test::kIdleTurnsPerWindow)
        << "the idle streamer thread turns with nothing asked";

    ASSERT_TRUE(send_streamer_order(order(std::to_string(gw.port()))));
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 1));
    EXPECT_EQ(StopStreaming(), OPRT_OK);
    ASSERT_TRUE(ravu_test::wait_until([] { return !media_test::streaming(); }));
    EXPECT_LE(ravu_test::turns_in_a_second(tstreamer_thread_turns), ravu_test::kIdleTurnsPerWindow)
        << "the streamer thread turns after the stop";
    ravu_ipc_ring_buffer_stop();
}

TEST(StreamerOrder, ReconnectWaitDoublesUpToItsCap)
{
    const struct {
        UINT_T reconnects;
        UINT_T ms;
    } rows[] = {{0, 100}, {1, 200}, {2, 400}, {6, 6400}, {7, 10000}, {40, 10000}, {UINT32_MAX, 10000}};
    for (const auto& r : rows) {
        EXPECT_EQ(streamer_reconnect_delay_ms(r.reconnects), r.ms) << r.reconnects;
    }
}

// A gateway that answers every connection with COMPLETE 401: each reconnect
// waits twice as long as the one before, the application hears nothing (no
// speaker stop, no streaming stop), and once the gateway accepts, a later
// close is reconnected to after 100 ms again.
TEST(StreamerSessionPeer, RefusalLoopBacksOffAndRaisesNoEvents)
{
    LogCapture log;
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    Feeder feeder;
    start_streamer();
    gw.command(R"({"op":"mode","mode":"refuse"})");
    LogCapture::clear();
    ASSERT_TRUE(send_streamer_order(order(std::to_string(gw.port()))));
    ASSERT_FALSE(gw.wait_line("\"event\": \"connect\"", 5, std::chrono::seconds(60)).empty());
    const auto conns = gw.lines("\"event\": \"connect\"");
    for (size_t i = 0; i + 1 < 5; ++i) {
        const auto ns = [](const std::string& line) {
            return std::stoull(line.substr(line.find("\"mono_ns\": ") + 11));
        };
        const unsigned long long gap_ms = (ns(conns[i + 1]) - ns(conns[i])) / 1000000ULL;
        EXPECT_GE(gap_ms, 100ULL << i) << "reconnect " << i;
        EXPECT_TRUE(LogCapture::has("reconnect in " + std::to_string(100u << i) + " ms")) << i;
    }
    EXPECT_TRUE(Spy::get().event_ids().empty()) << "events during a refusal loop";

    // Accepted: streaming; the back-off starts again from 100 ms.
    gw.command(R"({"op":"mode","mode":"auto"})");
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 1, std::chrono::seconds(60)));
    LogCapture::clear();
    gw.command(R"({"op":"close"})");
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 2, std::chrono::seconds(60)));
    EXPECT_TRUE(LogCapture::has("reconnect in 100 ms")) << LogCapture::text();
    EXPECT_FALSE(LogCapture::has("reconnect in 200 ms")) << LogCapture::text();
    EXPECT_EQ(media_test::event_count(TRANS_SPEAKER_STOP), 0);
    EXPECT_EQ(media_test::event_count(TRANS_STREAMING_VIDEO_STOP), 1);
    EXPECT_EQ(StopStreaming(), OPRT_OK);
    ravu_ipc_ring_buffer_stop();
}

TEST(StreamerSessionPeer, LocalHostWritesCheckedFrames)
{
    LogCapture log;
    cloudtest::TempDir root;
    setenv("DEVICE_ROOT", root.path().c_str(), 1);
    mkdir((root.path() + "/tmp").c_str(), 0755);
    ravu_test::write_file(root.file("fixture.json"), StreamerFixture::json());
    start_streamer();
    std::string o = order("1");
    o.replace(o.find("127.0.0.1"), 9, "local");
    ASSERT_TRUE(send_streamer_order(o));
    const std::string file = root.path() + "/tmp/testStreamer.bin";
    ASSERT_TRUE(ravu_test::wait_until([&] { return ravu_test::read_file(file).size() > 0; }));
    EXPECT_EQ(StopStreaming(), OPRT_OK);
    const std::string verdict = ravu_test::run_command(std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR +
                                                       "/tools/cloudsim/gateway.py parse-file " + file +
                                                       " --fixture " + root.file("fixture.json"));
    EXPECT_NE(verdict.find("\"all_ok\": true"), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("\"cmds\": [0]"), std::string::npos) << verdict;
}

// A process that ends while the thread waits in the ring for an I-frame that
// never comes still exits: the thread is joined at exit, its wait ended first.
TEST(StreamerSessionPeer, ExitEndsTheThreadWaitingForAFrame)
{
    constexpr const char* kChild = "RAVU_STREAMER_EXIT_CHILD";
    if (std::getenv(kChild) == nullptr) {
        int rc = -1;
        const std::string out = ravu_test::run_child(
            "timeout 60 " + ravu_test::self_command("StreamerSessionPeer.ExitEndsTheThreadWaitingForAFrame",
                                                    std::string(kChild) + "=1"),
            &rc);
        EXPECT_EQ(rc, 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        return;
    }
    LogCapture log;
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    ASSERT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr), OPRT_OK);
    std::vector<uint8_t> p(3000, 0x33);
    for (int i = 0; i < 5; ++i) {
        ravu_ipc_ring_buffer_append_data(E_CHANNEL_VIDEO_MAIN, p.data(), static_cast<UINT_T>(p.size()),
                                         E_VIDEO_PB_FRAME, 40000ULL * static_cast<uint64_t>(i + 1));
    }
    start_streamer();
    ASSERT_TRUE(send_streamer_order(media_test::streamer_order(std::to_string(gw.port()), 2)));
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 1));
    ASSERT_TRUE(ravu_test::wait_until([] { return LogCapture::has("get latest frame node type"); }));
}

// The skill text the gateway reads: wrapped in braces it is JSON with the
// main and sub streams and the audio as described.
TEST(StreamerOrder, GatewaySkillIsJsonOfTheChannels)
{
    LogCapture log;
    TSTREAMER_S* s = start_streamer();
    ASSERT_EQ(s->FillSkills(), OPRT_OK);
    std::string text(4096, '\0');
    const INT_T n = ravu_ipc_skill_text(text.data(), static_cast<UINT_T>(text.size()));
    ASSERT_GT(n, 0);
    text.resize(static_cast<size_t>(n));
    EXPECT_NE(text.find("cloudGW"), std::string::npos) << text;
    const size_t from = text.find("\\\"videos\\\"");
    const size_t audios = text.find("\\\"audios\\\"");
    ASSERT_NE(from, std::string::npos) << text;
    ASSERT_NE(audios, std::string::npos) << text;
    std::string info = text.substr(from, text.find(']', audios) + 1 - from);
    for (size_t at = info.find('\\'); at != std::string::npos; at = info.find('\\', at)) {
        info.erase(at, 1);
    }
    const std::string py = ravu_test::run_command(
        std::string(RAVU_PYTHON) +
        " -c 'import json,sys; d=json.loads(\"{\"+sys.argv[1]+\"}\"); v=d[\"videos\"]; a=d[\"audios\"][0]; "
        "print([(x[\"streamType\"],x[\"width\"],x[\"height\"],x[\"sampleRate\"]) for x in v], "
        "(a[\"codecType\"],a[\"sampleRate\"],a[\"dataBit\"],a[\"channels\"]))' '" +
        info + "'");
    EXPECT_EQ(py, "[(2, 1280, 720, 90000), (4, 640, 360, 90000)] (101, 8000, 16, 1)\n") << info;
}

// An order whose key digest differs from the held key's: the encryptor fetches
// the new key from the API double before connecting, and the gateway double,
// keyed with the new key only, decrypts the device's frames.
TEST(StreamerSessionPeer, NewCloudKeyIsFetchedBeforeConnecting)
{
    media_test::CloudEnv env;
    env.answer({media_test::KeyAnswer::kKey, StreamerFixture::kCloudKey});
    ASSERT_TRUE(GetEncryptorInstance()->inited);
    const std::string newKey = "0a1b2c3d4e5f6789";
    env.answer({media_test::KeyAnswer::kKey, newKey});
    // The device the streamer thread holds (start_streamer), with the new key.
    std::string fixture = StreamerFixture::json();
    fixture.replace(fixture.find(StreamerFixture::kCloudKey), newKey.size(), newKey);
    cloudtest::Gateway gw(fixture);
    ASSERT_TRUE(gw.ok());
    start_streamer(false);
    const std::string md5 =
        media_test::py_crypto({"md5 " + ravu_test::to_hex(media_test::to_bytes(newKey))}).at(0);
    std::string o = media_test::streamer_order(std::to_string(gw.port()));
    o.insert(o.find(R"("mode":"wg",)") + 12, R"("encKeyMd5":")" + md5 + R"(",)");
    ASSERT_TRUE(send_streamer_order(o));
    ASSERT_TRUE(wait_events(TRANS_STREAMING_VIDEO_START, 1));
    EXPECT_EQ(env.key_requests(), 1);
    EXPECT_NE(gw.wait_line("\"step\": \"request\"").find("\"ok\": true"), std::string::npos);
    EXPECT_EQ(StopStreaming(), OPRT_OK);
    EXPECT_FALSE(LogCapture::has(newKey));
}

// A stop while the key refetch hangs (the API double holds its answer 20 s):
// the stop order returns and the streamer ends while the refetch still waits,
// and the refetch's late end connects nothing.
TEST(StreamerSessionPeer, StopDuringAHangingKeyRefetchEndsTheStreamer)
{
    media_test::CloudEnv env;
    env.answer({media_test::KeyAnswer::kKey, StreamerFixture::kCloudKey});
    ASSERT_TRUE(GetEncryptorInstance()->inited);
    const std::string newKey = "0a1b2c3d4e5f6789";
    env.answer({media_test::KeyAnswer::kKey, newKey});
    env.hold_next_answer(20000);
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    start_streamer(false);
    const std::string md5 =
        media_test::py_crypto({"md5 " + ravu_test::to_hex(media_test::to_bytes(newKey))}).at(0);
    std::string o = media_test::streamer_order(std::to_string(gw.port()));
    o.insert(o.find(R"("mode":"wg",)") + 12, R"("encKeyMd5":")" + md5 + R"(",)");
    LogCapture::clear();
    ASSERT_TRUE(send_streamer_order(o));
    // The refetch has reached the double, which holds it.
    ASSERT_TRUE(ravu_test::wait_until([&] { return env.key_requests() == 1; }));
    const auto refetch_ended = [] {
        return LogCapture::has("get cloud storage encrypt key fails") || LogCapture::has("encryptKey [");
    };
    ASSERT_FALSE(refetch_ended());

    ASSERT_TRUE(send_streamer_order(std::string(R"({"header":{"type":"stop","sessionId":")") +
                                    StreamerFixture::kSession + R"("},"msg":{}})"));
    EXPECT_EQ(StopStreaming(), OPRT_OK);
    ASSERT_TRUE(ravu_test::wait_until([] { return !media_test::streaming(); }, std::chrono::seconds(60)));
    // No stop events: the connection never streamed and the speaker was never on.
    EXPECT_EQ(media_test::event_count(TRANS_SPEAKER_STOP), 0);
    EXPECT_EQ(media_test::event_count(TRANS_STREAMING_VIDEO_STOP), 0);
    EXPECT_TRUE(LogCapture::has("receive session stop request"));
    EXPECT_FALSE(refetch_ended()) << "the streamer waited for the refetch: " << LogCapture::text();

    // The refetch ends later; nothing connects.
    ASSERT_TRUE(ravu_test::wait_until(refetch_ended, std::chrono::seconds(60)));
    EXPECT_FALSE(media_test::streaming());
    EXPECT_FALSE(LogCapture::has("connect to 127.0.0.1")) << LogCapture::text();
    EXPECT_EQ(media_test::event_count(TRANS_STREAMING_VIDEO_START), 0);
}

} // namespace
