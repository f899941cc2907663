// The receive side: datagram sorting, the audio drop rules and the RTCP walk
// that hands NACKs on. Packets are protected with libsrtp under a fixed key.
#include "rtc/session/rtc_srtp_recv.h"
#include "rtc/session/srtp_test_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The audio SSRC the receiver is told to expect from the peer. The "other ssrc" row shows that any
// other SSRC is refused.
constexpr uint32_t kPeerAudio = 0xa1a2a3a4;

class SrtpRecv : public ::testing::Test
{
protected:
    // in_ and peer_ share one fixed key, so what peer_ protects on the peer's side opens at in_,
    // the receiver's context.
    void SetUp() override
    {
        ASSERT_EQ(srtp_init(), srtp_err_status_ok);
        std::vector<uint8_t> key(30);
        for (size_t i = 0; i < key.size(); ++i) {
            key[i] = static_cast<uint8_t>(0x30 + i);
        }
        in_ = ravu_test::make_srtp_context(key.data(), ssrc_any_inbound);
        peer_ = ravu_test::make_srtp_context(key.data(), ssrc_any_outbound);
        ASSERT_NE(in_, nullptr);
        ASSERT_NE(peer_, nullptr);
        audio_ = ravu_p2p_rtc_audio_frame_list_create(100, 320);
        ASSERT_NE(audio_, nullptr);
        rx_.in = in_;
        rx_.remote_audio_ssrc = kPeerAudio;
        rx_.audio = audio_;
        // The lambda captures nothing, so it converts to a plain function pointer, and this comes
        // back through rx_.user. Each NACK overwrites the media SSRC and lost list recorded by the
        // one before.
        rx_.on_nack = [](void* u, uint32_t media, const uint16_t* lost, int n) {
            auto* self = static_cast<SrtpRecv*>(u);
            self->nack_media_ = media;
            self->nacked_.assign(lost, lost + n);
        };
        rx_.user = this;
    }
    void TearDown() override
    {
        ravu_p2p_rtc_audio_frame_list_destroy(audio_);
        srtp_dealloc(in_);
        srtp_dealloc(peer_);
        srtp_shutdown();
    }
    // A protected RTP packet from the peer, with room to spare.
    std::vector<uint8_t> rtp(int pt, uint32_t ssrc, uint16_t seq, size_t payload)
    {
        // Version byte 0x80 and a fixed timestamp of 0x1f40, big-endian in bytes 4 to 7, which the
        // popped frame later reports.
        std::vector<uint8_t> p = {0x80,
                                  static_cast<uint8_t>(pt),
                                  static_cast<uint8_t>(seq >> 8),
                                  static_cast<uint8_t>(seq),
                                  0,
                                  0,
                                  0x1f,
                                  0x40,
                                  static_cast<uint8_t>(ssrc >> 24),
                                  static_cast<uint8_t>(ssrc >> 16),
                                  static_cast<uint8_t>(ssrc >> 8),
                                  static_cast<uint8_t>(ssrc)};
        // The payload is filled with 0x7f. Room for the trailer is added only for srtp_protect and
        // then cut back to the protected length.
        p.resize(12 + payload, 0x7f);
        int len = static_cast<int>(p.size());
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        EXPECT_EQ(srtp_protect(peer_, p.data(), &len), srtp_err_status_ok);
        p.resize(len);
        return p;
    }

    srtp_t in_ = nullptr;
    srtp_t peer_ = nullptr;
    ravu_p2p_rtc_audio_frame_list* audio_ = nullptr;
    ravu_rtc_receiver_t rx_{};
    uint32_t nack_media_ = 0;
    std::vector<uint16_t> nacked_;
};

TEST_F(SrtpRecv, AudioRows)
{
    struct Row {
        const char* name;
        int pt;
        uint32_t ssrc;
        size_t payload;
        int want;
    } rows[] = {
        {"pcmu", 0, kPeerAudio, 160, RAVU_RTC_RX_QUEUED},
        {"pcma", 8, kPeerAudio, 160, RAVU_RTC_RX_BAD_PT},
        {"other ssrc", 0, 0x01010101, 160, RAVU_RTC_RX_OTHER_SSRC},
        {"too long", 0, kPeerAudio, 400, RAVU_RTC_RX_TOO_LONG},
        {"fills the block", 0, kPeerAudio, 308, RAVU_RTC_RX_QUEUED},
    };
    // The sequence rises from 10 across the rows, so no row is refused as a replay of an earlier
    // one.
    uint16_t seq = 10;
    for (const Row& r : rows) {
        std::vector<uint8_t> p = rtp(r.pt, r.ssrc, seq++, r.payload);
        EXPECT_EQ(ravu_rtc_recv_rtp(&rx_, p.data(), static_cast<int>(p.size()), 777), r.want) << r.name;
    }
    // Only the pcmu row and the fills-the-block row queue, which gives 2 frames and 160 + 308
    // payload bytes. first_recv_ms takes the 777 passed in with the first queued packet.
    EXPECT_EQ(ravu_p2p_rtc_audio_frame_list_get_count(audio_), 2u);
    EXPECT_EQ(rx_.frame_recv_cnt, 2u);
    EXPECT_EQ(rx_.frame_recv_bytes, 160u + 308);
    EXPECT_EQ(rx_.first_recv_ms, 777u);

    // Tampered, replayed and short packets never reach the list.
    std::vector<uint8_t> p = rtp(0, kPeerAudio, 50, 160);
    // Byte 20 is payload (12-byte header plus 8). It is flipped after protection, so
    // authentication fails before any drop rule is reached.
    p[20] ^= 1;
    EXPECT_EQ(ravu_rtc_recv_rtp(&rx_, p.data(), static_cast<int>(p.size()), 0), RAVU_RTC_RX_UNPROTECT);
    std::vector<uint8_t> q = rtp(0, kPeerAudio, 51, 160);
    // The copy is taken before q is handed in, so it still holds the protected bytes. The
    // context's replay check then refuses it on the second arrival.
    std::vector<uint8_t> again = q;
    EXPECT_EQ(ravu_rtc_recv_rtp(&rx_, q.data(), static_cast<int>(q.size()), 0), RAVU_RTC_RX_QUEUED);
    EXPECT_EQ(ravu_rtc_recv_rtp(&rx_, again.data(), static_cast<int>(again.size()), 0),
              RAVU_RTC_RX_UNPROTECT);
    // Three bytes cannot hold even an RTP header, so the packet is sorted out as short.
    EXPECT_EQ(ravu_rtc_recv_rtp(&rx_, q.data(), 3, 0), RAVU_RTC_RX_SHORT);

    ravu_p2p_rtc_audio_frame* f = nullptr;
    // The first frame popped is the pcmu row: 172 = 12 + 160, so the header is kept with the
    // payload. The timestamp is the 0x1f40 that rtp() writes.
    ASSERT_EQ(ravu_p2p_rtc_audio_frame_list_pop_front(audio_, &f), 0);
    EXPECT_EQ(f->frame.len, 172u);
    EXPECT_EQ(f->frame.timestamp, 0x1f40u);
    ravu_p2p_rtc_audio_frame_list_free_frame(f);
}

TEST_F(SrtpRecv, CompoundIsWalkedAndNackHandedOn)
{
    const std::vector<uint8_t> plain = {
        // SR, one report block
        0x81, 200, 0, 12, 0xa1, 0xa2, 0xa3, 0xa4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5,
        0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        // RR, no block
        0x80, 201, 0, 1, 0xa1, 0xa2, 0xa3, 0xa4,
        // SDES, one chunk with CNAME "ab"
        0x81, 202, 0, 2, 0xa1, 0xa2, 0xa3, 0xa4, 1, 2, 'a', 'b',
        // BYE
        0x81, 203, 0, 1, 0xa1, 0xa2, 0xa3, 0xa4,
        // PLI
        0x81, 206, 0, 2, 0xa1, 0xa2, 0xa3, 0xa4, 0x01, 0x02, 0x03, 0x04,
        // NACK: 100, and 101 and 103 through the bitmask
        0x81, 205, 0, 3, 0xa1, 0xa2, 0xa3, 0xa4, 0x01, 0x02, 0x03, 0x04, 0, 100, 0x00, 0x05};
    std::vector<uint8_t> p = plain;
    int len = static_cast<int>(p.size());
    // The 4 extra bytes leave room for the SRTCP index word that srtp_protect_rtcp appends besides
    // the tag.
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
    ASSERT_EQ(srtp_protect_rtcp(peer_, p.data(), &len), srtp_err_status_ok);
    // The result, 6, equals the number of packets in the compound.
    EXPECT_EQ(ravu_rtc_recv_rtcp(&rx_, p.data(), len), 6);
    // rtcp_seen is indexed by packet type minus 200. Types 200 to 203, 205 and 206 appear in the
    // compound, while 204 does not, so index 4 is not checked.
    for (int i : {0, 1, 2, 3, 5, 6}) {
        EXPECT_EQ(rx_.rtcp_seen[i], 1u) << 200 + i;
    }
    EXPECT_EQ(rx_.pli_seen, 1u);
    // The media SSRC is the NACK's second word. Bits 0 and 2 of the 0x0005 mask add 100 + 1 and
    // 100 + 3 after the listed 100.
    EXPECT_EQ(nack_media_, 0x01020304u);
    EXPECT_EQ(nacked_, (std::vector<uint16_t>{100, 101, 103}));

    // Not protected: refused before the walk.
    std::vector<uint8_t> raw = plain;
    // Plain bytes carry no tag or index, so the compound is refused and none of it is walked.
    EXPECT_EQ(ravu_rtc_recv_rtcp(&rx_, raw.data(), static_cast<int>(raw.size())), -1);
}

TEST(SrtpRecvSort, FirstByteAndQueueLimit)
{
    // Sorting goes by the leading bytes. 22 is DTLS, and after 0x80 a second byte of 201 means
    // RTCP while 0 means RTP. The STUN sample is checked only as not being DTLS.
    const uint8_t dtls[] = {22, 0xfe, 0xfd};
    const uint8_t rtcp[] = {0x80, 201, 0, 1, 0, 0, 0, 1};
    const uint8_t rtp[] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const uint8_t stun[] = {0, 1, 0, 0};
    EXPECT_EQ(ravu_rtc_rx_kind(dtls, sizeof(dtls)), RAVU_RTC_RX_DTLS);
    EXPECT_EQ(ravu_rtc_rx_kind(rtcp, sizeof(rtcp)), RAVU_RTC_RX_RTCP);
    EXPECT_EQ(ravu_rtc_rx_kind(rtp, sizeof(rtp)), RAVU_RTC_RX_RTP);
    EXPECT_NE(ravu_rtc_rx_kind(stun, sizeof(stun)), RAVU_RTC_RX_DTLS);
    // The admit limit is exact: 51199 is admitted and 51200 is not.
    EXPECT_TRUE(ravu_rtc_rx_queue_admits(51199));
    EXPECT_FALSE(ravu_rtc_rx_queue_admits(51200));
}

} // namespace
