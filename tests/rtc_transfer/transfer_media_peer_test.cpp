// The media paths end to end in the namespace topology: the module over the
// real engine in host a, the independent phone client in host b. Live video
// fed through the ring is rebuilt by the client's depacketizers and judged by
// ffmpeg's frame digests against the clip; talkback tone frames reach the
// application's callback unchanged; playback and download deliver the frames
// the SD service pushes, with their channel-0 replies.
#include "../rtc/rtc_test_util.h"
#include "../rtc/session/p2p_client_peer.h"
#include "common/temp_dir.h"
#include "fake_sd.h"
#include "module_env.h"
#include "phone_steps.h"
#include "ring_feeder.h"
#include "rtc/transfer/transfer_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <thread>

namespace
{

using rtctest::Device;
using rtctest::JsonPtr;
using rtctest::P2pClient;
using namespace transfertest;

constexpr int kHigh = 0;     // ring channel of the 720p clip
constexpr int kStandard = 1; // ring channel of the 360p clip
constexpr int kAudio = 9;

std::string login_line()
{
    return rtctest::cmd("login", std::string(R"("user":")") + kUser + R"(","passwd":")" + kPasswd +
                                     R"(","local_key":")" + kLocalKey + "\"");
}

std::string command_line(int high, int low, const std::vector<uint32_t>& body, int req, int replies = 1)
{
    std::string words;
    for (uint32_t w : body) {
        words += (words.empty() ? "" : ",") + std::to_string(w);
    }
    return rtctest::cmd("cmd", "\"high\":" + std::to_string(high) + ",\"low\":" + std::to_string(low) +
                                   ",\"req\":" + std::to_string(req) + ",\"body\":[" + words +
                                   "],\"replies\":" + std::to_string(replies));
}

std::string media()
{
    return rtctest::media_dir();
}

struct Clip {
    std::string path;
    bool hevc;
    std::vector<std::string> frames;
    std::vector<bool> key;
    const char* format() const { return hevc ? "hevc" : "h264"; }
};

Clip clip(const std::string& name, bool hevc = false)
{
    Clip c{media() + "/" + name, hevc, {}, {}};
    c.frames = rtctest::access_units(ravu_test::read_file(c.path), hevc);
    for (const std::string& f : c.frames) {
        c.key.push_back(RingFeeder::opens_key(f, hevc));
    }
    return c;
}

// The digests of ffmpeg's framemd5 lines, in order (of a fixture: decoded
// once per build folder).
std::vector<std::string> digests(const std::string& path, const char* format = "h264", bool fixture = false)
{
    std::vector<std::string> out;
    const std::string text =
        fixture ? rtctest::fixture_framemd5(path, format) : rtctest::framemd5(path, format);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        nl = nl == std::string::npos ? text.size() : nl;
        const std::string line = text.substr(pos, nl - pos);
        const size_t comma = line.rfind(", ");
        if (comma != std::string::npos) {
            out.push_back(line.substr(comma + 2));
        }
        pos = nl + 1;
    }
    return out;
}

// The received frames (all but the last, which may be cut short) are one
// contiguous run of the looped clip, starting at an I-frame.
void expect_run_of_clip(const std::string& rebuilt, const Clip& c, size_t at_least)
{
    const std::vector<std::string> src = digests(c.path, c.format(), true);
    const std::vector<std::string> got = digests(rebuilt, c.format());
    ASSERT_EQ(src.size(), c.frames.size());
    ASSERT_GT(got.size(), at_least) << rebuilt;
    const auto first = std::find(src.begin(), src.end(), got[0]);
    ASSERT_NE(first, src.end()) << "the first frame received is not the clip's";
    const size_t start = static_cast<size_t>(first - src.begin());
    EXPECT_TRUE(c.key[start]) << "the run starts at frame " << start;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        ASSERT_EQ(got[i], src[(start + i) % src.size()]) << "frame " << i << " of the run";
    }
}

RAVU_IPC_TRANSFER_VAR_S media_var(ModuleEnv& env)
{
    RAVU_IPC_TRANSFER_VAR_S v = env.var();
    v.AVInfo.video_fps[kHigh] = 25;
    v.AVInfo.channel_enable[kStandard] = TRUE;
    v.AVInfo.video_codec[kStandard] = RAVU_CODEC_VIDEO_H264;
    v.AVInfo.video_fps[kStandard] = 25;
    v.AVInfo.video_width[kStandard] = 640;
    v.AVInfo.video_height[kStandard] = 360;
    v.AVInfo.video_bitrate[kStandard] = 300;
    v.AVInfo.audio_codec[kAudio] = RAVU_CODEC_AUDIO_PCM;
    return v;
}

// The module over the engine here, the client in the namespace `ns`: offered,
// connected, logged in and collecting media into `dir`.
struct Phone {
    Phone(const std::string& ns, const std::string& dir)
        : client(ns), dev(client, 8, transfer_media_pass), env(kPasswd, true)
    {
        EXPECT_TRUE(dev.ok());
        EXPECT_EQ(env.start(media_var(env)), 0);
        join(client, dir);
    }
    // A client that offers, connects, logs in and collects media into dir.
    static void join(P2pClient& client, const std::string& dir)
    {
        client.command(rtctest::cmd("offer"));
        EXPECT_FALSE(nth(client, "connected", 0).empty()) << client.transcript();
        client.command(login_line());
        client.command(rtctest::cmd("media", "\"dir\":\"" + dir + "\""));
    }
    P2pClient client;
    Device dev;
    ModuleEnv env;
};

class TransferMediaPeer : public icetest::InNet<::testing::Test>
{
protected:
    static JsonPtr last(P2pClient& c, const std::string& type, size_t n)
    {
        const std::string line = nth(c, type, n);
        EXPECT_FALSE(line.empty()) << c.transcript();
        return rtctest::parse_json(line.empty() ? "{}" : line);
    }
};

TEST_F(TransferMediaPeer, LiveVideoAndAudioFromTheRingRebuildFrameForFrame)
{
    const Clip high = clip("1280x720.h264");
    const Clip standard = clip("640x360.h264");
    // Noise rather than the tone: no 640-byte frame of it repeats another.
    const std::string tone = ravu_test::read_file(media() + "/noise_8000_mono.pcm");
    ravu_test::TempDir dir("/tmp/ravu_p2p_media_");
    net.topo.run_in('a', [&] {
        // Declared first, so it feeds until the module has quit: a sender that
        // fell behind waits in the ring for the next I-frame.
        RingFeeder feeder;
        feeder.video(kHigh, ravu_test::read_file(high.path), false);
        feeder.video(kStandard, ravu_test::read_file(standard.path), false);
        feeder.audio(kAudio, tone, 640);
        feeder.start();
        Phone phone(net.topo.ns('b'), dir.path());
        ASSERT_FALSE(HasFailure());
        P2pClient& client = phone.client;
        // Video on the standard clarity (the channel word 2), then audio.
        client.command(command_line(6, 0, {2, 0}, 31));
        client.command(command_line(6, 0, {2, 4}, 32));
        EXPECT_EQ(rtctest::json_str(last(client, "reply", 1).get(), "hex"), "0200000001000000");
        client.command(rtctest::cmd("media_report", R"("pt":96,"frames":60,"keep":true,"timeout":40)"));
        ASSERT_GE(rtctest::json_int(last(client, "media_count", 0).get(), "frames"), 60);
        // The clarity switch: the 720p clip follows from an I-frame.
        client.command(command_line(9, 0, {0, 4}, 33));
        client.command(rtctest::cmd("media_report", R"("pt":96,"frames":150,"segments":2,"timeout":40)"));
        const JsonPtr rep = last(client, "media", 0);
        const cJSON* stats = rtctest::json_at(rep.get(), "stats");
        EXPECT_EQ(rtctest::json_int(rep.get(), "bad"), 0);

        const cJSON* video = rtctest::json_at(stats, "96");
        ASSERT_NE(video, nullptr) << client.transcript();
        EXPECT_EQ(rtctest::json_int(video, "ch"), 1);
        char* printed = cJSON_PrintUnformatted(rtctest::json_at(video, "exts"));
        EXPECT_STREQ(printed, "[[1,640,360,25],[1,1280,720,25]]");
        cJSON_free(printed);
        printed = cJSON_PrintUnformatted(rtctest::json_at(video, "heads"));
        EXPECT_STREQ(printed, R"({"key":[36],"delta":[28]})");
        cJSON_free(printed);
        printed = cJSON_PrintUnformatted(rtctest::json_at(video, "ssrcs"));
        EXPECT_STREQ(printed, "[10]");
        cJSON_free(printed);
        printed = cJSON_PrintUnformatted(rtctest::json_at(video, "reqs"));
        EXPECT_STREQ(printed, "[31,33]") << "the clarity command's reqId follows it";
        cJSON_free(printed);
        // Every head's time is the ring node's time stamp.
        std::vector<uint64_t> fed = feeder.stamps(kStandard);
        const cJSON* t = nullptr;
        cJSON_ArrayForEach(t, rtctest::json_at(video, "times"))
        {
            EXPECT_TRUE(std::binary_search(fed.begin(), fed.end(), static_cast<uint64_t>(t->valuedouble)))
                << static_cast<uint64_t>(t->valuedouble);
        }

        const cJSON* rebuilt = rtctest::json_at(rep.get(), "video");
        ASSERT_EQ(cJSON_GetArraySize(rebuilt), 2) << "one run per clip";
        const cJSON* first = cJSON_GetArrayItem(rebuilt, 0);
        const cJSON* second = cJSON_GetArrayItem(rebuilt, 1);
        ASSERT_TRUE(cJSON_IsTrue(rtctest::json_at(first, "ok"))) << rtctest::json_str(first, "err");
        ASSERT_TRUE(cJSON_IsTrue(rtctest::json_at(second, "ok"))) << rtctest::json_str(second, "err");
        {
            SCOPED_TRACE("360p");
            expect_run_of_clip(rtctest::json_str(first, "file"), standard, 30);
        }
        {
            SCOPED_TRACE("720p");
            expect_run_of_clip(rtctest::json_str(second, "file"), high, 30);
        }

        // PCM behind the audio extension, a contiguous run of the looped tone.
        const cJSON* audio = rtctest::json_at(stats, "99");
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(rtctest::json_int(audio, "ch"), 2);
        printed = cJSON_PrintUnformatted(rtctest::json_at(audio, "exts"));
        EXPECT_STREQ(printed, "[[2,0,0,1]]");
        cJSON_free(printed);
        const std::string pcm = ravu_test::read_file(dir.path() + "/pt99.raw");
        ASSERT_GE(pcm.size(), 640u * 25);
        ASSERT_EQ(pcm.size() % 640, 0u);
        const size_t at = tone.find(pcm.substr(0, 640));
        ASSERT_NE(at, std::string::npos);
        const size_t usable = tone.size() - tone.size() % 640;
        for (size_t off = 0; off < pcm.size(); off += 640) {
            ASSERT_EQ(pcm.compare(off, 640, tone, (at + off) % usable, 640), 0)
                << "audio frame " << off / 640;
        }
    });
}

// Whether got is a contiguous run of the looped src, starting anywhere (a
// clip repeats some units, so the first match alone does not place it).
bool looped_run(const std::vector<std::string>& got, const std::vector<std::string>& src)
{
    for (size_t at = 0; at < src.size(); ++at) {
        size_t i = 0;
        while (i < got.size() && got[i] == src[(at + i) % src.size()]) {
            ++i;
        }
        if (i == got.size()) {
            return true;
        }
    }
    return false;
}

// The NAL units of an Annex-B stream, without their start codes.
std::vector<std::string> nal_units(const std::string& s)
{
    std::vector<std::string> out;
    size_t at = s.find(std::string("\0\0\1", 3));
    while (at != std::string::npos) {
        const size_t from = at + 3;
        at = s.find(std::string("\0\0\1", 3), from);
        size_t end = at == std::string::npos ? s.size() : at;
        while (end > from && at != std::string::npos && s[end - 1] == 0) {
            --end; // a four-byte start code's leading zero
        }
        out.push_back(s.substr(from, end - from));
    }
    return out;
}

// The frames of an ADTS stream, header included.
std::vector<std::string> adts_frames(const std::string& s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 7 <= s.size()) {
        const auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
        const size_t len = ((b(3) & 3u) << 11) | (b(4) << 3) | (b(5) >> 5);
        if (len < 7 || at + len > s.size()) {
            break;
        }
        out.push_back(s.substr(at, len));
        at += len;
    }
    return out;
}

// An ADTS frame's access unit (its header is 9 bytes with a CRC, else 7).
std::string access_unit(const std::string& adts)
{
    return adts.substr((static_cast<uint8_t>(adts[1]) & 1) != 0 ? 7 : 9);
}

TEST_F(TransferMediaPeer, LiveH265WithAacAudio)
{
    const Clip hevc = clip("1280x720.h265", true);
    const std::vector<std::string> aac = adts_frames(ravu_test::read_file(media() + "/16000_mono.aac"));
    ASSERT_GT(aac.size(), 10u);
    ravu_test::TempDir dir("/tmp/ravu_p2p_media_");
    net.topo.run_in('a', [&] {
        RingFeeder feeder; // first: it feeds until the module has quit
        feeder.video(kHigh, ravu_test::read_file(hevc.path), true);
        feeder.audio(kAudio, aac);
        feeder.start();
        P2pClient client(net.topo.ns('b'));
        Device dev(client, 8, transfer_media_pass); // the module's pass, as its start gives it
        ModuleEnv env(kPasswd, true);
        RAVU_IPC_TRANSFER_VAR_S v = media_var(env);
        v.AVInfo.video_codec[kHigh] = RAVU_CODEC_VIDEO_H265;
        v.AVInfo.audio_codec[kAudio] = RAVU_CODEC_AUDIO_AAC_ADTS;
        v.AVInfo.audio_sample[kAudio] = 16000;
        ASSERT_TRUE(dev.ok());
        ASSERT_EQ(env.start(v), 0);
        Phone::join(client, dir.path());
        ASSERT_FALSE(HasFailure());
        client.command(command_line(6, 0, {4, 0}, 71));
        client.command(command_line(6, 0, {4, 4}, 72));
        client.command(rtctest::cmd("media_report", R"("pt":95,"frames":60,"timeout":40)"));
        const JsonPtr rep = last(client, "media", 0);
        const cJSON* stats = rtctest::json_at(rep.get(), "stats");
        const cJSON* video = rtctest::json_at(stats, "95");
        ASSERT_NE(video, nullptr) << client.transcript();
        char* printed = cJSON_PrintUnformatted(rtctest::json_at(video, "exts"));
        EXPECT_STREQ(printed, "[[1,1280,720,25]]");
        cJSON_free(printed);
        const cJSON* rebuilt = rtctest::json_at(rep.get(), "video");
        const cJSON* seg = cJSON_GetArrayItem(rebuilt, 0);
        ASSERT_NE(seg, nullptr);
        ASSERT_TRUE(cJSON_IsTrue(rtctest::json_at(seg, "ok"))) << rtctest::json_str(seg, "err");
        // The clip has open GOPs (CRA with leading pictures a decoder joining
        // there drops), so the run is judged on the NAL units; ffmpeg decodes it.
        const std::vector<std::string> src = nal_units(ravu_test::read_file(hevc.path));
        const std::vector<std::string> nals = nal_units(ravu_test::read_file(rtctest::json_str(seg, "file")));
        ASSERT_GT(nals.size(), 60u);
        EXPECT_EQ((static_cast<uint8_t>(nals[0][0]) >> 1) & 0x3F, 32) << "the run starts at a parameter set";
        EXPECT_TRUE(looped_run(std::vector<std::string>(nals.begin(), nals.end() - 1), src))
            << "the NAL units are no contiguous run of the clip's";
        EXPECT_GT(digests(rtctest::json_str(seg, "file"), "hevc").size(), 30u);

        // AAC: the rebuilt ADTS stream carries a contiguous run of the clip's
        // access units, and ffmpeg decodes every one of them.
        ASSERT_NE(rtctest::json_at(stats, "97"), nullptr);
        EXPECT_EQ(rtctest::json_int(rtctest::json_at(stats, "97"), "ch"), 2);
        const cJSON* audio = cJSON_GetArrayItem(rebuilt, 1);
        ASSERT_NE(audio, nullptr);
        ASSERT_TRUE(cJSON_IsTrue(rtctest::json_at(audio, "ok"))) << rtctest::json_str(audio, "err");
        const std::string path = rtctest::json_str(audio, "file");
        const std::vector<std::string> got = adts_frames(ravu_test::read_file(path));
        ASSERT_GT(got.size(), 20u);
        std::vector<std::string> got_units;
        std::vector<std::string> src_units;
        std::transform(got.begin(), got.end(), std::back_inserter(got_units), access_unit);
        std::transform(aac.begin(), aac.end(), std::back_inserter(src_units), access_unit);
        EXPECT_TRUE(looped_run(got_units, src_units))
            << "the access units are no contiguous run of the clip's";
        EXPECT_EQ(digests(path, "aac").size(), got.size());
    });
}

// The video one client received: a rebuilt run of the clip under one reqId.
void expect_client_run(const JsonPtr& rep, int req, const Clip& c)
{
    const cJSON* video = rtctest::json_at(rtctest::json_at(rep.get(), "stats"), "96");
    ASSERT_NE(video, nullptr);
    char* printed = cJSON_PrintUnformatted(rtctest::json_at(video, "reqs"));
    EXPECT_EQ(std::string(printed), "[" + std::to_string(req) + "]");
    cJSON_free(printed);
    const cJSON* seg = cJSON_GetArrayItem(rtctest::json_at(rep.get(), "video"), 0);
    ASSERT_NE(seg, nullptr);
    // The depacketizer refuses a gap in the sequence numbers.
    ASSERT_TRUE(cJSON_IsTrue(rtctest::json_at(seg, "ok"))) << rtctest::json_str(seg, "err");
    expect_run_of_clip(rtctest::json_str(seg, "file"), c, 20);
}

// The device's exit with a live session open: the video path stops first
// (the ring gets no more frames, so the sender waits for an I-frame that never
// comes) while the phone no longer acknowledges anything; the module then
// quits and the engine is taken down, both within a deadline.
TEST_F(TransferMediaPeer, QuitEndsALiveSessionAfterTheVideoPathStopped)
{
    const std::string clip_bytes = ravu_test::read_file(media() + "/640x360.h264");
    const std::string tone = ravu_test::read_file(media() + "/noise_8000_mono.pcm");
    ravu_test::TempDir dir("/tmp/ravu_p2p_exit_");
    net.topo.run_in('a', [&] {
        auto phone = std::make_unique<Phone>(net.topo.ns('b'), dir.path());
        ASSERT_FALSE(HasFailure());
        P2pClient& client = phone->client;
        RingFeeder feeder;
        feeder.video(kStandard, clip_bytes, false);
        feeder.audio(kAudio, tone, 640);
        feeder.start();
        client.command(command_line(6, 0, {2, 0}, 41));
        client.command(command_line(6, 0, {2, 4}, 42));
        client.command(rtctest::cmd("media_report", R"("pt":96,"frames":25,"keep":true,"timeout":40)"));
        ASSERT_GE(rtctest::json_int(last(client, "media_count", 0).get(), "frames"), 25);
        client.command(rtctest::cmd("hold"));
        feeder.stop(); // the video path is down
        // The module, then the engine (the order of Phone's members).
        std::atomic<bool> done{false};
        std::thread exit_path([&] {
            phone.reset();
            done = true;
        });
        const bool ended = ravu_test::wait_until([&] { return done.load(); }, std::chrono::seconds(30));
        if (!ended) {
            // A hung quit never returns: the thread cannot be joined.
            ADD_FAILURE() << "the module did not quit with a live session open";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        exit_path.join();
    });
}

TEST_F(TransferMediaPeer, ASecondClientJoiningLaterGetsItsOwnRunAndNoSpeaker)
{
    const Clip standard = clip("640x360.h264");
    ravu_test::TempDir dir("/tmp/ravu_p2p_media_");
    ravu_test::TempDir dir2("/tmp/ravu_p2p_media_");
    net.topo.run_in('a', [&] {
        RingFeeder feeder; // first: it feeds until the module has quit
        feeder.video(kStandard, ravu_test::read_file(standard.path), false);
        feeder.start();
        // Before the device, which pumps its signalling until it goes.
        P2pClient second(net.topo.ns('b'), {"--local-id", "app2", "--session", "s2"});
        Phone phone(net.topo.ns('b'), dir.path());
        ASSERT_FALSE(HasFailure());
        phone.client.command(command_line(6, 0, {2, 0}, 61));
        phone.client.command(rtctest::cmd("media_report", R"("pt":96,"frames":25,"keep":true,"timeout":40)"));
        ASSERT_GE(rtctest::json_int(last(phone.client, "media_count", 0).get(), "frames"), 25);

        phone.dev.add_client(second, "app2");
        Phone::join(second, dir2.path());
        ASSERT_FALSE(HasFailure());
        second.command(command_line(6, 0, {2, 0}, 62));
        // One speaker: the first client takes it, the second is refused.
        phone.client.command(command_line(8, 0, {0, 0}, 63, 2));
        EXPECT_EQ(rtctest::json_str(last(phone.client, "reply", 2).get(), "hex"), "0000000003000000");
        second.command(command_line(8, 0, {0, 0}, 64, 2));
        EXPECT_EQ(rtctest::json_str(last(second, "reply", 2).get(), "hex"), "0000000002000000");
        second.command(rtctest::cmd("media_report", R"("pt":96,"frames":50,"timeout":40)"));
        phone.client.command(rtctest::cmd("media_report", R"("pt":96,"frames":100,"timeout":40)"));
        {
            SCOPED_TRACE("the client that joined later");
            expect_client_run(last(second, "media", 0), 62, standard);
        }
        {
            SCOPED_TRACE("the first client, unaffected");
            expect_client_run(last(phone.client, "media", 0), 61, standard);
        }
    });
}

TEST_F(TransferMediaPeer, TalkbackFramesReachTheCallbackUnchanged)
{
    ravu_test::TempDir dir("/tmp/ravu_p2p_media_");
    net.topo.run_in('a', [&] {
        Phone phone(net.topo.ns('b'), dir.path());
        ASSERT_FALSE(HasFailure());
        P2pClient& client = phone.client;
        client.command(command_line(8, 0, {0, 0}, 41, 2));
        EXPECT_EQ(rtctest::json_str(last(client, "reply", 0).get(), "hex"), "0000000001000000");
        EXPECT_EQ(rtctest::json_str(last(client, "reply", 1).get(), "hex"), "0000000003000000")
            << "the speaker is taken";
        // Heads straddle the channel's messages.
        client.command(rtctest::cmd("talk", R"("req":41,"frames":25,"size":320,"pieces":[7,333,61,1300])"));
        ASSERT_FALSE(nth(client, "talked", 0).empty());
        ASSERT_TRUE(ravu_test::wait_until([] { return App::get().heard().size() >= 25; }));
        const std::string sent = ravu_test::read_file(dir.path() + "/talk.ulaw");
        std::string got;
        for (const Heard& h : App::get().heard()) {
            EXPECT_EQ(h.codec, RAVU_CODEC_AUDIO_G711U);
            EXPECT_EQ(h.sample, 8000u);
            EXPECT_EQ(h.bits, 16u);
            EXPECT_EQ(h.channel, 0u);
            got.append(h.bytes.begin(), h.bytes.end());
        }
        EXPECT_EQ(got, sent);
    });
}

TEST_F(TransferMediaPeer, PlaybackAndDownloadDeliverThePushedFrames)
{
    const Clip full = clip("1280x720.h264");
    const size_t n = 30;
    std::vector<std::string> frames(full.frames.begin(), full.frames.begin() + n);
    std::vector<bool> key(full.key.begin(), full.key.begin() + n);
    ravu_test::TempDir dir("/tmp/ravu_p2p_media_");
    net.topo.run_in('a', [&] {
        Phone phone(net.topo.ns('b'), dir.path());
        ASSERT_FALSE(HasFailure());
        P2pClient& client = phone.client;
        {
            FakeSd sd(frames, key);
            std::string ulaw;
            for (int i = 0; i < 10; ++i) {
                sd.audio.emplace_back(320, static_cast<char>(0x80 + i));
                ulaw += sd.audio.back();
            }
            const size_t pushed = n + sd.audio.size();
            client.command(command_line(7, 0, {0, 0, 100, 200, 150}, 51));
            EXPECT_EQ(rtctest::json_str(last(client, "reply", 0).get(), "hex"), "0000000001000000");
            client.command(command_line(7, 0, {0, 4}, 51)); // playback audio on
            EXPECT_EQ(rtctest::json_str(last(client, "reply", 1).get(), "hex"), "0000000001000000");
            ASSERT_TRUE(sd.wait_done());
            const std::vector<int> rc = sd.results();
            ASSERT_EQ(rc.size(), pushed + 3);
            EXPECT_EQ(std::count(rc.begin(), rc.begin() + static_cast<long>(pushed), 0),
                      static_cast<long>(pushed));
            EXPECT_EQ(rc[pushed], 0) << "fragment end";
            EXPECT_EQ(rc[pushed + 1], 0) << "finish";
            EXPECT_EQ(rc[pushed + 2], -6) << "a frame after the finish";
            client.command(rtctest::cmd("notices", R"("n":2)"));
            const JsonPtr end = last(client, "notice", 0);
            const JsonPtr fin = last(client, "notice", 1);
            EXPECT_EQ(rtctest::json_int(end.get(), "req"), 51);
            EXPECT_EQ(rtctest::json_int(end.get(), "high"), 7);
            EXPECT_EQ(rtctest::json_int(end.get(), "low"), 6);
            EXPECT_EQ(rtctest::json_int(end.get(), "type_"), 1);
            EXPECT_EQ(rtctest::json_str(end.get(), "hex"), "000000000600000064000000c800000000000000");
            EXPECT_EQ(rtctest::json_int(fin.get(), "low"), 0) << "the stored head unchanged";
            EXPECT_EQ(rtctest::json_str(fin.get(), "hex"), "0000000003000000");
            // All frames pushed before the finish arrive (the reply may overtake them).
            client.command(
                rtctest::cmd("media_report", "\"pt\":96,\"quiet_ms\":500,\"frames\":" + std::to_string(n)));
            const JsonPtr rep = last(client, "media", 0);
            const cJSON* video = rtctest::json_at(rtctest::json_at(rep.get(), "stats"), "96");
            ASSERT_NE(video, nullptr);
            char* printed = cJSON_PrintUnformatted(rtctest::json_at(video, "reqs"));
            EXPECT_STREQ(printed, "[51]");
            cJSON_free(printed);
            const cJSON* seg = cJSON_GetArrayItem(rtctest::json_at(rep.get(), "video"), 0);
            ASSERT_NE(seg, nullptr);
            ASSERT_TRUE(cJSON_IsTrue(rtctest::json_at(seg, "ok"))) << rtctest::json_str(seg, "err");
            const std::vector<std::string> got = digests(rtctest::json_str(seg, "file"));
            const std::vector<std::string> src = digests(full.path, "h264", true);
            ASSERT_EQ(got.size(), n);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()));
            // Playback audio: u-law (codec 105) as payload type 0 on channel 2.
            EXPECT_EQ(rtctest::json_int(rtctest::json_at(rtctest::json_at(rep.get(), "stats"), "0"), "ch"),
                      2);
            EXPECT_EQ(ravu_test::read_file(dir.path() + "/pt0.raw"), ulaw);
        }
        {
            FakeSd sd(frames, key);
            client.command(command_line(11, 0, {0, 0, 10, 20}, 52));
            ASSERT_FALSE(nth(client, "reply", 1).empty());
            ASSERT_TRUE(sd.wait_done());
            const std::vector<int> rc = sd.results();
            ASSERT_EQ(rc.size(), n + 2);
            EXPECT_EQ(std::count(rc.begin(), rc.end(), 0), static_cast<long>(n + 2));
            client.command(rtctest::cmd("download_wait", "\"frames\":" + std::to_string(n)));
            const JsonPtr dl = last(client, "download", 0);
            const cJSON* got = rtctest::json_at(dl.get(), "frames");
            ASSERT_EQ(cJSON_GetArraySize(got), static_cast<int>(n));
            std::string data;
            for (size_t i = 0; i < n; ++i) {
                const cJSON* h = cJSON_GetArrayItem(got, static_cast<int>(i));
                EXPECT_EQ(cJSON_GetArrayItem(h, 0)->valueint, key[i] ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME);
                EXPECT_EQ(cJSON_GetArrayItem(h, 1)->valueint, static_cast<int>(frames[i].size()));
                EXPECT_EQ(static_cast<uint64_t>(cJSON_GetArrayItem(h, 2)->valuedouble),
                          FakeSd::kFirstMs + i * 40);
                EXPECT_EQ(static_cast<uint64_t>(cJSON_GetArrayItem(h, 3)->valuedouble),
                          FakeSd::kFirstPts + i * 40000);
                EXPECT_EQ(cJSON_GetArrayItem(h, 4)->valueint, 52);
                data += frames[i];
            }
            EXPECT_EQ(ravu_test::read_file(dir.path() + "/download.bin"), data) << "byte for byte";
            const std::vector<std::string> digests_got = digests(dir.path() + "/download.bin");
            const std::vector<std::string> src = digests(full.path, "h264", true);
            ASSERT_EQ(digests_got.size(), n);
            EXPECT_TRUE(std::equal(digests_got.begin(), digests_got.end(), src.begin()));
            // Only the 100 status answers: {0, 1, 3} under the start's head, low 1.
            client.command(rtctest::cmd("notices", R"("n":1)"));
            const JsonPtr done = last(client, "notice", 2);
            EXPECT_EQ(rtctest::json_int(done.get(), "req"), 52);
            EXPECT_EQ(rtctest::json_int(done.get(), "low"), 1);
            EXPECT_EQ(rtctest::json_str(done.get(), "hex"), "000000000100000003000000");
        }
    });
}

} // namespace
