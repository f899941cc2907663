// RTP headers, received-sequence tracking and RTCP parsing, against tables
// and against aiortc's own parsers and serializers.
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/hex.h"
#include "rtc_test_util.h"

namespace
{

using rtctest::json_at;
using rtctest::json_int;
using rtctest::json_num;
using rtctest::json_str;

// --- sequence tracking --------------------------------------------------

struct SeqStep {
    // The sequence number fed to ravu_p2p_rtp_seq_update, followed by the exact status flags and
    // difference that call must report for it.
    uint16_t seq;
    uint32_t flags;
    int diff;
};

struct SeqCase {
    const char* name;
    bool probation; // start as a fresh source (else tracking settled at 65500)
    std::vector<SeqStep> steps;
    // The tracker's cycles value expected after the last step; each wrap in the cases below adds
    // 65536.
    uint32_t cycles;
};

class RtpSeqTable : public ::testing::TestWithParam<SeqCase>
{
};

// Each step is compared exactly, so a flag that appears or disappears fails the case. The
// fresh-source cases start the tracker at the first step's own sequence number, and that first
// step still reports probation with a difference of 1.
TEST_P(RtpSeqTable, FlagsDifferenceAndCycles)
{
    const SeqCase& c = GetParam();
    ravu_p2p_rtp_seq_session s{};
    if (c.probation) {
        ravu_p2p_rtp_seq_init(&s, c.steps.front().seq);
    } else {
        // Forcing max_seq and clearing probation by hand makes the tracker look settled, so every
        // step is judged against 65500 with no start-up checks.
        ravu_p2p_rtp_seq_init(&s, 65500);
        s.max_seq = 65500;
        s.probation = 0;
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
        ravu_p2p_rtp_status st{};
        ravu_p2p_rtp_seq_update(&s, c.steps[i].seq, &st);
        EXPECT_EQ(st.flags, c.steps[i].flags) << c.name << " step " << i;
        EXPECT_EQ(st.diff, c.steps[i].diff) << c.name << " step " << i;
    }
    // Cycles are checked once, after all steps, so a wrap that is counted and then undone would
    // still fail.
    EXPECT_EQ(s.cycles, c.cycles) << c.name;
}

// Short names for the status bits keep the case table readable.
constexpr uint32_t kBad = RAVU_P2P_RTP_STATUS_BAD;
constexpr uint32_t kDup = RAVU_P2P_RTP_STATUS_DUP;
constexpr uint32_t kOut = RAVU_P2P_RTP_STATUS_OUTORDER;
constexpr uint32_t kProb = RAVU_P2P_RTP_STATUS_PROBATION;
constexpr uint32_t kRestart = RAVU_P2P_RTP_STATUS_RESTART;

// Worked numbers: from 65500, sequence 100 is 65536 - 65500 + 100 = 136 ahead and counts one
// cycle. 65535 is 35 ahead, and 0 after it is 1 ahead with the wrap. A jump to 30000 is refused,
// its direct successor 30001 restarts the source under probation, and 30005 is no successor, so it
// is refused again.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpSeqTable,
    ::testing::Values(
        SeqCase{"probation passes", true, {{10, kProb, 1}, {11, 0, 1}, {12, 0, 1}}, 0},
        SeqCase{
            "probation fails on a gap", true, {{10, kProb, 1}, {13, kProb | kBad | kOut, 0}, {14, 0, 1}}, 0},
        SeqCase{"probation duplicate", true, {{10, kProb, 1}, {10, kProb | kBad | kDup, 0}}, 0},
        SeqCase{"duplicate", false, {{65500, kDup, 0}}, 0},
        SeqCase{"misorder", false, {{65499, kOut, 0}, {65501, 0, 1}}, 0},
        SeqCase{"wrap counts a cycle", false, {{100, 0, 136}}, 65536},
        SeqCase{"max_seq + 1 wraps in 16 bits", false, {{65535, 0, 35}, {0, 0, 1}}, 65536},
        SeqCase{"big jump, then its successor restarts",
                false,
                {{30000, kBad | kOut, 0}, {30001, kRestart | kProb, 1}, {30002, 0, 1}},
                0},
        SeqCase{"big jump not followed", false, {{30000, kBad | kOut, 0}, {30005, kBad | kOut, 0}}, 0}));

TEST(RtpSession, EncodeAdvancesSequenceOnlyForRealPackets)
{
    ravu_p2p_rtp_session ses{};
    ravu_p2p_rtp_session_setting set{};
    set.flags = RAVU_P2P_RTP_SETTING_PT | RAVU_P2P_RTP_SETTING_SSRC | RAVU_P2P_RTP_SETTING_SEQ |
                RAVU_P2P_RTP_SETTING_TS;
    set.default_pt = 96;
    set.sender_ssrc = 0x11223344;
    set.seq = 65535;
    set.ts = 1000;
    ravu_p2p_rtp_session_init2(&ses, &set);

    const void* hdr = nullptr;
    int hdr_len = -1;
    // A pt of -1 with no payload returns no header and takes no sequence number. Its 3000 step
    // still counts: the next timestamp is 1000 + 3000 + 3000 = 7000.
    ravu_p2p_rtp_encode_rtp(&ses, -1, 0, 0, 3000, &hdr, &hdr_len);
    EXPECT_EQ(hdr, nullptr);
    EXPECT_EQ(hdr_len, 0);
    ravu_p2p_rtp_encode_rtp(&ses, 97, 1, 100, 3000, &hdr, &hdr_len);
    ASSERT_EQ(hdr_len, 12);
    const auto* h = static_cast<const ravu_p2p_rtp_hdr*>(hdr);
    // The session started at 65535, so the first real header wraps to 0.
    EXPECT_EQ(ravu_p2p_rtp_get_seq(h), 0); // 65535 + 1, and the empty call took none
    EXPECT_EQ(ravu_p2p_rtp_get_timestamp(h), 7000u);
    EXPECT_EQ(ravu_p2p_rtp_get_pt(h), 97);
    EXPECT_EQ(ravu_p2p_rtp_get_marker(h), 1);
    EXPECT_EQ(ravu_p2p_rtp_get_ssrc(h), 0x11223344u);
    // h is read again without taking the new hdr. The check relies on the session rewriting the
    // same header buffer, and a pt of -1 falling back to the default 96.
    ravu_p2p_rtp_encode_rtp(&ses, -1, 0, 100, 0, &hdr, &hdr_len);
    EXPECT_EQ(ravu_p2p_rtp_get_pt(h), 96);
    EXPECT_EQ(ravu_p2p_rtp_get_seq(h), 1);

    // A zero or all-ones SSRC is drawn; the start sequence fits 15 bits.
    std::set<uint32_t> ssrcs;
    // Alternates a requested SSRC of 0 and of all ones. Neither may come out as given, and the
    // eight drawn values must be nearly all distinct.
    for (int i = 0; i < 8; ++i) {
        ravu_p2p_rtp_session_init(&ses, 0, i % 2 == 0 ? 0u : 0xFFFFFFFFu);
        const uint32_t ssrc = ravu_p2p_rtp_get_ssrc(&ses.out_hdr);
        EXPECT_NE(ssrc, 0u);
        EXPECT_NE(ssrc, 0xFFFFFFFFu);
        EXPECT_LE(ravu_p2p_rtp_get_seq(&ses.out_hdr), 0x7FFF);
        ssrcs.insert(ssrc);
    }
    EXPECT_GT(ssrcs.size(), 6u);
}

TEST(RtpSession, UpdateTracksPeerAndRefusesOtherPayloadTypes)
{
    ravu_p2p_rtp_session ses{};
    ravu_p2p_rtp_session_init(&ses, 111, 5);
    // Builds a bare version-2 header. Only the first and last SSRC bytes are set, which is enough
    // for the SSRCs used here, whose middle bytes are zero.
    auto packet = [](uint8_t pt, uint16_t seq, uint32_t ssrc) {
        ravu_p2p_rtp_hdr h{};
        h.bytes[0] = 0x80;
        h.bytes[1] = pt;
        h.bytes[2] = static_cast<uint8_t>(seq >> 8);
        h.bytes[3] = static_cast<uint8_t>(seq);
        h.bytes[8] = static_cast<uint8_t>(ssrc >> 24);
        h.bytes[11] = static_cast<uint8_t>(ssrc);
        return h;
    };
    ravu_p2p_rtp_status st{};
    ravu_p2p_rtp_hdr h = packet(111, 500, 0x01000001);
    ravu_p2p_rtp_session_update(&ses, &h, &st);
    EXPECT_EQ(ses.peer_ssrc, 0x01000001u);
    EXPECT_EQ(ses.received, 1u);
    // Payload type 0 differs from the session's 111, so update refuses it and received stays at 1.
    h = packet(0, 501, 0x01000001);
    ravu_p2p_rtp_session_update(&ses, &h, &st);
    EXPECT_EQ(st.flags, RAVU_P2P_RTP_STATUS_BAD | RAVU_P2P_RTP_STATUS_BADPT);
    EXPECT_EQ(ses.received, 1u);
    // The same packet is accepted through update2 with a last argument of 0 and is counted.
    ravu_p2p_rtp_session_update2(&ses, &h, &st, 0);
    EXPECT_EQ(st.flags, 0u);
    EXPECT_EQ(ses.received, 2u);
    // A new SSRC is flagged and becomes the tracked peer.
    h = packet(111, 502, 0x02000002);
    ravu_p2p_rtp_session_update(&ses, &h, &st);
    EXPECT_EQ(st.flags & RAVU_P2P_RTP_STATUS_SSRC_CHANGED, RAVU_P2P_RTP_STATUS_SSRC_CHANGED);
    EXPECT_EQ(ses.peer_ssrc, 0x02000002u);
}

// --- refusals -------------------------------------------------------------

struct RtpRefusal {
    const char* name;
    // Hex of the whole packet. result is the expected return, and payload_len the payload length
    // expected after any padding is trimmed.
    std::string hex;
    int result;
    unsigned payload_len;
};

TEST(RtpDecode, RefusesAndTrims)
{
    // Traces: 0x82 declares two CSRCs (8 bytes), but only 5 follow. "bede" is half of the 4-byte
    // extension header. "bede0003" declares 3 words, but 4 bytes follow. A padding count of 9 over
    // a 3-byte payload keeps all 3 bytes. A count of 2 over 5 bytes leaves 3.
    const RtpRefusal cases[] = {
        {"version 1", "4060000100000001000000010102", RAVU_P2P_RTP_EINVER, 0},
        {"short header", "80600001000000010000", RAVU_P2P_RTP_EINLEN, 0},
        {"CSRC past the end", "8260000100000001000000011111111122", RAVU_P2P_RTP_EINLEN, 0},
        {"extension header past the end", "906000010000000100000001bede", RAVU_P2P_RTP_EINLEN, 0},
        {"extension words past the end", "906000010000000100000001bede000310203040", RAVU_P2P_RTP_EINLEN, 0},
        {"padding larger than the payload is kept", "a06000010000000100000001010209", 0, 3},
        {"padding within the payload is cut", "a06000010000000100000001aabbcc0002", 0, 3},
        {"padding bit with no payload", "a06000010000000100000001", 0, 0},
    };
    for (const RtpRefusal& c : cases) {
        const std::vector<uint8_t> pkt = ravu_test::from_hex(c.hex);
        const ravu_p2p_rtp_hdr* hdr = nullptr;
        ravu_p2p_rtp_dec_hdr ext{};
        const void* payload = nullptr;
        // len starts at 99, so a refused decode must reset it to 0.
        unsigned len = 99;
        // The session argument is null; decoding here needs only the buffer.
        EXPECT_EQ(ravu_p2p_rtp_decode_rtp2(nullptr, pkt.data(), static_cast<int>(pkt.size()), &hdr, &ext,
                                           &payload, &len),
                  c.result)
            << c.name;
        EXPECT_EQ(len, c.payload_len) << c.name;
    }
}

TEST(RtcpParse, RefusesEachMalformedHeader)
{
    // Traces: length 2 means 12 bytes, but the buffer holds 8. The padding count is the last byte,
    // and 5 exceeds the 4 payload bytes.
    const struct {
        const char* name;
        std::string hex;
    } cases[] = {
        {"under 4 bytes", "80c9"},
        {"version 1", "40c9000100000000"},
        {"length past the buffer", "80c9000200000000"},
        {"padding bit with no payload", "a0c90000"},
        {"padding count 0", "a0c9000100000000"},
        {"padding count above the payload", "a0c9000100000005"},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> pkt = ravu_test::from_hex(c.hex);
        rtcp_header h{};
        rtcp_payload p{};
        uint8_t pad = 0;
        EXPECT_EQ(rtcp_packet_parse(pkt.data(), pkt.size(), &h, &p, &pad), -1) << c.name;
    }
    // A valid padded packet: payload without the padding, whole size returned.
    const std::vector<uint8_t> ok = ravu_test::from_hex("a0c9000200000001aa000002");
    rtcp_header h{};
    rtcp_payload p{};
    uint8_t pad = 0;
    EXPECT_EQ(rtcp_packet_parse(ok.data(), ok.size(), &h, &p, &pad), 12);
    EXPECT_EQ(p.len, 6u);
    EXPECT_EQ(pad, 2);
    EXPECT_EQ(h.length, 2);
}

TEST(RtcpClassify, TypesOnTheSharedTransport)
{
    const struct {
        uint8_t b0;
        uint8_t b1;
        size_t len;
        int rtcp;
    } cases[] = {{0x80, 200, 8, 1}, {0x81, 205, 16, 1}, {0x80, 192, 8, 1},  {0x80, 195, 8, 1},
                 {0x80, 207, 8, 1}, {0x80, 96, 12, 0},  {0x80, 111, 12, 0}, {0x80, 196, 8, 0},
                 {0x80, 208, 8, 0}, {0x40, 200, 8, 0},  {0x80, 200, 3, 0}};
    for (const auto& c : cases) {
        uint8_t pkt[16] = {c.b0, c.b1};
        EXPECT_EQ(ravu_p2p_rtcp_is_rtcp_msg(pkt, c.len), c.rtcp) << int{c.b1};
    }
}

TEST(RtcpNack, ShortPayloadRefused)
{
    // An 11-byte NACK payload is refused, and the lost list stays unallocated.
    const uint8_t payload[11] = {};
    uint32_t ssrc[2] = {};
    uint16_t* lost = nullptr;
    EXPECT_EQ(rtcp_parse_nack(payload, sizeof(payload), ssrc, &lost), -1);
    EXPECT_EQ(lost, nullptr);
}

// --- against aiortc ---------------------------------------------------------

TEST(RtpAiortcPeer, OurHeadersParseInAiortc)
{
    ravu_p2p_rtp_session ses{};
    ravu_p2p_rtp_session_setting set{};
    set.flags = RAVU_P2P_RTP_SETTING_PT | RAVU_P2P_RTP_SETTING_SSRC | RAVU_P2P_RTP_SETTING_SEQ |
                RAVU_P2P_RTP_SETTING_TS;
    set.default_pt = 96;
    set.sender_ssrc = 0xDEADBEEF;
    // Starting at 65533 with a timestamp near the top, the run crosses both the 16-bit sequence
    // wrap and the 32-bit timestamp wrap.
    set.seq = 65533;
    set.ts = 0xFFFFF000;
    ravu_p2p_rtp_session_init2(&ses, &set);
    ravu_test::TempDir dir("/tmp/ravu_rtp_");
    std::string lines;
    std::vector<std::string> payloads;
    for (int i = 0; i < 5; ++i) {
        const void* hdr = nullptr;
        int hdr_len = 0;
        // The first four packets use the default pt 96 and the fifth forces 0. The marker
        // alternates, the payload grows from 10 bytes, and each call steps the timestamp by 3000.
        ravu_p2p_rtp_encode_rtp(&ses, i == 4 ? 0 : -1, i % 2, 10 + i, 3000, &hdr, &hdr_len);
        std::vector<uint8_t> pkt(static_cast<const uint8_t*>(hdr),
                                 static_cast<const uint8_t*>(hdr) + hdr_len);
        for (int k = 0; k < 10 + i; ++k) {
            pkt.push_back(static_cast<uint8_t>(k * 7 + i));
        }
        // The payload starts at byte 12 because these headers carry no CSRC or extension.
        payloads.push_back(ravu_test::to_hex(pkt.data() + 12, pkt.size() - 12));
        lines += ravu_test::to_hex(pkt) + "\n";
    }
    // One hex packet per line goes to the peer's stdin.
    ravu_test::write_file(dir.file("rtp.hex"), lines);
    rtctest::JsonPtr out = rtctest::rtp_peer("rtp-parse", dir.file("rtp.hex"));
    ASSERT_TRUE(cJSON_IsArray(out.get()));
    ASSERT_EQ(cJSON_GetArraySize(out.get()), 5);
    for (int i = 0; i < 5; ++i) {
        const cJSON* p = cJSON_GetArrayItem(out.get(), i);
        EXPECT_EQ(json_int(p, "marker"), i % 2);
        EXPECT_EQ(json_int(p, "pt"), i == 4 ? 0 : 96);
        // Each header carries the sequence after the one set, so 65533 gives 65534, 65535, 0, 1,
        // 2.
        EXPECT_EQ(json_int(p, "seq"), (65534 + i) % 65536);
        // The sum is uint32 arithmetic, so it wraps like the header: for i = 1, 0xFFFFF000 + 6000
        // is 0x00000770.
        EXPECT_EQ(static_cast<uint32_t>(json_num(p, "ts")),
                  0xFFFFF000u + 3000u * static_cast<uint32_t>(i + 1));
        EXPECT_EQ(static_cast<uint32_t>(json_num(p, "ssrc")), 0xDEADBEEFu);
        EXPECT_EQ(json_str(p, "payload"), payloads[static_cast<size_t>(i)]);
    }
}

TEST(RtpAiortcPeer, AiortcPacketsDecodeToTheirPayloadAndExtension)
{
    rtctest::JsonPtr out = rtctest::rtp_peer("rtp-make");
    ASSERT_TRUE(cJSON_IsArray(out.get()));
    // More than three peer-built packets are required, so an almost empty answer cannot pass.
    ASSERT_GT(cJSON_GetArraySize(out.get()), 3);
    const cJSON* c = nullptr;
    cJSON_ArrayForEach(c, out.get())
    {
        const std::vector<uint8_t> pkt = ravu_test::from_hex(json_str(c, "hex"));
        const ravu_p2p_rtp_hdr* hdr = nullptr;
        ravu_p2p_rtp_dec_hdr ext{};
        const void* payload = nullptr;
        unsigned len = 0;
        ASSERT_EQ(ravu_p2p_rtp_decode_rtp2(nullptr, pkt.data(), static_cast<int>(pkt.size()), &hdr, &ext,
                                           &payload, &len),
                  0);
        EXPECT_EQ(ravu_test::to_hex(payload, len), json_str(c, "payload"));
        EXPECT_EQ(ravu_p2p_rtp_get_seq(hdr), json_int(c, "seq"));
        EXPECT_EQ(ravu_p2p_rtp_get_pt(hdr), json_int(c, "pt"));
        EXPECT_EQ(ravu_p2p_rtp_get_marker(hdr), json_int(c, "marker"));
        EXPECT_EQ(ravu_p2p_rtp_get_timestamp(hdr), static_cast<uint32_t>(json_num(c, "ts")));
        const cJSON* want = json_at(c, "ext");
        // The extension words are compared as hex over 4 bytes per word. A packet without an
        // extension compares as an empty string and profile 0.
        EXPECT_EQ(ext.ext == nullptr ? std::string() : ravu_test::to_hex(ext.ext, 4u * ext.ext_len),
                  json_str(want, "words"));
        EXPECT_EQ(ext.ext_hdr == nullptr ? 0 : (ext.ext_hdr[0] << 8) | ext.ext_hdr[1],
                  json_int(want, "profile"));
    }
}

TEST(RtcpAiortcPeer, CompoundWalksAndNacksParse)
{
    rtctest::JsonPtr out = rtctest::rtp_peer("rtcp-make");
    const std::vector<uint8_t> compound = ravu_test::from_hex(json_str(out.get(), "compound"));
    const cJSON* sizes = json_at(out.get(), "sizes");
    const cJSON* types = json_at(out.get(), "types");
    size_t pos = 0;
    int index = 0;
    // Each sub-packet must classify as RTCP and parse to the size and type the peer listed.
    // Advancing by each size and ending exactly at the buffer's end proves the sizes tile the
    // compound packet.
    while (pos < compound.size()) {
        ASSERT_EQ(ravu_p2p_rtcp_is_rtcp_msg(compound.data() + pos, compound.size() - pos), 1);
        rtcp_header h{};
        rtcp_payload p{};
        uint8_t pad = 0;
        const int size = rtcp_packet_parse(compound.data() + pos, compound.size() - pos, &h, &p, &pad);
        ASSERT_GT(size, 0);
        EXPECT_EQ(size, cJSON_GetArrayItem(sizes, index)->valueint);
        EXPECT_EQ(h.pt, cJSON_GetArrayItem(types, index)->valueint);
        pos += static_cast<size_t>(size);
        ++index;
    }
    EXPECT_EQ(pos, compound.size());
    EXPECT_EQ(index, cJSON_GetArraySize(sizes));

    const cJSON* nack = nullptr;
    cJSON_ArrayForEach(nack, json_at(out.get(), "nacks"))
    {
        const std::vector<uint8_t> pkt = ravu_test::from_hex(json_str(nack, "hex"));
        rtcp_header h{};
        rtcp_payload p{};
        uint8_t pad = 0;
        ASSERT_EQ(rtcp_packet_parse(pkt.data(), pkt.size(), &h, &p, &pad), static_cast<int>(pkt.size()));
        ASSERT_EQ(h.pt, RAVU_P2P_RTCP_RTPFB);
        uint32_t ssrc[2] = {};
        uint16_t* lost = nullptr;
        // The lost sequence numbers come back in an array the caller frees with std::free. A
        // negative count is taken as none.
        const int n = rtcp_parse_nack(p.data, p.len, ssrc, &lost);
        std::vector<int> got(lost, lost + (n > 0 ? n : 0));
        std::free(lost);
        std::vector<int> want;
        const cJSON* v = nullptr;
        cJSON_ArrayForEach(v, json_at(nack, "lost"))
        {
            want.push_back(v->valueint);
        }
        EXPECT_EQ(got, want) << json_str(nack, "hex");
        // Every NACK the peer builds carries these two SSRCs.
        EXPECT_EQ(ssrc[0], 0x0A0A0A0Au);
        EXPECT_EQ(ssrc[1], 0x0B0B0B0Bu);
    }
}

TEST(RtcpAiortcPeer, OurHeaderWritesAReceiverReportAiortcReads)
{
    uint8_t pkt[8] = {};
    uint8_t* cursor = pkt;
    // The last argument counts the bytes after the header, here the 4-byte sender SSRC. In the
    // golden test, 32 gives a length field of 8. The call returns 4 and moves the cursor past the
    // header.
    EXPECT_EQ(rtcp_packet_write_header(&cursor, 0, RAVU_P2P_RTCP_RR, 4), 4);
    EXPECT_EQ(cursor, pkt + 4);
    // Only the outer bytes of the SSRC are set, giving 0x12000078.
    pkt[4] = 0x12;
    pkt[7] = 0x78;
    ravu_test::TempDir dir("/tmp/ravu_rtcp_");
    ravu_test::write_file(dir.file("rtcp.hex"), ravu_test::to_hex(pkt, sizeof(pkt)) + "\n");
    rtctest::JsonPtr out = rtctest::rtp_peer("rtcp-parse", dir.file("rtcp.hex"));
    // The peer answers with one list of parsed packets per input line; this takes the first packet
    // of the first line.
    const cJSON* first = cJSON_GetArrayItem(cJSON_GetArrayItem(out.get(), 0), 0);
    EXPECT_EQ(json_str(first, "type"), "RtcpRrPacket");
    EXPECT_EQ(static_cast<uint32_t>(json_num(first, "ssrc")), 0x12000078u);
    EXPECT_EQ(json_int(first, "reports"), 0);
}

} // namespace
