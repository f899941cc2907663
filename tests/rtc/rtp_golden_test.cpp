// Golden RTP packets: whole packets (headers included) of the transfer
// module's packers for H.264 and H.265 (single units and fragments), G.711
// u-law and A-law, PCM and AAC, timestamps from 64-bit times above 32 bits,
// sequence numbers across their wrap, the ADTS header, the engine's RTP
// header template and an RTCP receiver-report header match
// tests/golden/rtp/packets.bin byte for byte on every build, and the golden
// packets unpack to what went in.
#include "common/golden.h"
#include "rtc/packers/packer_state.h"
#include "rtc/packers/rtp_packers.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace rtp_golden_test
{

namespace
{

// A client index of the packers that no other test of the binary packs for.
constexpr int kClient = 17;
constexpr uint64_t kPts = 0x1234567890ABull;

// A NAL unit of len bytes (header first) behind a four-byte start code.
std::vector<uint8_t> nal(const std::vector<uint8_t>& header, size_t len)
{
    std::vector<uint8_t> unit = ravu_test::pattern_bytes(len, 29, 11);
    std::copy(header.begin(), header.end(), unit.begin());
    unit.insert(unit.begin(), {0, 0, 0, 1});
    return unit;
}

std::vector<uint8_t> audio(size_t len, uint8_t seed)
{
    return ravu_test::pattern_bytes(len, 5, seed);
}

// The packer's runs of one unit: single, or head, middles and tail.
using PackFn = int (*)(const NALU_T*, int, NAL_SPLIT_E, uint8_t*, int*, uint64_t, int);

void pack_unit(std::string* produced, PackFn pack, std::vector<uint8_t>& unit, int header_len, uint64_t pts)
{
    NALU_T n{};
    ASSERT_EQ(ravu_ipc_get_annexb_nalu(&n, unit.data(), static_cast<int>(unit.size())), 0);
    std::vector<uint8_t> out(1500);
    int out_len = 0;
    if (n.len <= static_cast<unsigned>(RAVU_PACK_FRAGMENT)) {
        ASSERT_EQ(pack(&n, 0, SPLIT_NO, out.data(), &out_len, pts, kClient), 0);
        ravu_test::append_record(*produced, out.data(), static_cast<size_t>(out_len));
        return;
    }
    // The sender's cut: the first header_len bytes go into the FU header.
    const int body = static_cast<int>(n.len) - header_len;
    for (int offset = 0; offset < body; offset += RAVU_PACK_FRAGMENT) {
        const NAL_SPLIT_E split =
            offset == 0 ? SPLIT_HEAD : (offset + RAVU_PACK_FRAGMENT >= body ? SPLIT_TAIL : SPLIT_MID);
        ASSERT_EQ(pack(&n, offset, split, out.data(), &out_len, pts, kClient), 0) << offset;
        ravu_test::append_record(*produced, out.data(), static_cast<size_t>(out_len));
    }
}

std::string packets()
{
    RavuPackerCounters& c = ravu_packer_counters();
    c.h264_seq[kClient] = 65534; // the wrap inside the run
    c.h265_seq[kClient] = 100;
    c.pcm_seq[kClient] = 65535;
    c.aac_seq[kClient] = 0xFFFFFFFEu;
    c.aac_frames[kClient] = 7;
    std::string produced;
    std::vector<uint8_t> sps = nal({0x67}, 12);
    std::vector<uint8_t> idr = nal({0x65}, 2800);
    std::vector<uint8_t> p = nal({0x41}, 1250);
    pack_unit(&produced, ravu_ipc_pack_h264_rtp_pack, sps, 1, kPts);
    pack_unit(&produced, ravu_ipc_pack_h264_rtp_pack, idr, 1, kPts);
    pack_unit(&produced, ravu_ipc_pack_h264_rtp_pack, p, 1, kPts + 3600);
    std::vector<uint8_t> vps = nal({0x40, 0x01}, 24);
    std::vector<uint8_t> idr5 = nal({0x26, 0x01}, 2600);
    pack_unit(&produced, ravu_ipc_pack_h265_rtp_pack, vps, 2, kPts);
    pack_unit(&produced, ravu_ipc_pack_h265_rtp_pack, idr5, 2, kPts);

    std::vector<uint8_t> out(1500);
    int rtp_len = 0;
    for (const int mode : {133, 134, 129}) {
        const std::vector<uint8_t> pcm = audio(320, static_cast<uint8_t>(mode));
        EXPECT_EQ(ravu_ipc_pack_pcm_rtp(pcm.data(), static_cast<int>(pcm.size()), mode, &rtp_len, out.data(),
                                        0x1FFFFFF00ull + static_cast<uint64_t>(mode), kClient),
                  0);
        ravu_test::append_record(produced, out.data(), static_cast<size_t>(rtp_len));
    }
    for (const size_t len : {size_t{1}, size_t{200}}) {
        const std::vector<uint8_t> aac = audio(len, 0x33);
        EXPECT_EQ(ravu_ipc_pack_aac_rtp(aac.data(), static_cast<int>(len), &rtp_len, out.data(), kClient), 0);
        ravu_test::append_record(produced, out.data(), static_cast<size_t>(rtp_len));
    }
    uint8_t adts[60];
    EXPECT_EQ(ravu_ipc_comb_adts_header(AAC_PF_LC, SF_16, RD_CHAN_CFG_MONO, 207, adts), 0);
    ravu_test::append_record(produced, adts, 7);

    // The engine's header template: pt, marker, sequence wrap, timestamp steps.
    ravu_p2p_rtp_session ses{};
    ravu_p2p_rtp_session_setting set{};
    set.flags = RAVU_P2P_RTP_SETTING_PT | RAVU_P2P_RTP_SETTING_SSRC | RAVU_P2P_RTP_SETTING_SEQ |
                RAVU_P2P_RTP_SETTING_TS;
    set.default_pt = 102;
    set.sender_ssrc = 0xCAFEBABEu;
    set.seq = 65535;
    set.ts = 0xFFFFF000u;
    EXPECT_EQ(ravu_p2p_rtp_session_init2(&ses, &set), 0);
    for (const auto& [pt, marker, step] :
         {std::tuple<int, int, int>{-1, 0, 3000}, {111, 1, 960}, {-1, 1, 0}}) {
        const void* hdr = nullptr;
        int hdr_len = 0;
        EXPECT_EQ(ravu_p2p_rtp_encode_rtp(&ses, pt, marker, 100, step, &hdr, &hdr_len), 0);
        ravu_test::append_record(produced, hdr, static_cast<size_t>(hdr_len));
    }
    uint8_t rr[4];
    uint8_t* cursor = rr;
    EXPECT_EQ(rtcp_packet_write_header(&cursor, 1, RAVU_P2P_RTCP_RR, 32), 4);
    ravu_test::append_record(produced, rr, sizeof(rr));
    return produced;
}

TEST(RtpGolden, PacketsAreByteForByteTheGoldenOnes)
{
    ravu_test::expect_golden("rtp/packets.bin", packets());
}

TEST(RtpGolden, GoldenPacketsUnpackToWhatWentIn)
{
    const std::vector<std::string> recs =
        ravu_test::split_records(ravu_test::golden_bytes("rtp/packets.bin"));
    // 1 + 3 + 1 H.264, 1 + 3 H.265, 3 PCM, 2 AAC, ADTS, 3 headers, RTCP.
    ASSERT_EQ(recs.size(), 19u);
    auto bytes = [&](size_t i) { return std::vector<uint8_t>(recs[i].begin(), recs[i].end()); };
    auto be32 = [](const std::vector<uint8_t>& v, size_t at) {
        return (uint32_t{v[at]} << 24) | (uint32_t{v[at + 1]} << 16) | (uint32_t{v[at + 2]} << 8) | v[at + 3];
    };
    // H.264: the units come back behind start codes, the timestamp is the low 32 bits.
    std::vector<uint8_t> annexb(8192);
    int annexb_len = 0;
    for (size_t i = 0; i < 5; ++i) {
        const std::vector<uint8_t> pkt = bytes(i);
        ASSERT_EQ(ravu_ipc_unpack_h264_rtp(pkt.data(), static_cast<int>(pkt.size()), annexb.data(),
                                           &annexb_len, static_cast<int>(annexb.size())),
                  0)
            << i;
        EXPECT_EQ(be32(pkt, 4), static_cast<uint32_t>(kPts + (i == 4 ? 3600 : 0))) << i;
    }
    std::vector<uint8_t> want = nal({0x67}, 12);
    for (const std::vector<uint8_t>& u : {nal({0x65}, 2800), nal({0x41}, 1250)}) {
        want.insert(want.end(), u.begin(), u.end());
    }
    annexb.resize(static_cast<size_t>(annexb_len));
    EXPECT_EQ(annexb.size(), want.size());
    // Start codes may come back 3 or 4 bytes long; the units' bytes must not change.
    std::string got(annexb.begin(), annexb.end());
    for (const std::vector<uint8_t>& u : {nal({0x67}, 12), nal({0x65}, 2800), nal({0x41}, 1250)}) {
        EXPECT_NE(got.find(std::string(u.begin() + 4, u.end())), std::string::npos);
    }
    // Sequence numbers of the H.264 run cross the wrap.
    EXPECT_EQ((bytes(0)[2] << 8) | bytes(0)[3], 65535);
    EXPECT_EQ((bytes(1)[2] << 8) | bytes(1)[3], 0);
    // PCM and AAC payloads.
    std::vector<uint8_t> back(2000);
    int back_len = 0;
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> pkt = bytes(9 + i);
        ASSERT_EQ(
            ravu_ipc_unpack_pcm_rtp(pkt.data(), static_cast<int>(pkt.size()), back.data(), &back_len, 2000),
            0);
        const int mode = i == 0 ? 133 : (i == 1 ? 134 : 129);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + back_len),
                  audio(320, static_cast<uint8_t>(mode)));
        EXPECT_EQ(be32(pkt, 4), static_cast<uint32_t>(0x1FFFFFF00ull + static_cast<uint64_t>(mode)));
    }
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<uint8_t> pkt = bytes(12 + i);
        ASSERT_EQ(
            ravu_ipc_unpack_aac_rtp(pkt.data(), static_cast<int>(pkt.size()), back.data(), &back_len, 2000),
            0);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + back_len), audio(i == 0 ? 1 : 200, 0x33));
    }
    ADTS_HEADER h{};
    ASSERT_EQ(ravu_ipc_parse_adts_header(reinterpret_cast<const uint8_t*>(recs[14].data()), &h), 0);
    EXPECT_EQ(h.aac_frame_length, 207u);
    EXPECT_EQ(h.sf_index, static_cast<uint32_t>(SF_16));
    // The engine's headers read back with its own field access.
    const uint16_t seqs[] = {0, 1, 2};
    const uint32_t tss[] = {0xFFFFFBB8u, 0xFFFFFF78u, 0xFFFFFF78u};
    for (size_t i = 0; i < 3; ++i) {
        const auto* hdr = reinterpret_cast<const ravu_p2p_rtp_hdr*>(recs[15 + i].data());
        EXPECT_EQ(ravu_p2p_rtp_get_seq(hdr), seqs[i]);
        EXPECT_EQ(ravu_p2p_rtp_get_timestamp(hdr), tss[i]);
        EXPECT_EQ(ravu_p2p_rtp_get_ssrc(hdr), 0xCAFEBABEu);
    }
    rtcp_header rh{};
    rtcp_payload pl{};
    uint8_t padding = 0;
    std::vector<uint8_t> rr(36, 0);
    memcpy(rr.data(), recs[18].data(), 4);
    EXPECT_EQ(rtcp_packet_parse(rr.data(), rr.size(), &rh, &pl, &padding), 36);
    EXPECT_EQ(rh.pt, RAVU_P2P_RTCP_RR);
    EXPECT_EQ(rh.length, 8);
}

} // namespace

} // namespace rtp_golden_test
