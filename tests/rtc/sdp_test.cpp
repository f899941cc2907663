// SDP: the edge table, negotiation of directions and packetization mode, the
// size contract of the writer, the golden answer to Chromium's offer, and
// aiortc reading our answers.
#include "rtc/sdp/sdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "rtc_test_util.h"
#include "sdp_session.h"

namespace
{

using rtctest::answer_offer;
using rtctest::json_at;
using rtctest::json_int;
using rtctest::json_str;
using rtctest::SdpPair;

// A browser-style offer with the given audio and video sections.
std::string offer(const std::string& audio, const std::string& video, const std::string& extra = "")
{
    // Each section argument starts with its payload list; any further attribute lines go inside
    // it, joined by "\r\n", with no trailing line break. offer("0", "96") yields "m=audio 9
    // UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n" and the same for video with mid 1; extra goes between
    // the session lines and the first m-line.
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "a=msid-semantic: WMS peerstream\r\n" +
           extra + "m=audio 9 UDP/TLS/RTP/SAVPF " + audio + "\r\na=mid:0\r\n" +
           "m=video 9 UDP/TLS/RTP/SAVPF " + video + "\r\na=mid:1\r\n";
}

// Returns the records in list order, reached through each record's link member; the const_cast is
// needed because the list macro takes a non-const head.
template <class Record> std::vector<Record*> records(const LIST_HEAD& head)
{
    std::vector<Record*> out;
    LIST_HEAD* pos = nullptr;
    ravu_list_for_each(pos, const_cast<LIST_HEAD*>(&head))
    {
        out.push_back(ravu_list_entry(pos, Record, link));
    }
    return out;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(SdpEdges, RtxOfferAnsweredWithItsPayloadTypesAndFidGroup)
{
    SdpPair p;
    const std::string answer =
        answer_offer(p, offer("0\r\na=rtpmap:0 PCMU/8000",
                              "102 121\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 "
                              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
                              "a=rtpmap:121 rtx/90000\r\na=fmtp:121 apt=102"));
    ASSERT_FALSE(answer.empty());
    // The answer keeps the offer's own payload numbers, 102 for H.264 and 121 for its rtx.
    EXPECT_TRUE(has(answer, "m=video 9 UDP/TLS/RTP/SAVPF 102 121\r\n")) << answer;
    // The answer adds the rtcp-fb lines, keeps the offer's order of rtpmap and fmtp, and writes
    // profile-level-id=42001f even though the offer said 42e01f.
    EXPECT_TRUE(has(answer, "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 nack\r\n"
                            "a=rtcp-fb:102 nack pli\r\na=fmtp:102 "
                            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
                            "a=rtpmap:121 rtx/90000\r\na=fmtp:121 apt=102\r\n"))
        << answer;
    // The FID group names the video SSRC first and the rtx SSRC second; the two must differ.
    const std::string fid = "a=ssrc-group:FID " + std::to_string(p.local.video_codec.ssrc) + " " +
                            std::to_string(p.local.rtx_codec.ssrc) + "\r\n";
    EXPECT_TRUE(has(answer, fid)) << answer;
    EXPECT_NE(p.local.video_codec.ssrc, p.local.rtx_codec.ssrc);
    EXPECT_TRUE(has(answer, "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n")) << answer;
    EXPECT_TRUE(has(answer, "a=group:BUNDLE 0 1\r\n")) << answer;
}

TEST(SdpEdges, ParserTable)
{
    SdpPair p;
    // Audio 111 0 8: only 0 becomes a record.
    ravu_p2p_rtc_sdp_decode(
        &p.remote, offer("111 0 8\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000", "96").c_str());
    auto audio = records<ravu_p2p_rtc_sdp_audio_codec>(p.remote.audio_codecs);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]->pt, 0);
    EXPECT_STREQ(audio[0]->name, "PCMU");
    EXPECT_EQ(audio[0]->clock, 8000u);
    // The PCMU rtpmap gives no channel count, and the record holds 1.
    EXPECT_EQ(audio[0]->channels, 1u);

    // No "SAVPF": no codecs for either section.
    ravu_p2p_rtc_sdp_decode(&p.remote,
                            "v=0\r\nm=audio 9 RTP/AVP 0 8\r\na=mid:0\r\nm=video 9 RTP/AVP 96 97\r\n");
    EXPECT_TRUE(ravu_list_empty(&p.remote.audio_codecs));
    EXPECT_TRUE(ravu_list_empty(&p.remote.video_codecs));

    // A mid listed twice in BUNDLE is stored twice; only three are read.
    ravu_p2p_rtc_sdp_decode(&p.remote, "v=0\r\na=group:BUNDLE a a b c d\r\n");
    // The BUNDLE line alone yields media records, one per mid in listed order; c and d are dropped
    // after the third.
    auto media = records<ravu_p2p_rtc_sdp_media>(p.remote.media);
    ASSERT_EQ(media.size(), 3u);
    EXPECT_STREQ(media[0]->mid, "a");
    EXPECT_STREQ(media[1]->mid, "a");
    EXPECT_STREQ(media[2]->mid, "b");

    // The same candidate twice is kept once, then the end marker.
    const std::string cand = "a=candidate:1 1 udp 2130706431 192.0.2.7 5000 typ host\r\n";
    ravu_p2p_rtc_sdp_decode(&p.remote, ("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n" + cand + cand).c_str());
    auto cands = records<ravu_p2p_rtc_sdp_candidate>(p.remote.candidates);
    ASSERT_EQ(cands.size(), 2u);
    EXPECT_STREQ(cands[0]->line, "candidate:1 1 udp 2130706431 192.0.2.7 5000 typ host");
    // The end marker is a record whose line is the empty string.
    EXPECT_STREQ(cands[1]->line, "");

    // Without max-bundle every section names its own transport; only the
    // first one's candidates are kept, as the peer drops the others once it
    // reads our bundled answer.
    ravu_p2p_rtc_sdp_decode(&p.remote, rtctest::fixture_sdp("aiortc_offer.sdp").c_str());
    cands = records<ravu_p2p_rtc_sdp_candidate>(p.remote.candidates);
    std::vector<std::string> lines;
    for (const auto* c : cands) {
        lines.emplace_back(c->line);
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 59729 typ host",
                  "candidate:d0bcf3d9c29a2bc887618212a1623bfa 1 udp 2130706431 fd00::2 44820 typ host", ""}));

    // Texts longer than their fields are cut, numbers out of range ignored.
    const std::string long_ufrag(300, 'u');
    ravu_p2p_rtc_sdp_decode(&p.remote, ("v=0\r\na=ice-ufrag:" + long_ufrag +
                                        "\r\nm=video 9 UDP/TLS/RTP/SAVPF 99999999999 70000 96\r\n")
                                           .c_str());
    // A 300-character ufrag is cut to one less than the field's size, leaving room for the
    // terminating NUL.
    EXPECT_EQ(std::string(p.remote.ice_ufrag), long_ufrag.substr(0, sizeof(p.remote.ice_ufrag) - 1));
    auto video = records<ravu_p2p_rtc_sdp_video_codec>(p.remote.video_codecs);
    ASSERT_EQ(video.size(), 1u);
    // Of the three payload numbers only 96 yields a record.
    EXPECT_EQ(video[0]->pt, 96);
}

TEST(SdpEdges, SetupRoleWords)
{
    // Each numeric role must write its own a=setup word: 2 passive, 0 actpass, 1 active; each role
    // gets a fresh SdpPair.
    for (const auto& [role, word] : {std::pair<uint32_t, const char*>{2, "a=setup:passive\r\n"},
                                     {0, "a=setup:actpass\r\n"},
                                     {1, "a=setup:active\r\n"}}) {
        SdpPair p;
        const std::string answer =
            answer_offer(p, offer("0", "96\r\na=rtpmap:96 H264/90000"), rtctest::kTestFingerprint, role);
        EXPECT_TRUE(has(answer, word)) << role;
    }
}

TEST(SdpEdges, AesKeyTextAndLimit)
{
    ravu_p2p_rtc_sdp sdp{};
    ravu_p2p_rtc_sdp_init(&sdp, "s", "c", "f", nullptr, nullptr, 0);
    uint8_t key[24];
    for (int i = 0; i < 24; ++i) {
        key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // 24 bytes are refused with -1 while 23 are accepted.
    EXPECT_EQ(ravu_p2p_rtc_sdp_set_aes_key(&sdp, key, 24), -1);
    ASSERT_EQ(ravu_p2p_rtc_sdp_set_aes_key(&sdp, key, 23), 0);
    // The key is kept as lowercase hex, two digits per byte, so 23 bytes give 46 characters and
    // key[0] = 0xA0 gives "a0".
    EXPECT_EQ(std::string(sdp.aes_key).substr(0, 6), "a0a1a2");
    EXPECT_EQ(std::string(sdp.aes_key).size(), 46u);
    uint8_t back[23] = {};
    // get_aes_key turns the hex back into the same 23 bytes.
    ASSERT_EQ(ravu_p2p_rtc_sdp_get_aes_key(&sdp, back, 23), 0);
    EXPECT_EQ(0, std::memcmp(back, key, 23));
    // A length of 0 succeeds and empties the stored text.
    EXPECT_EQ(ravu_p2p_rtc_sdp_set_aes_key(&sdp, key, 0), 0);
    EXPECT_STREQ(sdp.aes_key, "");
    // A key is read from exactly its digits: shorter, longer or cut texts are no key.
    ravu_p2p_rtc_sdp_deinit(&sdp);
    for (const std::string& line : {std::string(31, 'a'), std::string(33, 'a'), std::string(47, 'a'),
                                    std::string(800, 'a'), std::string()}) {
        ravu_p2p_rtc_sdp in{};
        const std::string text = "v=0\r\na=aes-key:" + line + "\r\n";
        // Decoding succeeds even with a key of the wrong length; only get_aes_key refuses it.
        ASSERT_EQ(ravu_p2p_rtc_sdp_decode(&in, text.c_str()), 0) << line.size();
        uint8_t got[16] = {};
        EXPECT_EQ(ravu_p2p_rtc_sdp_get_aes_key(&in, got, 16), -1) << line.size();
        ravu_p2p_rtc_sdp_deinit(&in);
    }
    ravu_p2p_rtc_sdp exact{};
    // 32 hex digits decode into 16 bytes; the final "ff" becomes got[15] = 0xFF.
    ASSERT_EQ(ravu_p2p_rtc_sdp_decode(&exact, "v=0\r\na=aes-key:00bd84c3002655495ec89698909ac353\r\n"), 0);
    uint8_t got[16] = {};
    ASSERT_EQ(ravu_p2p_rtc_sdp_get_aes_key(&exact, got, 16), 0);
    EXPECT_EQ(0xFF, got[15]);
    ravu_p2p_rtc_sdp_deinit(&exact);
    ravu_p2p_rtc_sdp_deinit(&sdp);

    // The key and media of a remote offer are taken over; the answer carries them.
    SdpPair p;
    // An offer with a single application section, protocol "ravu", payload 6001.
    const std::string answer = answer_offer(p, "v=0\r\na=group:BUNDLE d0\r\nm=application 9 ravu "
                                               "6001\r\na=aes-key:00112233445566778899aabbccddeeff\r\n"
                                               "a=mid:d0\r\na=rtpmap:6001 AES/KCP 3\r\n");
    EXPECT_TRUE(has(answer, "m=application 9 ravu 6001\r\n")) << answer;
    EXPECT_TRUE(
        has(answer, "a=aes-key:00112233445566778899aabbccddeeff\r\na=mid:d0\r\na=rtpmap:6001 AES/KCP 3\r\n"))
        << answer;
    // No a=setup line is written in the answer to this offer.
    EXPECT_FALSE(has(answer, "a=setup")) << answer;
}

TEST(SdpEdges, EngineOwnMediaOfferWritesEveryCodec)
{
    ravu_p2p_rtc_sdp sdp{};
    // Here set_local_media gets 0 and a key instead of 1 and no key, so the model writes its own
    // offer: BUNDLE mids audio0, video0 and ravu0.
    ravu_p2p_rtc_sdp_init(&sdp, "s", "c", rtctest::kTestFingerprint, "uf", "pw", 3);
    const uint8_t key[16] = {1, 2, 3};
    ASSERT_EQ(ravu_p2p_rtc_sdp_set_local_media(&sdp, 0, key, 16), 0);
    std::string text(4096, '\0');
    const int n = ravu_p2p_rtc_sdp_encode(&sdp, "offer", text.data(), static_cast<int>(text.size()));
    ASSERT_GT(n, 0);
    text.resize(static_cast<size_t>(n));
    EXPECT_TRUE(has(text, "a=group:BUNDLE audio0 video0 ravu0\r\n")) << text;
    EXPECT_TRUE(has(text, "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n")) << text;
    EXPECT_TRUE(has(text, "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n")) << text;
    // The 16-byte key {1, 2, 3, 0, ...} is written as "010203" followed by 26 zeros.
    EXPECT_TRUE(has(text, "a=aes-key:01020300000000000000000000000000\r\n")) << text;
    // The model's generated audio track id is 32 characters long.
    EXPECT_EQ(std::string(sdp.audio_track_id).size(), 32u);
    ravu_p2p_rtc_sdp_deinit(&sdp);
}

// A browser that only watches (recvonly) must get an answer it accepts, with
// the directions both sides allow.
TEST(SdpNegotiate, DirectionsAreThoseBothSidesAllow)
{
    // Each row maps the offer's audio and video directions to the answer's. Audio is mirrored
    // (recvonly gives sendonly, sendonly gives recvonly); video becomes sendonly whether the offer
    // said recvonly or sendrecv; inactive stays inactive.
    const struct {
        const char* audio;
        const char* video;
        const char* want_audio;
        const char* want_video;
    } cases[] = {
        {"sendrecv", "recvonly", "a=sendrecv", "a=sendonly"},
        {"recvonly", "recvonly", "a=sendonly", "a=sendonly"},
        {"sendonly", "sendrecv", "a=recvonly", "a=sendonly"},
        {"inactive", "inactive", "a=inactive", "a=inactive"},
        {nullptr, nullptr, "a=sendrecv", "a=sendonly"}, // no line: sendrecv
    };
    for (const auto& c : cases) {
        SdpPair p;
        // A direction is placed right after the payload list as its own a= line; nullptr leaves
        // the line out.
        const std::string a = c.audio == nullptr ? "" : std::string("\r\na=") + c.audio;
        const std::string v = c.video == nullptr ? "" : std::string("\r\na=") + c.video;
        const std::string answer = answer_offer(
            p, offer("0" + a + "\r\na=rtpmap:0 PCMU/8000", "96" + v + "\r\na=rtpmap:96 H264/90000"));
        // The answer is split at "m=video" so each direction is looked for only in its own
        // section.
        const size_t video_at = answer.find("m=video");
        ASSERT_NE(video_at, std::string::npos) << answer;
        EXPECT_TRUE(has(answer.substr(0, video_at), std::string(c.want_audio) + "\r\n")) << answer;
        EXPECT_TRUE(has(answer.substr(video_at), std::string(c.want_video) + "\r\n")) << answer;
    }
}

// The device sends FU-A and STAP-A: an entry in packetization mode 0 listed
// first must not be chosen over one in mode 1.
TEST(SdpNegotiate, PrefersPacketizationModeOne)
{
    SdpPair p;
    const std::string answer =
        answer_offer(p, offer("0\r\na=rtpmap:0 PCMU/8000",
                              "100 101 102 103\r\na=rtpmap:100 H264/90000\r\na=fmtp:100 "
                              "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
                              "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\n"
                              "a=rtpmap:102 H264/90000\r\na=fmtp:102 "
                              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
                              "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102"));
    // The mode-0 pair 100/101 is listed first, yet the mode-1 entry 102 and its rtx 103 are
    // chosen.
    EXPECT_EQ(p.local.video_codec.pt, 102);
    EXPECT_EQ(p.local.rtx_codec.pt, 103);
    EXPECT_TRUE(has(answer, "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n")) << answer;

    // With no mode-1 entry the first match is still answered.
    SdpPair q;
    answer_offer(q, offer("0", "100\r\na=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=0"));
    EXPECT_EQ(q.local.video_codec.pt, 100);
    // This offer has no rtx entry, and the video mode is PLAIN rather than RTX.
    EXPECT_EQ(q.local.video_mode, RAVU_P2P_RTC_SDP_VIDEO_PLAIN);
}

// Every size from 0 to the whole text: -1 below it, the exact text at it,
// and never a byte past the buffer (each buffer is its own heap block).
TEST(SdpEncode, EverySizeUpToTheText)
{
    SdpPair p;
    const std::string answer = answer_offer(p, rtctest::fixture_sdp("chromium156_offer.sdp"));
    ASSERT_FALSE(answer.empty());
    const int full = static_cast<int>(answer.size());
    // Size 0 is included. A buffer of exactly the text's length succeeds, so the returned size
    // leaves no room for a terminating NUL.
    for (int size = 0; size <= full; ++size) {
        std::vector<char> buf(static_cast<size_t>(size));
        const int n = ravu_p2p_rtc_sdp_encode(&p.local, "answer", buf.data(), size);
        if (size < full) {
            ASSERT_EQ(n, -1) << size;
        } else {
            ASSERT_EQ(n, full);
            // Only the time on the o= line may differ between two writes.
            const std::regex o_line("o=- [0-9]+ ");
            // The write into a buffer of exactly full bytes must match the first answer once the
            // o= time is masked.
            EXPECT_EQ(std::regex_replace(std::string(buf.data(), buf.size()), o_line, "o=- T "),
                      std::regex_replace(answer, o_line, "o=- T "));
        }
    }
    // The fixed lists: more BUNDLE mids than 64 bytes hold fail the write.
    ravu_p2p_rtc_sdp sdp{};
    ravu_p2p_rtc_sdp_init(&sdp, "s", "c", "f", "u", "p", 0);
    // Five mids of 12 characters each make 60 characters before any separators.
    for (int i = 0; i < 5; ++i) {
        ravu_p2p_rtc_sdp_add_media(&sdp, std::string(12, static_cast<char>('a' + i)).c_str(), "ravu");
    }
    std::vector<char> big(8192);
    EXPECT_EQ(ravu_p2p_rtc_sdp_encode(&sdp, "offer", big.data(), static_cast<int>(big.size())), -1);
    ravu_p2p_rtc_sdp_deinit(&sdp);
}

// The answer with its random parts (session time, SSRCs, track ids) masked.
std::string masked(const std::string& answer, const ravu_p2p_rtc_sdp& local)
{
    // The session time on the o= line is replaced first, then each SSRC and track id.
    std::string out = std::regex_replace(answer, std::regex("o=- [0-9]+ "), "o=- SESSION ");
    for (uint32_t ssrc : {local.audio_codec.ssrc, local.video_codec.ssrc, local.rtx_codec.ssrc}) {
        // \b keeps an SSRC from matching inside a longer number.
        out = std::regex_replace(out, std::regex("\\b" + std::to_string(ssrc) + "\\b"), "SSRC");
    }
    for (const char* id : {local.audio_track_id, local.video_track_id}) {
        out = std::regex_replace(out, std::regex(id), "TRACKID");
    }
    return out;
}

TEST(SdpGolden, AnswerToTheCheckedInChromiumOffer)
{
    SdpPair p;
    const std::string answer = answer_offer(p, rtctest::fixture_sdp("chromium156_offer.sdp"));
    const std::string golden = rtctest::fixture_sdp("chromium156_answer.sdp");
    // The golden fixture holds the placeholders SESSION, SSRC and TRACKID where the answer has
    // random values.
    EXPECT_EQ(masked(answer, p.local), golden) << answer;
}

TEST(SdpAiortcPeer, AnswersParseInAiortc)
{
    for (const char* name : {"chromium156_offer.sdp", "aiortc_offer.sdp"}) {
        SdpPair p;
        const std::string answer = answer_offer(p, rtctest::fixture_sdp(name));
        ravu_test::TempDir dir("/tmp/ravu_sdp_");
        ravu_test::write_file(dir.file("answer.sdp"), answer);
        // The rtp_peer helper reads the answer file with aiortc and returns its parsed view as
        // JSON.
        rtctest::JsonPtr out = rtctest::rtp_peer("sdp " + dir.file("answer.sdp"));
        const cJSON* group = cJSON_GetArrayItem(json_at(out.get(), "group"), 0);
        EXPECT_EQ(json_str(group, "semantic"), "BUNDLE") << name;
        const cJSON* media = json_at(out.get(), "media");
        ASSERT_EQ(cJSON_GetArraySize(media), 2) << name;
        const cJSON* audio = cJSON_GetArrayItem(media, 0);
        const cJSON* video = cJSON_GetArrayItem(media, 1);
        EXPECT_EQ(json_str(audio, "mid"), "0");
        EXPECT_EQ(json_str(video, "mid"), "1");
        EXPECT_EQ(json_str(audio, "direction"), "sendrecv");
        EXPECT_EQ(json_str(video, "direction"), "sendonly");
        const cJSON* acodec = cJSON_GetArrayItem(json_at(audio, "codecs"), 0);
        EXPECT_EQ(json_str(acodec, "mime"), "audio/PCMU");
        EXPECT_EQ(json_int(acodec, "pt"), 0);
        const cJSON* vcodecs = json_at(video, "codecs");
        // The video section must list exactly two codecs, H.264 first and its rtx second.
        ASSERT_EQ(cJSON_GetArraySize(vcodecs), 2) << name;
        const cJSON* h264 = cJSON_GetArrayItem(vcodecs, 0);
        const cJSON* rtx = cJSON_GetArrayItem(vcodecs, 1);
        EXPECT_EQ(json_str(h264, "mime"), "video/H264");
        EXPECT_EQ(json_int(h264, "pt"), p.local.video_codec.pt);
        EXPECT_EQ(json_str(json_at(h264, "params"), "packetization-mode"), "1");
        EXPECT_EQ(json_str(rtx, "mime"), "video/rtx");
        EXPECT_EQ(json_str(json_at(rtx, "params"), "apt"), std::to_string(p.local.video_codec.pt));
        const cJSON* fid = cJSON_GetArrayItem(json_at(video, "ssrc_group"), 0);
        EXPECT_EQ(json_str(fid, "semantic"), "FID");
        // JSON numbers are doubles, so each SSRC is cast back to uint32_t before it is compared
        // with the model's.
        EXPECT_EQ(static_cast<uint32_t>(cJSON_GetArrayItem(json_at(fid, "items"), 0)->valuedouble),
                  p.local.video_codec.ssrc);
        EXPECT_EQ(static_cast<uint32_t>(cJSON_GetArrayItem(json_at(fid, "items"), 1)->valuedouble),
                  p.local.rtx_codec.ssrc);
        EXPECT_TRUE(cJSON_IsTrue(json_at(video, "rtcp_mux")));
    }
}

} // namespace
