// The SRTP library running on the kept-context AES counter mode and
// HMAC-SHA1: what it protects opens at the independent judge (pylibsrtp on
// the packaged library's own crypto) and what the judge protects opens here,
// RTP across a sequence rollover and RTCP, in both directions; a changed byte
// is refused.
#include "rtc/session/srtp_kept_crypto.h"
#include "rtc/session/srtp_test_context.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

// SSRC written into every RTP packet built here. The contexts are made for any SSRC, so this value
// only has to be the same for both ends.
constexpr uint32_t kSsrc = 0x11223344;

// Fixed, not random, key material, so this process and the judge process derive the same session
// keys from the same 30 bytes.
std::vector<uint8_t> key30()
{
    std::vector<uint8_t> k(30);
    for (size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<uint8_t>(0xa5 ^ (i * 11));
    }
    return k;
}

// The payload bytes depend on seq, so no two packets in a run carry the same contents. The
// timestamp keeps seq in its low 16 bits above a fixed 0x10000.
std::vector<uint8_t> rtp(uint16_t seq, size_t payload)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < payload; ++i) {
        bytes.push_back(static_cast<uint8_t>(seq * 7 + i * 13));
    }
    return ravu_test::rtp_packet(0x66, seq, 0x00010000u | static_cast<uint32_t>(seq), kSsrc, bytes);
}

// A sender report (no blocks) and a generic NACK, as the two roads carry.
std::vector<std::vector<uint8_t>> rtcp_packets()
{
    return {{0x80, 200,  0x00, 0x06, 0x11, 0x22, 0x33, 0x44, 0xe8, 0x00, 0x00, 0x01, 0x40, 0x00,
             0x00, 0x00, 0x00, 0x01, 0x5f, 0x90, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x30, 0x39},
            {0x81, 205, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x0a, 0x0b, 0x0c, 0x0d, 0x12, 0x34, 0x00, 0x05}};
}

// Sizes around the cipher's 16-byte block, an audio frame's and a video
// packet's, with sequence numbers that pass 65535: the packet index then
// counts a rollover, which both ends must agree on.
std::vector<std::vector<uint8_t>> rtp_packets()
{
    // The sizes straddle one 16-byte block (15, 16, 17). Starting at 65531, the sequence runs
    // 65531 to 65535 and then 0, 1, 2, so the sixth packet (160 bytes) is the first one sent after
    // the wrap.
    const std::vector<size_t> sizes = {0, 1, 15, 16, 17, 160, 1200, 1188};
    std::vector<std::vector<uint8_t>> out;
    uint16_t seq = 65531;
    for (size_t n : sizes) {
        out.push_back(rtp(seq++, n));
    }
    return out;
}

// Every test starts with fresh library state. Kept crypto is switched on after srtp_init and
// before either context is made, so both contexts are built on it.
class SrtpKeptCryptoBase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(srtp_init(), srtp_err_status_ok);
        ASSERT_EQ(ravu_srtp_use_kept_crypto(), 0);
        key_ = key30();
        // out_ and in_ share one key. Each test pairs one of them with the judge rather than with
        // the other.
        out_ = ravu_test::make_srtp_context(key_.data(), ssrc_any_outbound);
        in_ = ravu_test::make_srtp_context(key_.data(), ssrc_any_inbound);
        ASSERT_NE(out_, nullptr);
        ASSERT_NE(in_, nullptr);
    }
    // Both contexts are freed before srtp_shutdown, the reverse of the order in SetUp.
    void TearDown() override
    {
        srtp_dealloc(out_);
        srtp_dealloc(in_);
        srtp_shutdown();
    }
    // A non-zero rc fails the test but still returns what came back, so the comparison that
    // follows also reports what the judge did produce.
    std::vector<std::vector<uint8_t>> judge(const std::string& op, const std::vector<std::vector<uint8_t>>& p)
    {
        int rc = -1;
        std::vector<std::vector<uint8_t>> got = ravu_test::srtp_judge(op, key_.data(), p, &rc);
        EXPECT_EQ(rc, 0) << "the judge refused a packet or could not run (needs /usr/bin/python3 with "
                            "python3-pylibsrtp)";
        return got;
    }

    std::vector<uint8_t> key_;
    srtp_t out_ = nullptr;
    srtp_t in_ = nullptr;
};

// Which kind of packet a parameterised run uses. name also becomes the test's name suffix.
struct Road {
    const char* name;
    bool rtcp;
};

// Lets gtest print a Road by its name in failure output instead of as raw bytes.
void PrintTo(const Road& road, std::ostream* os)
{
    *os << road.name;
}

class SrtpKeptCryptoPeer : public SrtpKeptCryptoBase, public ::testing::WithParamInterface<Road>
{
protected:
    std::vector<std::vector<uint8_t>> plain() const
    {
        return GetParam().rtcp ? rtcp_packets() : rtp_packets();
    }
    // The buffer grows by SRTP_MAX_TRAILER_LEN so the trailer fits. len carries the plain length
    // in and the protected length out, and the vector is then cut back to it.
    srtp_err_status_t protect(std::vector<uint8_t>* p)
    {
        int len = static_cast<int>(p->size());
        p->resize(p->size() + SRTP_MAX_TRAILER_LEN);
        const srtp_err_status_t st =
            GetParam().rtcp ? srtp_protect_rtcp(out_, p->data(), &len) : srtp_protect(out_, p->data(), &len);
        p->resize(static_cast<size_t>(len));
        return st;
    }
    // No growth is needed here, because unprotecting only shortens the packet. The vector is cut
    // to the length the call leaves.
    srtp_err_status_t unprotect(std::vector<uint8_t>* p)
    {
        int len = static_cast<int>(p->size());
        const srtp_err_status_t st = GetParam().rtcp ? srtp_unprotect_rtcp(in_, p->data(), &len)
                                                     : srtp_unprotect(in_, p->data(), &len);
        p->resize(static_cast<size_t>(len));
        return st;
    }
    // Gives "protect" or "unprotect", with "_rtcp" appended on the RTCP road; this is the
    // operation name handed to the judge.
    std::string op(const char* verb) const { return std::string(verb) + (GetParam().rtcp ? "_rtcp" : ""); }
};

// The packets are protected in order through one outbound context, so on the RTP road the rollover
// at 65535 is counted here and the judge has to follow it.
TEST_P(SrtpKeptCryptoPeer, WhatIsProtectedHereOpensAtTheJudge)
{
    const std::vector<std::vector<uint8_t>> sent = plain();
    std::vector<std::vector<uint8_t>> wire;
    // p is taken by value, so sent keeps the plain bytes for the comparison.
    for (std::vector<uint8_t> p : sent) {
        ASSERT_EQ(protect(&p), srtp_err_status_ok);
        wire.push_back(p);
    }
    EXPECT_EQ(judge(op("unprotect"), wire), sent);
}

TEST_P(SrtpKeptCryptoPeer, WhatTheJudgeProtectsOpensHereAndAChangedByteIsRefused)
{
    const std::vector<std::vector<uint8_t>> sent = plain();
    const std::vector<std::vector<uint8_t>> wire = judge(op("protect"), sent);
    ASSERT_EQ(wire.size(), sent.size());
    for (size_t i = 0; i < wire.size(); ++i) {
        std::vector<uint8_t> p = wire[i];
        // Only packet 1 is tampered with. The changed copy must fail authentication, and the
        // untouched original must still open afterwards, so a refusal does not block the genuine
        // packet.
        if (i == 1) {
            std::vector<uint8_t> changed = p;
            // Flips one bit at the middle of the protected packet, wherever that middle falls for
            // this packet's size.
            changed[changed.size() / 2] ^= 0x01;
            EXPECT_EQ(unprotect(&changed), srtp_err_status_auth_fail) << "packet " << i;
        }
        ASSERT_EQ(unprotect(&p), srtp_err_status_ok) << "packet " << i;
        EXPECT_EQ(p, sent[i]) << "packet " << i;
    }
}

// Runs every test once on RTP and once on RTCP, named by the lambda as "rtp" and "rtcp".
INSTANTIATE_TEST_SUITE_P(Both, SrtpKeptCryptoPeer, ::testing::Values(Road{"rtp", false}, Road{"rtcp", true}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
