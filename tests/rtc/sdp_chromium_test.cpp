// Headless Chromium takes the device's answer to its own offer: for a browser
// that sends and receives audio and for one that only listens and watches.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "rtc_test_util.h"
#include "sdp_session.h"

namespace
{

using rtctest::json_at;
using rtctest::json_int;
using rtctest::json_str;

// The lines that fix the offer's shape: m-lines, mids and codec numbers.
std::vector<std::string> shape(const std::string& sdp)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // Splits on '\n' only; when the text has no final newline, nl is clamped to the size so the
    // last line is still examined.
    while (pos < sdp.size()) {
        size_t nl = sdp.find('\n', pos);
        nl = nl == std::string::npos ? sdp.size() : nl;
        std::string line = sdp.substr(pos, nl - pos);
        // Drops the '\r' of CRLF lines so that an offer with CRLF endings and one with bare LF
        // give the same lines.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // rfind(prefix, 0) == 0 is a prefix test; only m=, a=mid: and a=rtpmap: lines are kept, in
        // their original order.
        if (line.rfind("m=", 0) == 0 || line.rfind("a=mid:", 0) == 0 || line.rfind("a=rtpmap:", 0) == 0) {
            out.push_back(line);
        }
        pos = nl + 1;
    }
    return out;
}

// Compares the checked-in fixture offer with the live one, line by line, and only prints the
// differences, so a changed browser offer shows in the log while the test goes on to judge the
// answer.
void log_shape_changes(const std::string& live)
{
    const std::vector<std::string> want = shape(rtctest::fixture_sdp("chromium156_offer.sdp"));
    const std::vector<std::string> got = shape(live);
    // Pairs lines by position up to the longer list, and "(none)" marks the missing side; one
    // inserted line therefore shifts and reports every line after it.
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        const std::string a = i < want.size() ? want[i] : "(none)";
        const std::string b = i < got.size() ? got[i] : "(none)";
        if (a != b) {
            std::cout << "live offer differs from the checked-in one at line " << i << ": checked-in \"" << a
                      << "\", live \"" << b << "\"\n";
        }
    }
}

// The payload type of the offer's first H.264 entry in packetization mode 1.
int mode1_h264_pt(const ravu_p2p_rtc_sdp& remote)
{
    // Walks remote.video_codecs in decoded order and returns -1 when no entry matches; the
    // const_cast is needed because the list macro takes a non-const head.
    LIST_HEAD* pos = nullptr;
    ravu_list_for_each(pos, const_cast<LIST_HEAD*>(&remote.video_codecs))
    {
        const auto* c = ravu_list_entry(pos, ravu_p2p_rtc_sdp_video_codec, link);
        if (std::string(c->name) == "H264" && c->packetization_mode == 1) {
            return c->pt;
        }
    }
    return -1;
}

// One run: the audio direction the harness gives the page, and the currentDirection the page must
// report once it has applied the answer.
struct BrowserCase {
    const char* audio;        // the page's audio transceiver
    const char* audio_result; // its currentDirection after the answer
};

class SdpChromiumPeer : public ::testing::TestWithParam<BrowserCase>
{
};

TEST_P(SdpChromiumPeer, AcceptsTheDeviceAnswer)
{
    const BrowserCase& c = GetParam();
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/deps";
    ravu_test::TempDir dir("/tmp/ravu_sdp_chromium_");
    ravu_test::Child harness({RAVU_PYTHON, rtctest::source_path("tests/rtc/browser/harness.py"), "--dir",
                              dir.path(), "--audio", c.audio, "--timeout", "90"},
                             dir.file("harness.log"));
    ASSERT_TRUE(harness.running());
    // The harness ends Chromium and its profile on SIGTERM, also when this test fails early.
    struct Stop {
        // Declared after harness, so it is destroyed first, and it runs on every exit from the
        // test, including an ASSERT's early return.
        ravu_test::Child& h;
        ~Stop() { h.kill(SIGTERM); }
    } stop{harness};

    const std::string offer_path = dir.file("offer.sdp");
    // The 90-second wait matches the harness's --timeout; on timeout the harness log is printed.
    ASSERT_TRUE(
        ravu_test::wait_until([&] { return std::filesystem::exists(offer_path); }, std::chrono::seconds(90)))
        << ravu_test::read_file(dir.file("harness.log"));
    const std::string offer = ravu_test::read_file(offer_path);
    log_shape_changes(offer);

    rtctest::SdpPair p;
    const std::string answer = rtctest::answer_offer(p, offer);
    ASSERT_FALSE(answer.empty());
    // Written under a temporary name and renamed inside the same directory, so the harness never
    // reads a half-written answer.sdp.
    ravu_test::write_file(dir.file("answer.tmp"), answer);
    std::filesystem::rename(dir.file("answer.tmp"), dir.file("answer.sdp"));

    const std::string result_path = dir.file("result.json");
    ASSERT_TRUE(
        ravu_test::wait_until([&] { return std::filesystem::exists(result_path); }, std::chrono::seconds(60)))
        << ravu_test::read_file(dir.file("harness.log"));
    EXPECT_EQ(harness.wait(), 0);

    rtctest::JsonPtr result = rtctest::parse_json(ravu_test::read_file(result_path));
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(json_at(result.get(), "ok"))) << json_str(result.get(), "error") << "\n"
                                                           << answer;
    const std::string result_text = ravu_test::read_file(result_path);
    // The answer must use the first mode-1 H.264 entry of the offer and its rtx.
    const int h264_pt = mode1_h264_pt(p.remote);
    ASSERT_GE(h264_pt, 0) << offer;
    EXPECT_EQ(p.local.video_codec.pt, h264_pt);
    EXPECT_EQ(p.local.video_mode, RAVU_P2P_RTC_SDP_VIDEO_RTX);
    const cJSON* t = nullptr;
    int seen = 0;
    cJSON_ArrayForEach(t, json_at(result.get(), "transceivers"))
    {
        const std::string kind = json_str(t, "kind");
        if (kind == "audio") {
            EXPECT_EQ(json_str(t, "currentDirection"), c.audio_result);
            // What the browser sends is what the answer chose; a listener sends nothing.
            const cJSON* send = json_at(t, "sendCodecs");
            // For sendrecv exactly one send codec is allowed: PCMU at payload type 0.
            if (std::string(c.audio) == "sendrecv") {
                ASSERT_EQ(cJSON_GetArraySize(send), 1) << result_text;
                EXPECT_EQ(json_str(cJSON_GetArrayItem(send, 0), "mimeType"), "audio/PCMU") << result_text;
                EXPECT_EQ(json_int(cJSON_GetArrayItem(send, 0), "payloadType"), 0) << result_text;
            } else {
                EXPECT_EQ(cJSON_GetArraySize(send), 0) << result_text;
            }
        } else {
            // A receiver lists what its offer can take: the answer's H.264 entry and its rtx among them.
            EXPECT_EQ(json_str(t, "currentDirection"), "recvonly");
            bool h264 = false;
            bool rtx = false;
            const cJSON* codec = nullptr;
            cJSON_ArrayForEach(codec, json_at(t, "codecs"))
            {
                const std::string fmtp = json_str(codec, "sdpFmtpLine");
                if (json_str(codec, "mimeType") == "video/H264") {
                    // Needs both the chosen payload type and packetization-mode=1 in the fmtp of
                    // the same entry.
                    h264 = h264 || (json_int(codec, "payloadType") == h264_pt &&
                                    fmtp.find("packetization-mode=1") != std::string::npos);
                } else if (json_str(codec, "mimeType") == "video/rtx") {
                    // The fmtp must be exactly "apt=" and the H.264 payload type, e.g. "apt=102"
                    // for type 102.
                    rtx = rtx || fmtp == "apt=" + std::to_string(h264_pt);
                }
            }
            EXPECT_TRUE(h264) << result_text;
            EXPECT_TRUE(rtx) << result_text;
        }
        ++seen;
    }
    // Every transceiver that is not audio is judged as video, so two means one audio and one
    // other.
    EXPECT_EQ(seen, 2);
}

// The name generator yields the test names audio_sendrecv and audio_recvonly.
INSTANTIATE_TEST_SUITE_P(Directions, SdpChromiumPeer,
                         ::testing::Values(BrowserCase{"sendrecv", "sendrecv"},
                                           BrowserCase{"recvonly", "recvonly"}),
                         [](const ::testing::TestParamInfo<BrowserCase>& info) {
                             return std::string("audio_") + info.param.audio;
                         });

} // namespace
