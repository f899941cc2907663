// Send-path goldens with a fixed key: every packet the device sends is
// opened by the independent judge (pylibsrtp) and its header read byte by byte.
#include "rtc/session/rtc_srtp_send.h"

#include "rtc/session/rtc_audio_clock.h"
#include "rtc/session/srtp_test_context.h"

#include "common/hex.h"
#include "common/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace srtp_send_peer_test
{

namespace
{

// The three SSRCs given to ravu_rtc_sender_init. Tests read them back from bytes 8 to 11 of the
// header the judge opens.
constexpr uint32_t kAudioSsrc = 0x0a0b0c0d;
constexpr uint32_t kVideoSsrc = 0x01020304;
constexpr uint32_t kRtxSsrc = 0x05060708;

// Key and salt of the device's outbound direction.
std::vector<uint8_t> fixed_key()
{
    std::vector<uint8_t> k(30);
    for (size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return k;
}

// The judge's 60-byte export with the fixed key as the client's.
std::string judge_material()
{
    // The 60-byte export follows the DTLS-SRTP layout: client key, server key, client salt, server
    // salt, as 16 + 16 + 14 + 14 bytes. The client key and salt come from the fixed key, and the
    // server halves stay zero.
    const std::vector<uint8_t> k = fixed_key();
    std::vector<uint8_t> m(60, 0);
    std::copy(k.begin(), k.begin() + 16, m.begin());
    std::copy(k.begin() + 16, k.end(), m.begin() + 32);
    return ravu_test::to_hex(m);
}

std::vector<uint8_t> judge_open(const std::vector<uint8_t>& pkt)
{
    int rc = -1;
    // stderr is dropped and the output's newlines are stripped before hex decoding. A non-zero rc
    // fails the test but still returns whatever decoded.
    std::string out = ravu_test::run_command(
        std::string(RAVU_PYTHON) + " " RAVU_SOURCE_DIR "/tests/rtc/srtp_judge.py unprotect " +
            judge_material() + " client " + ravu_test::to_hex(pkt) + " 2>/dev/null",
        &rc);
    EXPECT_EQ(rc, 0);
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return ravu_test::from_hex(out);
}

struct Block {
    // A 1500-byte, 8-aligned buffer read as a packet record; its payload starts where
    // ravu_p2p_rtc_packet_payload points.
    alignas(8) std::array<uint8_t, 1500> bytes{};
    ravu_p2p_rtc_rtp_packet* pkt() { return reinterpret_cast<ravu_p2p_rtc_rtp_packet*>(bytes.data()); }
    explicit Block(uint32_t payload_len, bool last = false, uint32_t capacity = 1500)
    {
        ravu_p2p_rtc_rtp_packet* p = pkt();
        p->capacity = capacity;
        p->hdr_len = RAVU_P2P_RTP_HDR_LEN;
        p->payload_len = payload_len;
        p->last = last ? 1 : 0;
        p->nack_budget = RAVU_P2P_RTC_PACKET_NACK_BUDGET;
        uint8_t* pay = ravu_p2p_rtc_packet_payload(p);
        for (uint32_t i = 0; i < payload_len; ++i) {
            // The payload pattern depends only on the index, so any block of the same length holds
            // the same bytes.
            pay[i] = static_cast<uint8_t>(i ^ 0x5a);
        }
    }
    // The bytes are read from a fresh block of the same length, so they are the pattern as built,
    // whatever sending did to this block's buffer.
    std::vector<uint8_t> payload()
    {
        Block fresh(pkt()->payload_len);
        const uint8_t* p = ravu_p2p_rtc_packet_payload(fresh.pkt());
        return {p, p + pkt()->payload_len};
    }
};

uint16_t be16(const std::vector<uint8_t>& v, size_t at)
{
    return static_cast<uint16_t>(v[at] << 8 | v[at + 1]);
}
uint32_t be32(const std::vector<uint8_t>& v, size_t at)
{
    return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
           static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}

class SrtpSendPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(srtp_init(), srtp_err_status_ok);
        std::vector<uint8_t> key = fixed_key();
        out_ = ravu_test::make_srtp_context(key.data(), ssrc_any_outbound);
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override
    {
        srtp_dealloc(out_);
        srtp_shutdown();
    }
    // Audio uses payload type 0, video 102 and RTX 103, and rtx chooses whether resends go out on
    // the RTX stream. send records every datagram in sent_ and reports the whole length as sent.
    void init(bool rtx)
    {
        ravu_rtc_sender_init(&s_, {0, kAudioSsrc}, {102, kVideoSsrc}, {103, kRtxSsrc}, rtx, out_);
        s_.send = [](void* u, const uint8_t* b, size_t n) {
            static_cast<std::vector<std::vector<uint8_t>>*>(u)->emplace_back(b, b + n);
            return static_cast<int>(n);
        };
        s_.user = &sent_;
    }

    srtp_t out_ = nullptr;
    ravu_rtc_sender_t s_{};
    std::vector<std::vector<uint8_t>> sent_;
};

TEST_F(SrtpSendPeer, PlainFirstSendAndResendOfStoredBytes)
{
    init(false);
    Block a(1000, false), b(300, true);
    ASSERT_EQ(ravu_rtc_send_video(&s_, a.pkt(), 1234 * 90), 0);
    ASSERT_EQ(ravu_rtc_send_video(&s_, b.pkt(), 1234 * 90), 0);
    ASSERT_EQ(sent_.size(), 2u);
    const std::vector<uint8_t> first = judge_open(sent_[0]);
    const std::vector<uint8_t> second = judge_open(sent_[1]);
    ASSERT_EQ(first.size(), 12u + 1000);
    ASSERT_EQ(second.size(), 12u + 300);
    EXPECT_EQ(first[0], 0x80);
    EXPECT_EQ(first[1], 102);         // no marker inside the frame
    EXPECT_EQ(second[1], 0x80 | 102); // marker on its last packet
    EXPECT_EQ(be32(first, 4), 1234u * 90);
    EXPECT_EQ(be32(first, 8), kVideoSsrc);
    EXPECT_EQ(be16(second, 2), static_cast<uint16_t>(be16(first, 2) + 1));
    // The send writes the sequence it used back into the packet record, and resends rely on it.
    EXPECT_EQ(a.pkt()->seq, be16(first, 2));
    EXPECT_EQ(std::vector<uint8_t>(first.begin() + 12, first.end()), a.payload());
    EXPECT_EQ(s_.rtp_send_cnt, 2u);

    // Without RTX, the resend repeats the exact bytes of the first send. rtp_send_cnt does not
    // count it, but video_bytes does: sent_[0] twice plus sent_[1].
    ASSERT_EQ(ravu_rtc_resend_video(&s_, a.pkt()), 0);
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[2], sent_[0]);
    EXPECT_EQ(s_.rtp_send_cnt, 2u);
    EXPECT_EQ(s_.video_bytes, sent_[0].size() * 2 + sent_[1].size());
}

// Under RTX a resend goes on type 103 with the RTX SSRC and the original timestamp. The original
// sequence sits in bytes 12 and 13 ahead of the payload, so the packet is 12 + 2 + 1100 bytes.
TEST_F(SrtpSendPeer, RtxResendCarriesTheOriginalSequence)
{
    init(true);
    Block a(1100, true), b(500, false);
    ASSERT_EQ(ravu_rtc_send_video(&s_, a.pkt(), 90000), 0);
    ASSERT_EQ(ravu_rtc_send_video(&s_, b.pkt(), 93600), 0);
    ASSERT_EQ(ravu_rtc_resend_video(&s_, a.pkt()), 0);
    ASSERT_EQ(ravu_rtc_resend_video(&s_, b.pkt()), 0);
    ASSERT_EQ(sent_.size(), 4u);
    const std::vector<uint8_t> orig = judge_open(sent_[0]);
    const std::vector<uint8_t> rtx1 = judge_open(sent_[2]);
    const std::vector<uint8_t> rtx2 = judge_open(sent_[3]);
    EXPECT_EQ(orig[1], 0x80 | 102);
    EXPECT_EQ(be32(orig, 8), kVideoSsrc);
    ASSERT_EQ(rtx1.size(), 12u + 2 + 1100);
    EXPECT_EQ(rtx1[1] & 0x7f, 103);
    EXPECT_EQ(be32(rtx1, 8), kRtxSsrc);
    EXPECT_EQ(be32(rtx1, 4), 90000u);
    EXPECT_EQ(be16(rtx1, 12), be16(orig, 2));
    EXPECT_EQ(std::vector<uint8_t>(rtx1.begin() + 14, rtx1.end()), a.payload());
    // Its own sequence: the RTX stream counts apart from the video one.
    EXPECT_EQ(be16(rtx2, 2), static_cast<uint16_t>(be16(rtx1, 2) + 1));
    EXPECT_EQ(be16(rtx2, 12), static_cast<uint16_t>(be16(orig, 2) + 1));
    EXPECT_EQ(be32(rtx2, 4), 93600u);
    // RTX resends leave rtp_send_cnt at the two first sends.
    EXPECT_EQ(s_.rtp_send_cnt, 2u);
}

TEST_F(SrtpSendPeer, AudioCarriesMarkerAndTimestamp)
{
    init(false);
    ravu_rtc_audio_clock_t clk{};
    uint32_t first = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        Block f(160);
        // The clock's starting value is not fixed here, so each timestamp is checked against the
        // first: first, first + 160, first + 320.
        const uint32_t ts = ravu_rtc_audio_clock_next(&clk, 160);
        first = i == 0 ? ts : first;
        ASSERT_EQ(ravu_rtc_send_audio(&s_, f.pkt(), ts), 0);
    }
    ASSERT_EQ(sent_.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> p = judge_open(sent_[i]);
        ASSERT_EQ(p.size(), 172u);
        // 0x80 here is the marker bit with payload type 0, set on every audio packet.
        EXPECT_EQ(p[1], 0x80);
        EXPECT_EQ(be32(p, 4), first + i * 160); // 160-byte frames advance by 160
        EXPECT_EQ(be32(p, 8), kAudioSsrc);
    }
    // Audio sends leave rtp_send_cnt at zero; only the video sends in the other tests raise it.
    EXPECT_EQ(s_.rtp_send_cnt, 0u);
}

TEST_F(SrtpSendPeer, PacketWithoutRoomForTheTagIsNotSent)
{
    init(false);
    // 64 + 12 + 1414 = 1490: the 10-byte tag would pass the block's end.
    Block big(1414, true);
    // 1490 + 10 = 1500, so a capacity of 1499 is one byte short and nothing reaches sent_. The
    // same packet with a capacity of 1500 fits exactly and is sent.
    big.pkt()->capacity = 1499;
    EXPECT_EQ(ravu_rtc_send_video(&s_, big.pkt(), 0), -1);
    EXPECT_TRUE(sent_.empty());
    Block fits(1414, true);
    fits.pkt()->capacity = 1500;
    EXPECT_EQ(ravu_rtc_send_video(&s_, fits.pkt(), 0), 0);
}

} // namespace

} // namespace srtp_send_peer_test
