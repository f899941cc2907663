// The transfer module's RTP packers: the edge table, per-client counters under
// two threads, and whole ffmpeg clips packed, rebuilt by the independent
// depacketizer and decoded to the same frames.
#include "rtc/packers/packer_state.h"
#include "rtc/packers/rtp_packers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtc_test_util.h"

namespace
{

// Reads the RTP sequence number, which sits big-endian in bytes 2 and 3 of the fixed header.
uint16_t seq_of(const uint8_t* p)
{
    return static_cast<uint16_t>((p[2] << 8) | p[3]);
}

// Reads four bytes big-endian. The tests use it on RTP bytes 4..7, the timestamp, and on bytes
// 8..11.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A NAL unit of len bytes (header first) behind a four-byte start code.
std::vector<uint8_t> nal(std::vector<uint8_t> header, size_t len)
{
    std::vector<uint8_t> v = {0, 0, 0, 1};
    v.insert(v.end(), header.begin(), header.end());
    // Neighbouring filler bytes differ by 31 modulo 256, so two zero bytes never follow each other
    // and no start code can appear inside the unit. The changing values also make a misplaced or
    // dropped byte show up when payloads are compared.
    for (size_t i = header.size(); i < len; ++i) {
        v.push_back(static_cast<uint8_t>(i * 31 + 7));
    }
    return v;
}

NALU_T descriptor(std::vector<uint8_t>& unit)
{
    NALU_T n{};
    // A failed parse is recorded without stopping the test, and the caller still gets the
    // zero-initialised descriptor.
    EXPECT_EQ(ravu_ipc_get_annexb_nalu(&n, unit.data(), static_cast<int>(unit.size())), 0);
    return n;
}

TEST(PackerEdges, H264FragmentsOfA3000ByteUnit)
{
    std::vector<uint8_t> unit = nal({0x65}, 3000);
    NALU_T n = descriptor(unit);
    // len counts the NAL header and payload but not the start code: 3000 for this 3004-byte
    // vector.
    ASSERT_EQ(n.len, 3000u);
    EXPECT_EQ(n.startcodeprefix_len, 4);
    EXPECT_EQ(n.nal_unit_type, 5);
    const uint64_t pts = 0x123456789ABCull;
    // Each piece is a 12-byte RTP header, an FU indicator, an FU header and up to 1250 payload
    // bytes, so 14 + 1250 = 1264. The tail carries 2999 - 2500 = 499 bytes, giving 513. The FU
    // header is type 5 plus S (0x80) on the head or E (0x40) on the tail.
    const struct {
        int offset;
        NAL_SPLIT_E split;
        int out_len;
        uint8_t fu_header;
        int marker;
    } pieces[] = {
        {0, SPLIT_HEAD, 1264, 0x85, 0}, {1250, SPLIT_MID, 1264, 0x05, 0}, {2500, SPLIT_TAIL, 513, 0x45, 1}};
    std::vector<uint8_t> payload;
    int prev_seq = -1;
    for (const auto& p : pieces) {
        std::vector<uint8_t> out(1400, 0);
        int out_len = 0;
        ASSERT_EQ(ravu_ipc_pack_h264_rtp_pack(&n, p.offset, p.split, out.data(), &out_len, pts, 7), 0);
        EXPECT_EQ(out_len, p.out_len);
        EXPECT_EQ(out[0], 0x80);
        // The marker bit is set only on the tail; the low seven bits hold payload type 96.
        EXPECT_EQ(out[1], (p.marker << 7) | 96);
        // Only the low 32 bits of the 48-bit pts reach the timestamp field.
        EXPECT_EQ(be32(&out[4]), static_cast<uint32_t>(pts));
        EXPECT_EQ(be32(&out[8]), 10u);
        EXPECT_EQ(out[12], 0x7C); // F|NRI of 0x65, type 28
        EXPECT_EQ(out[13], p.fu_header);
        if (prev_seq >= 0) {
            // Within one client, sequence numbers go up by one per packet; comparing in 16 bits
            // keeps a wrap from failing the check.
            EXPECT_EQ(seq_of(out.data()), static_cast<uint16_t>(prev_seq + 1));
        }
        prev_seq = seq_of(out.data());
        payload.insert(payload.end(), out.begin() + 14, out.begin() + out_len);
    }
    // Offsets count from the byte after the one-byte NAL header. The pieces joined together
    // therefore equal the unit without its start code and header.
    EXPECT_EQ(payload, std::vector<uint8_t>(unit.begin() + 5, unit.end()));

    std::vector<uint8_t> whole_unit = nal({0x41}, 1250);
    NALU_T whole = descriptor(whole_unit);
    std::vector<uint8_t> out(1400);
    int out_len = 0;
    // A 1250-byte unit fits whole: 12 header bytes plus the unit with its own header byte gives
    // 1262, with the marker set.
    ASSERT_EQ(ravu_ipc_pack_h264_rtp_pack(&whole, 0, SPLIT_NO, out.data(), &out_len, pts, 7), 0);
    EXPECT_EQ(out_len, 1262);
    EXPECT_EQ(out[1], 0x80 | 96);
    EXPECT_EQ(0, std::memcmp(out.data() + 12, whole_unit.data() + 4, 1250));

    // A 1251-byte unit ends with an empty tail, as the sender cuts it.
    std::vector<uint8_t> edge_unit = nal({0x41}, 1251);
    NALU_T edge = descriptor(edge_unit);
    // 1251 - 1 header byte - 1250 leaves 0 payload bytes, so the tail is only its 14 header bytes.
    ASSERT_EQ(ravu_ipc_pack_h264_rtp_pack(&edge, 1250, SPLIT_TAIL, out.data(), &out_len, pts, 7), 0);
    EXPECT_EQ(out_len, 14);
}

TEST(PackerEdges, H265FragmentsKeepBothHeaderBytes)
{
    // 0x26 >> 1 gives NAL type 19. The second byte carries the layer and temporal id.
    std::vector<uint8_t> unit = nal({0x26, 0x01}, 3000); // IDR_W_RADL
    NALU_T n = descriptor(unit);
    std::vector<uint8_t> out(1400);
    int out_len = 0;
    std::vector<uint8_t> payload;
    const struct {
        int offset;
        NAL_SPLIT_E split;
        int out_len;
        uint8_t fu;
    } pieces[] = {{0, SPLIT_HEAD, 1265, 0x93}, {1250, SPLIT_MID, 1265, 0x13}, {2500, SPLIT_TAIL, 513, 0x53}};
    for (const auto& p : pieces) {
        ASSERT_EQ(ravu_ipc_pack_h265_rtp_pack(&n, p.offset, p.split, out.data(), &out_len, 90000, 2), 0);
        EXPECT_EQ(out_len, p.out_len);
        EXPECT_EQ(out[1] & 0x7F, 95);
        // Type 49 shifted left one bit gives 0x62. The second header byte is copied from the unit.
        EXPECT_EQ(out[12], 0x62); // type 49, layer id and F bit kept
        EXPECT_EQ(out[13], 0x01);
        EXPECT_EQ(out[14], p.fu);
        payload.insert(payload.end(), out.begin() + 15, out.begin() + out_len);
    }
    // The joined payload starts past the start code and both header bytes.
    EXPECT_EQ(payload, std::vector<uint8_t>(unit.begin() + 6, unit.end()));
    // Cut by len - 1 as for H.264, a 1251-byte unit would need a head of
    // 1250 bytes after its two header bytes and a tail of -1 bytes: both are
    // refused instead of reading past the unit.
    std::vector<uint8_t> odd_unit = nal({0x02, 0x01}, 1251);
    NALU_T odd = descriptor(odd_unit);
    // The sentinel -7 shows that a refused call leaves out_len untouched.
    out_len = -7;
    EXPECT_EQ(ravu_ipc_pack_h265_rtp_pack(&odd, 0, SPLIT_HEAD, out.data(), &out_len, 1, 2), -1);
    EXPECT_EQ(ravu_ipc_pack_h265_rtp_pack(&odd, 1250, SPLIT_TAIL, out.data(), &out_len, 1, 2), -1);
    EXPECT_EQ(out_len, -7);
    std::vector<uint8_t> small_unit = nal({0x02, 0x01}, 300);
    NALU_T small = descriptor(small_unit);
    ASSERT_EQ(ravu_ipc_pack_h265_rtp_pack(&small, 0, SPLIT_NO, out.data(), &out_len, 1, 2), 0);
    // 300 bytes of unit plus the 12-byte RTP header.
    EXPECT_EQ(out_len, 312);
    EXPECT_EQ(0, std::memcmp(out.data() + 12, small_unit.data() + 4, 300));
}

TEST(PackerEdges, AudioPackers)
{
    const std::vector<uint8_t> pcm(1415, 0x55);
    std::vector<uint8_t> out(1500);
    int rtp_len = -1;
    // Each mode yields the payload type paired with it. The marker stays clear, so out[1] equals
    // the type.
    for (const auto& [mode, pt] : {std::pair<int, int>{133, 0}, {134, 8}, {129, 99}}) {
        // 320 bytes plus 12 header bytes gives 332. The 33-bit pts 0x1FFFFFFFF keeps its low 32
        // bits, 0xFFFFFFFF.
        ASSERT_EQ(ravu_ipc_pack_pcm_rtp(pcm.data(), 320, mode, &rtp_len, out.data(), 0x1FFFFFFFFull, 1), 0);
        EXPECT_EQ(rtp_len, 332);
        EXPECT_EQ(out[1], pt);
        EXPECT_EQ(be32(&out[4]), 0xFFFFFFFFu);
        EXPECT_EQ(be32(&out[8]), 11u);
    }
    // 1415 bytes still returns 0 but with length 0, and 1414 is packed. So 1414 bytes is the
    // largest input that gives a packet.
    ASSERT_EQ(ravu_ipc_pack_pcm_rtp(pcm.data(), 1415, 133, &rtp_len, out.data(), 0, 1), 0);
    EXPECT_EQ(rtp_len, 0);
    std::vector<uint8_t> back(2000);
    int back_len = 0;
    ASSERT_EQ(ravu_ipc_pack_pcm_rtp(pcm.data(), 1414, 133, &rtp_len, out.data(), 0, 1), 0);
    ASSERT_EQ(ravu_ipc_unpack_pcm_rtp(out.data(), rtp_len, back.data(), &back_len, 2000), 0);
    EXPECT_EQ(back_len, 1414);

    std::vector<uint8_t> aac(200);
    for (size_t i = 0; i < aac.size(); ++i) {
        aac[i] = static_cast<uint8_t>(i);
    }
    // Client 19's counters as a new client finds them, whatever ran before.
    ravu_packer_counters().aac_seq[19] = 0;
    ravu_packer_counters().aac_frames[19] = 0;
    for (uint32_t k = 0; k < 2; ++k) {
        ASSERT_EQ(ravu_ipc_pack_aac_rtp(aac.data(), 200, &rtp_len, out.data(), 19), 0);
        // 12 RTP bytes + 4 AU-header bytes + 200 payload bytes.
        EXPECT_EQ(rtp_len, 216);
        // 0xE1 is the marker bit with payload type 97.
        EXPECT_EQ(out[1], 0xE1);
        // A 16-bit AU-headers-length of 16 bits (0x0010) comes first. Then the AU size 200 fills
        // the upper 13 bits: 200 << 3 = 0x0640, with index 0.
        EXPECT_EQ(out[12], 0x00);
        EXPECT_EQ(out[13], 0x10);
        EXPECT_EQ(out[14], 0x06);
        EXPECT_EQ(out[15], 0x40);
        // The timestamp word stays 0 for both packets.
        EXPECT_EQ(be32(&out[4]), 0u);
        if (k == 0) {
            // The AAC counters go out before they advance: the client's first packet carries 0.
            EXPECT_EQ(seq_of(out.data()), 0);
            EXPECT_EQ(be32(&out[8]), 0u);
        }
    }
    // The second packet carried 1 in bytes 8..11, so that word counts this client's AAC frames.
    EXPECT_EQ(be32(&out[8]), 1u);
    ASSERT_EQ(ravu_ipc_unpack_aac_rtp(out.data(), rtp_len, back.data(), &back_len, 2000), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + back_len), aac);
    // A capacity of 199 is one byte short of the 200-byte frame, which gives -2.
    EXPECT_EQ(ravu_ipc_unpack_aac_rtp(out.data(), rtp_len, back.data(), &back_len, 199), -2);

    uint8_t adts[60];
    // A frame length of 207 is 7 header bytes plus the 200 payload bytes used above.
    ASSERT_EQ(ravu_ipc_comb_adts_header(1, SF_16, 1, 207, adts), 0);
    ADTS_HEADER h{};
    ASSERT_EQ(ravu_ipc_parse_adts_header(adts, &h), 0);
    EXPECT_EQ(h.syncword, 0xFFFu);
    EXPECT_EQ(h.profile, 1u);
    EXPECT_EQ(h.sf_index, static_cast<uint32_t>(SF_16));
    EXPECT_EQ(h.channel_configuration, 1u);
    EXPECT_EQ(h.aac_frame_length, 207u);
    EXPECT_EQ(h.protection_absent, 1u);
    // comb writes the all-ones buffer fullness, 0x7FF.
    EXPECT_EQ(h.adts_buffer_fullness, 0x7FFu);
}

TEST(PackerEdges, UnpackAndAnnexB)
{
    // An FU-A middle fragment of 100 bytes appends 86 bytes and no start code.
    std::vector<uint8_t> fu(100, 0xAB);
    // Byte 0 is 0x80, version 2. FU indicator 0x7C is followed by FU header 0x05, with neither S
    // nor E set. The 100 - 14 = 86 payload bytes are appended after the existing 10, giving 96.
    fu[0] = 0x80;
    fu[12] = 0x7C;
    fu[13] = 0x05;
    std::vector<uint8_t> out(300);
    int out_len = 10;
    ASSERT_EQ(ravu_ipc_unpack_h264_rtp(fu.data(), 100, out.data(), &out_len, 300), 0);
    EXPECT_EQ(out_len, 96);
    // The result is a 4-byte start code, the rebuilt header (0x7C & 0xE0) | 5 = 0x65, then 86
    // bytes: 91 in all.
    fu[13] = 0x85; // the start fragment rebuilds start code and header
    out_len = 0;
    ASSERT_EQ(ravu_ipc_unpack_h264_rtp(fu.data(), 100, out.data(), &out_len, 300), 0);
    EXPECT_EQ(out_len, 91);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x65}));
    // 250 + 91 exceeds the 300-byte capacity, so the call returns -2 and out_len keeps 250.
    out_len = 250;
    EXPECT_EQ(ravu_ipc_unpack_h264_rtp(fu.data(), 100, out.data(), &out_len, 300), -2);
    EXPECT_EQ(out_len, 250);

    // get_nal_offset on two units: offset 0 and the first unit with its start code.
    std::vector<uint8_t> two = nal({0x67}, 20);
    const std::vector<uint8_t> pps = nal({0x68}, 6);
    two.insert(two.end(), pps.begin(), pps.end());
    int nal_len = 0;
    // The call returns the offset of the first start code. nal_len runs from there to the next
    // start code: 4 + 20 = 24.
    EXPECT_EQ(ravu_ipc_get_nal_offset(two.data(), static_cast<int>(two.size()), &nal_len), 0);
    EXPECT_EQ(nal_len, 24);
    // With no start code following, the last unit runs to the end of the buffer, 10 bytes.
    EXPECT_EQ(ravu_ipc_get_nal_offset(two.data() + 24, 10, &nal_len), 0);
    EXPECT_EQ(nal_len, 10);
    const uint8_t three[] = {0xFF, 0, 0, 1, 0x41, 1, 2, 3};
    // One stray byte precedes the start code, so offset is 1 and nal_len is 8 - 1 = 7.
    EXPECT_EQ(ravu_ipc_get_nal_offset(three, 8, &nal_len), 1);
    EXPECT_EQ(nal_len, 7);
}

TEST(PackerEdges, Refusals)
{
    std::vector<uint8_t> unit = nal({0x65}, 3000);
    NALU_T n = descriptor(unit);
    std::vector<uint8_t> out(1500, 0);
    int out_len = -7;
    // Split 4 returns 0 yet writes no length. Clients outside 0..19 are refused. A middle at 2500
    // would need bytes up to 3750 of the 2999 after the header, and a tail at 3000 starts past
    // them.
    const struct {
        const char* name;
        const NALU_T* nalu;
        int offset;
        int split;
        int client;
        int result;
    } video[] = {
        {"null descriptor", nullptr, 0, SPLIT_NO, 0, -1},
        {"offset with SPLIT_NO", &n, 10, SPLIT_NO, 0, -1},
        {"offset with head", &n, 1250, SPLIT_HEAD, 0, -1},
        {"split above 3", &n, 0, 4, 0, 0},
        {"client 20", &n, 0, SPLIT_HEAD, 20, -1},
        {"negative client", &n, 0, SPLIT_HEAD, -1, -1},
        {"middle past the unit", &n, 2500, SPLIT_MID, 0, -1},
        {"tail past the unit", &n, 3000, SPLIT_TAIL, 0, -1},
    };
    for (const auto& c : video) {
        EXPECT_EQ(ravu_ipc_pack_h264_rtp_pack(c.nalu, c.offset, static_cast<NAL_SPLIT_E>(c.split), out.data(),
                                              &out_len, 0, c.client),
                  c.result)
            << c.name;
        // No case writes a length, so out_len must still hold the -7 sentinel.
        EXPECT_EQ(out_len, -7) << c.name << ": nothing written";
    }
    // A descriptor holding only its one header byte is refused even when packed whole.
    std::vector<uint8_t> tiny_unit = {0, 0, 1, 0x41};
    NALU_T tiny{};
    tiny.buf = tiny_unit.data() + 3;
    tiny.len = 1;
    EXPECT_EQ(ravu_ipc_pack_h264_rtp_pack(&tiny, 0, SPLIT_NO, out.data(), &out_len, 0, 0), -1);

    int len = 0;
    uint8_t pcm[4] = {};
    // Null input gives -2, while client 20 gives -1 for both PCM and AAC.
    EXPECT_EQ(ravu_ipc_pack_pcm_rtp(nullptr, 4, 133, &len, out.data(), 0, 0), -2);
    EXPECT_EQ(ravu_ipc_pack_pcm_rtp(pcm, 4, 133, &len, out.data(), 0, 20), -1);
    EXPECT_EQ(ravu_ipc_pack_aac_rtp(pcm, 4, &len, out.data(), 20), -1);
    // 11 bytes is short of the 12-byte RTP header. 17 bytes leave 5 payload bytes, more than the
    // capacity of 4.
    EXPECT_EQ(ravu_ipc_unpack_pcm_rtp(out.data(), 11, pcm, &len, 4), -2);
    EXPECT_EQ(ravu_ipc_unpack_pcm_rtp(out.data(), 17, pcm, &len, 4), -2);
    // Sets the AU size to 200 (0x0640 >> 3). A 215-byte packet holds only 215 - 16 = 199 bytes
    // after its headers, and 15 bytes cannot hold those headers.
    out[14] = 0x06;
    out[15] = 0x40;
    EXPECT_EQ(ravu_ipc_unpack_aac_rtp(out.data(), 215, out.data() + 500, &len, 500), -1);
    EXPECT_EQ(ravu_ipc_unpack_aac_rtp(out.data(), 15, out.data() + 500, &len, 500), -1);
    const uint8_t single[14] = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0};
    int at = 0;
    // A single-NAL packet (payload type 96, NAL 0x41) whose marker bit is clear is refused.
    EXPECT_EQ(ravu_ipc_unpack_h264_rtp(single, 14, out.data(), &at, 100), -1) << "no marker";
    EXPECT_EQ(ravu_ipc_unpack_h264_rtp(single, 11, out.data(), &at, 100), -1) << "short";
    const std::vector<uint8_t> header_only(single, single + 12);
    EXPECT_EQ(ravu_ipc_unpack_h264_rtp(header_only.data(), 12, out.data(), &at, 100), -1) << "no NAL header";
    // The marker is set here, but NAL type 0x78 & 0x1F = 24 is an aggregation packet, which the
    // unpacker refuses.
    const uint8_t stap[14] = {0x80, 0xE0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x78, 0};
    EXPECT_EQ(ravu_ipc_unpack_h264_rtp(stap, 14, out.data(), &at, 100), -1) << "STAP-A";
    // The upper nibble of 0xE1 is not all ones, so the 12-bit syncword check fails.
    const uint8_t not_adts[7] = {0xFF, 0xE1, 0, 0, 0, 0, 0};
    ADTS_HEADER h{};
    EXPECT_EQ(ravu_ipc_parse_adts_header(not_adts, &h), -1);
    // Sampling index 8 with frame length 6 is refused with -2.
    EXPECT_EQ(ravu_ipc_comb_adts_header(1, 8, 1, 6, out.data()), -2);
    NALU_T d{};
    uint8_t no_code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Without a start code, each length given to either parser returns -1.
    EXPECT_EQ(ravu_ipc_get_annexb_nalu(&d, no_code, 8), -1);
    EXPECT_EQ(ravu_ipc_get_annexb_nalu(&d, no_code, 3), -1);
    EXPECT_EQ(ravu_ipc_get_annexb_nalu(&d, no_code, RAVU_PACK_DEFAULT_MAX_FRAME + 1), -1);
    EXPECT_EQ(ravu_ipc_get_nal_offset(no_code, 3, &len), -1);
    EXPECT_EQ(ravu_ipc_get_nal_offset(no_code, 4, &len), -1);
    EXPECT_EQ(ravu_ipc_get_nal_offset(no_code, 8, &len), -1);
}

// Each sender thread packs for its own client: its sequence run and
// timestamps are its own.
TEST(PackerConcurrency, TwoClientsKeepTheirOwnRuns)
{
    // Each thread writes only its own flag, and the main thread reads the flags after join. Each
    // client sends 400 frames of 3 fragments, 1200 packets, whose sequence numbers must stay
    // unbroken.
    auto sender = [](int client, bool* ok) {
        std::vector<uint8_t> unit = nal({0x65}, 3000);
        NALU_T n = descriptor(unit);
        std::vector<uint8_t> out(1400);
        int prev = -1;
        *ok = true;
        for (int frame = 0; frame < 400; ++frame) {
            // Client pts values lie 1000000 apart, so a timestamp taken from the other thread's
            // values fails the check.
            const uint64_t pts = static_cast<uint64_t>(client) * 1000000 + static_cast<uint64_t>(frame);
            for (const auto& [offset, split] :
                 {std::pair<int, NAL_SPLIT_E>{0, SPLIT_HEAD}, {1250, SPLIT_MID}, {2500, SPLIT_TAIL}}) {
                int out_len = 0;
                *ok = *ok &&
                      ravu_ipc_pack_h264_rtp_pack(&n, offset, split, out.data(), &out_len, pts, client) == 0;
                *ok = *ok && be32(&out[4]) == static_cast<uint32_t>(pts);
                const uint16_t seq = seq_of(out.data());
                *ok = *ok && (prev < 0 || seq == static_cast<uint16_t>(prev + 1));
                prev = seq;
            }
        }
    };
    bool ok0 = false;
    bool ok1 = false;
    std::thread a(sender, 0, &ok0);
    std::thread b(sender, 1, &ok1);
    a.join();
    b.join();
    EXPECT_TRUE(ok0);
    EXPECT_TRUE(ok1);
}

// Cuts a unit the way the live sender does: whole up to 1250 bytes, else a
// head, middles and a tail (possibly empty) of 1250-byte pieces.
template <class Pack>
void pack_unit(Pack pack, NALU_T* n, int header_len, uint64_t pts, int client, rtctest::PacketFile* file)
{
    std::vector<uint8_t> out(1500);
    int out_len = 0;
    const int len = static_cast<int>(n->len);
    if (len <= RAVU_PACK_FRAGMENT) {
        // An ASSERT in this void helper returns only from the helper. The calling test goes on
        // with whatever packets were added.
        ASSERT_EQ(pack(n, 0, SPLIT_NO, out.data(), &out_len, pts, client), 0);
        file->add(out.data(), static_cast<size_t>(out_len));
        return;
    }
    // This rounds up the payload after the NAL header into 1250-byte pieces. A 3000-byte H.264
    // unit gives (2999 + 1249) / 1250 = 3, so the tail sits at offset 2500.
    const int pieces = (len - header_len + RAVU_PACK_FRAGMENT - 1) / RAVU_PACK_FRAGMENT;
    // One piece still takes a head and a tail at 1250. A 1251-byte H.264 unit thus ends with an
    // empty tail, and a 2501-byte one gives a head at 0 and a full tail at 1250.
    const int tail = pieces == 1 ? RAVU_PACK_FRAGMENT : RAVU_PACK_FRAGMENT * (pieces - 1);
    for (int offset = 0; offset <= tail; offset += RAVU_PACK_FRAGMENT) {
        const NAL_SPLIT_E split = offset == 0 ? SPLIT_HEAD : (offset == tail ? SPLIT_TAIL : SPLIT_MID);
        ASSERT_EQ(pack(n, offset, split, out.data(), &out_len, pts, client), 0);
        // Only the tail carries the marker bit.
        EXPECT_EQ(out[1] >> 7, split == SPLIT_TAIL ? 1 : 0);
        file->add(out.data(), static_cast<size_t>(out_len));
    }
}

template <class Pack> void pack_clip(const std::string& path, bool hevc, Pack pack, rtctest::PacketFile* file)
{
    std::string stream = ravu_test::read_file(path);
    ASSERT_FALSE(stream.empty()) << path;
    auto* data = reinterpret_cast<uint8_t*>(stream.data());
    int left = static_cast<int>(stream.size());
    uint64_t pts = 0;
    // The walk stops once 4 bytes or fewer remain.
    while (left > 4) {
        int nal_len = 0;
        // offset skips any bytes before the start code, and nal_len includes that start code.
        // Advancing by offset + nal_len therefore lands on the next unit.
        const int offset = ravu_ipc_get_nal_offset(data, left, &nal_len);
        ASSERT_GE(offset, 0);
        NALU_T n{};
        ASSERT_EQ(ravu_ipc_get_annexb_nalu(&n, data + offset, nal_len), 0);
        // H.265 units have a two-byte header and are packed as client 5. H.264 units have a
        // one-byte header and use client 4.
        pack_unit(pack, &n, hevc ? 2 : 1, pts, hevc ? 5 : 4, file);
        // pts advances 40000 per NAL unit, not per picture.
        pts += 40000;
        data += offset + nal_len;
        left -= offset + nal_len;
    }
}

TEST(PackerClipPeer, H264AndH265SurviveTheIndependentDepacketizer)
{
    const std::string media = rtctest::media_dir();
    ravu_test::TempDir dir("/tmp/ravu_packers_");
    rtctest::PacketFile h264;
    // The packer function is passed as the template argument, so one walk serves both codecs.
    pack_clip(media + "/1280x720.h264", false, ravu_ipc_pack_h264_rtp_pack, &h264);
    h264.save(dir.file("h264.rtp"));
    rtctest::expect_same_frames(dir.file("h264.rtp"), "h264", media + "/1280x720.h264", "h264");

    rtctest::PacketFile h265;
    pack_clip(media + "/1280x720.h265", true, ravu_ipc_pack_h265_rtp_pack, &h265);
    h265.save(dir.file("h265.rtp"));
    // H.265 is named "h265" for the packet file and "hevc" for the reference stream.
    rtctest::expect_same_frames(dir.file("h265.rtp"), "h265", media + "/1280x720.h265", "hevc");
}

TEST(PackerClipPeer, AacSurvivesTheIndependentDepacketizer)
{
    const std::string media = rtctest::media_dir();
    ravu_test::TempDir dir("/tmp/ravu_packers_");
    std::string stream = ravu_test::read_file(media + "/16000_mono.aac");
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    rtctest::PacketFile file;
    size_t pos = 0;
    ADTS_HEADER first{};
    std::vector<uint8_t> out(1500);
    // Each pass needs at least the 7 bytes of a fixed ADTS header.
    while (pos + 7 <= stream.size()) {
        ADTS_HEADER h{};
        ASSERT_EQ(ravu_ipc_parse_adts_header(data + pos, &h), 0) << pos;
        if (pos == 0) {
            first = h;
        }
        // When protection_absent is 0, a 2-byte CRC follows the 7 header bytes, so the payload
        // starts at byte 9.
        const size_t header = h.protection_absent != 0 ? 7 : 9;
        // aac_frame_length counts the header, and this check stops a frame from running past the
        // file.
        ASSERT_LE(pos + h.aac_frame_length, stream.size());
        int rtp_len = 0;
        // Only the raw frame without its ADTS header is packed, for client 6.
        ASSERT_EQ(ravu_ipc_pack_aac_rtp(data + pos + header, static_cast<int>(h.aac_frame_length - header),
                                        &rtp_len, out.data(), 6),
                  0);
        ASSERT_GT(rtp_len, 0);
        file.add(out.data(), static_cast<size_t>(rtp_len));
        pos += h.aac_frame_length;
    }
    // The stream must end exactly on a frame boundary, with no partial frame left.
    EXPECT_EQ(pos, stream.size());
    EXPECT_GT(file.count(), 25u);
    file.save(dir.file("aac.rtp"));
    // The first frame's profile, sampling index and channel configuration go along as options,
    // because the RTP packets no longer carry the ADTS header.
    rtctest::expect_same_frames(dir.file("aac.rtp"), "aac", media + "/16000_mono.aac", "aac",
                                "--profile " + std::to_string(first.profile) + " --sf-index " +
                                    std::to_string(first.sf_index) + " --channels " +
                                    std::to_string(first.channel_configuration));
}

} // namespace
