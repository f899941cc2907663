// The streamer's send pass over a scripted frame source in place of the ring
// reads, against tools/cloudsim/gateway.py: a lagging kind is served in a run
// until it passes the newest pts sent, a partial send resumes at the right
// byte, kinds outside the stream type are never read, and a kind switched
// back on by SET_CONFIG restarts at an I-frame.
#include "cloud/cloud_peers.h"
#include "common/file_util.h"
#include "common/loopback_namespace.h"
#include "streamer_session.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace
{

using media_test::LogCapture;
using media_test::StreamerFixture;

constexpr uint64_t kP0 = 1000000;
constexpr uint64_t kStep = 40000; // 25 frames a second, in microseconds

// Each channel's frames, given up front; the pass takes them in order as far
// as the test releases them, and a clean moves a video channel on to its
// next I-frame (as the ring restarts a reader).
struct Script {
    struct Channel {
        std::vector<Ring_Buffer_Node_S> nodes;
        std::vector<std::vector<uint8_t>> bytes;
        std::atomic<size_t> pos{0};
        std::atomic<size_t> avail{0};
        std::atomic<int> gets{0};
        std::atomic<int> cleans{0};
    };
    std::array<Channel, E_CHANNEL_MAX> ch;

    // n frames; I-frames where iframe(i) holds; sizes by size(i), bytes by frame and offset.
    template <typename IsI, typename Size>
    void fill(int channel, size_t n, uint64_t pts0, IsI iframe, Size size)
    {
        Channel& c = ch[channel];
        c.bytes.resize(n);
        c.nodes.resize(n);
        for (size_t i = 0; i < n; ++i) {
            c.bytes[i].resize(size(i));
            for (size_t k = 0; k < c.bytes[i].size(); ++k) {
                c.bytes[i][k] = static_cast<uint8_t>(i * 31 + k * 7 + channel);
            }
            Ring_Buffer_Node_S& node = c.nodes[i];
            node = Ring_Buffer_Node_S{};
            node.type = channel == E_CHANNEL_AUDIO ? E_AUDIO_FRAME
                        : iframe(i)                ? E_VIDEO_I_FRAME
                                                   : E_VIDEO_PB_FRAME;
            node.rawData = c.bytes[i].data();
            node.size = static_cast<UINT_T>(c.bytes[i].size());
            node.pts = pts0 + kStep * i;
            node.timestamp = 1700000000000ULL + i * 40;
            node.seqNo = static_cast<UINT_T>(i + 1);
            node.channel = static_cast<UINT_T>(channel);
        }
        c.avail = n;
    }
    std::vector<uint8_t> joined(int channel) const
    {
        std::vector<uint8_t> all;
        for (const auto& b : ch[channel].bytes) {
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
};

Script* g_script = nullptr;

Ring_Buffer_Node_S* script_get(INT_T channel, BOOL_T, BOOL_T isRetry)
{
    Script::Channel& c = g_script->ch[channel];
    ++c.gets;
    const size_t p = c.pos;
    if (isRetry && p > 0) {
        return &c.nodes[p - 1];
    }
    if (p >= c.avail) {
        return nullptr;
    }
    c.pos = p + 1;
    return &c.nodes[p];
}

VOID_T script_clean(INT_T channel)
{
    Script::Channel& c = g_script->ch[channel];
    ++c.cleans;
    size_t p = c.pos;
    while (channel != E_CHANNEL_AUDIO && p < c.nodes.size() && c.nodes[p].type != E_VIDEO_I_FRAME) {
        ++p;
    }
    c.pos = p;
}

OPERATE_RET script_intact(const Ring_Buffer_Node_S*)
{
    return OPRT_OK;
}

const STREAMER_FRAME_SOURCE_S kScripted = {script_get, script_clean, script_intact};

// A media frame line of the double: its stream, seqNum, video type and pts.
struct Seen {
    unsigned stream;
    unsigned seq;
    int vtype; // -1 for audio
    uint64_t pts;
    bool operator==(const Seen& o) const
    {
        return stream == o.stream && seq == o.seq && vtype == o.vtype && pts == o.pts;
    }
};

uint64_t field(const std::string& line, const std::string& name)
{
    const size_t at = line.find("\"" + name + "\": ");
    return at == std::string::npos ? ~0ULL : std::stoull(line.substr(at + name.size() + 4));
}

std::vector<Seen> media_seen(const cloudtest::Gateway& gw)
{
    std::vector<Seen> out;
    for (const auto& l : gw.lines("\"event\": \"frame\"")) {
        if (l.find("\"stream\": ") != std::string::npos) {
            const auto stream = static_cast<unsigned>(field(l, "stream"));
            out.push_back({stream, static_cast<unsigned>(field(l, "seq")),
                           stream == E_STREAM_AUDIO ? -1 : static_cast<int>(field(l, "vtype")),
                           field(l, "pts")});
        }
    }
    return out;
}

size_t count_stream(const std::vector<Seen>& seen, unsigned stream)
{
    return static_cast<size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.stream == stream; }));
}

TEST(StreamerSendPeer, LagRunsPartialSendsAndSelectedKinds)
{
    using ravu_test::LoopbackNamespace;
    if (!LoopbackNamespace::inside()) {
        ASSERT_EQ(LoopbackNamespace::run_current_test(), 0);
        return;
    }
    // Small segments keep the connection's send buffer small, so the large
    // frames cannot go out in one piece.
    ASSERT_EQ(std::system("ip link set lo mtu 1280"), 0);
    LogCapture log;
    cloudtest::Gateway gw(StreamerFixture::json());
    ASSERT_TRUE(gw.ok());
    auto script = std::make_unique<Script>();
    g_script = script.get();
    constexpr size_t kMain = 40;
    constexpr size_t kAudio = 50;
    // Main: small frames first (the opening order is checked on them), then
    // frames far larger than a socket takes at once.
    script->fill(
        E_CHANNEL_VIDEO_MAIN, kMain, kP0, [](size_t i) { return i % 25 == 0; },
        [](size_t i) { return i < 8 ? 2000u : 280000u; });
    // Audio 120 ms behind the video.
    script->fill(
        E_CHANNEL_AUDIO, kAudio, kP0 - 3 * kStep, [](size_t) { return false; }, [](size_t) { return 640u; });
    // Sub: I-frames at 0 and 25; only the first five released for now.
    script->fill(
        E_CHANNEL_VIDEO_SUB, 40, kP0, [](size_t i) { return i % 25 == 0; }, [](size_t) { return 3000u; });
    script->ch[E_CHANNEL_VIDEO_SUB].avail = 5;
    script->fill(
        E_CHANNEL_VIDEO_3RD, 5, kP0, [](size_t) { return true; }, [](size_t) { return 1000u; });
    tstreamer_set_frame_source(&kScripted);
    TSTREAMER_S* s = media_test::start_streamer();
    // The double stops reading for a while once the session is up: the large frames go out in pieces.
    gw.command(R"({"op":"hold","ms":700})");

    ASSERT_TRUE(media_test::send_streamer_order(media_test::streamer_order(std::to_string(gw.port()), 3)));
    ASSERT_TRUE(ravu_test::wait_until([&] {
        const auto seen = media_seen(gw);
        return count_stream(seen, E_STREAM_VIDEO_MAIN) == kMain &&
               count_stream(seen, E_STREAM_AUDIO) == kAudio;
    }));
    for (const auto& l : gw.lines("\"event\": \"frame\"")) {
        ASSERT_NE(l.find("\"ok\": true"), std::string::npos) << l;
    }
    // The large frames went out in pieces, and each piece followed on at the right byte.
    EXPECT_TRUE(LogCapture::has("send undone"));
    const std::vector<uint8_t> mainBytes = script->joined(E_CHANNEL_VIDEO_MAIN);
    EXPECT_TRUE(ravu_test::read_file(gw.dir() + "/main.h264") ==
                std::string(mainBytes.begin(), mainBytes.end()));

    // The first main frame sets the newest pts; audio, 120 ms behind, is then
    // served in a run until it passes it; main follows the same rule.
    const auto seen = media_seen(gw);
    const std::vector<Seen> opening = {
        {2, 1, 1, kP0},  {1, 1, -1, kP0 - 3 * kStep}, {1, 2, -1, kP0 - 2 * kStep}, {1, 3, -1, kP0 - kStep},
        {1, 4, -1, kP0}, {1, 5, -1, kP0 + kStep},     {2, 2, 0, kP0 + kStep},      {2, 3, 0, kP0 + 2 * kStep},
    };
    ASSERT_GE(seen.size(), opening.size());
    EXPECT_TRUE(std::equal(opening.begin(), opening.end(), seen.begin()));
    // Stream type 3: sub and third (channels 1 and 2) never read.
    EXPECT_EQ(script->ch[E_CHANNEL_VIDEO_SUB].gets + script->ch[E_CHANNEL_VIDEO_SUB].cleans, 0);
    EXPECT_EQ(script->ch[E_CHANNEL_VIDEO_3RD].gets + script->ch[E_CHANNEL_VIDEO_3RD].cleans, 0);

    // SET_CONFIG 7: sub joins at its I-frame.
    gw.command(R"({"op":"set_config","streamType":7})");
    ASSERT_TRUE(ravu_test::wait_until([&] { return count_stream(media_seen(gw), E_STREAM_VIDEO_SUB) == 5; }));
    // SET_CONFIG 2 leaves sub out; its reader stays mid-GOP while more frames come.
    gw.command(R"({"op":"set_config","streamType":2})");
    ASSERT_TRUE(ravu_test::wait_until([] { return LogCapture::has("set streamType to 2"); }));
    script->ch[E_CHANNEL_VIDEO_SUB].avail = 40;
    // SET_CONFIG 7 again: sub restarts at the next I-frame, not where it left off.
    gw.command(R"({"op":"set_config","streamType":7})");
    ASSERT_TRUE(ravu_test::wait_until([&] { return count_stream(media_seen(gw), E_STREAM_VIDEO_SUB) >= 6; }));
    std::vector<Seen> sub;
    for (const Seen& x : media_seen(gw)) {
        if (x.stream == E_STREAM_VIDEO_SUB) {
            sub.push_back(x);
        }
    }
    EXPECT_EQ(sub[0], (Seen{4, 1, 1, kP0}));
    EXPECT_EQ(sub[5], (Seen{4, 26, 1, kP0 + 25 * kStep}));
    EXPECT_EQ(script->ch[E_CHANNEL_VIDEO_3RD].gets, 0);

    EXPECT_EQ(s->Stop(), OPRT_OK);
    EXPECT_FALSE(media_test::streaming());
    tstreamer_set_frame_source(nullptr);
}

} // namespace
