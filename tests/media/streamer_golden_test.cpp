// Golden streamer frames: the ACK of the authentication and the video and
// audio frames of ring nodes (times above 32 bits, the block fields, the
// ciphertext and the HMAC trailer) match tests/golden/streamer/frames.bin
// byte for byte on every build. The IV is fixed through the link's
// encryptor table; everything else is the link's own code. The golden frames
// pass the receive side's trailer check and decrypt to what went in.
#include "common/golden.h"
#include "media/crypt/media_encryptor.h"
#include "media/streamer/streamer_frame.h"
#include "streamer_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace streamer_golden_test
{

namespace
{

using media_test::LinkHolder;
using media_test::StreamerFixture;

// Fixed IV of ENCRYPTOR_IV_LEN characters, so every build produces the same ciphertext.
constexpr const char* kIv = "0123456789abcdef";

// Used as the encryptor's Encrypt: hands the fixed IV back, which the frame carries at bytes 12 to
// 27, and encrypts under it with the fixture's cloud key.
OPERATE_RET fixed_iv_encrypt(const BYTE_T* data, UINT_T size, BYTE_T* out, UINT_T* out_size, BYTE_T* iv)
{
    memcpy(iv, kIv, ENCRYPTOR_IV_LEN);
    return OpensslAES_CBC128_encrypt(data, size, out, out_size,
                                     reinterpret_cast<const BYTE_T*>(StreamerFixture::kCloudKey),
                                     reinterpret_cast<const BYTE_T*>(kIv));
}

// Reports every node intact, since these nodes are built on the stack and not taken from a ring.
OPERATE_RET intact(const Ring_Buffer_Node_S*)
{
    return OPRT_OK;
}

// Payload seeded with the low byte of the sequence number, so the decrypt test can build it again.
std::vector<BYTE_T> payload(size_t len, BYTE_T seed)
{
    return ravu_test::pattern_bytes(len, 3, seed);
}

struct Media {
    const char* what;
    UINT_T kind;
    MEDIA_FRAME_TYPE_E type;
    size_t len;
    UINT_T seq;
};

const std::vector<Media>& media()
{
    // The sub P-frame's 32 bytes are whole cipher blocks, and its sequence number is the largest
    // 32-bit value.
    static const std::vector<Media> kMedia = {
        {"I frame, main", E_STREAM_VIDEO_MAIN, E_VIDEO_I_FRAME, 1000, 1},
        {"P frame, sub, a block exactly", E_STREAM_VIDEO_SUB, E_VIDEO_PB_FRAME, 32, 0xFFFFFFFFu},
        {"audio", E_STREAM_AUDIO, E_AUDIO_FRAME, 320, 77},
    };
    return kMedia;
}

constexpr UINT64_T kTimestamp = 4102444800123ull; // 2100-01-01 in ms
// Both the timestamp and the pts need more than 32 bits, so the high word of each is checked too.
constexpr UINT64_T kPts = 0x0000012345678901ull;

class StreamerGolden : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A copy of the link's encryptor with only Encrypt replaced; the link is pointed at the
        // copy, so the original is left as it was.
        enc_ = *link_->pEncryptor;
        enc_.inited = TRUE;
        enc_.Encrypt = fixed_iv_encrypt;
        link_->pEncryptor = &enc_;
        link_->frameIntact = intact;
        // A fixed signature and server random make the ACK's text the same on every run.
        snprintf(link_->sessionInfo.signature, sizeof(link_->sessionInfo.signature), "%s",
                 "5e1f0d2c3b4a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");
        snprintf(link_->sessionInfo.serverRandom, sizeof(link_->sessionInfo.serverRandom), "%s",
                 "00112233445566778899aabbccddeeff");
    }

    std::string frames()
    {
        std::string produced;
        // The ACK record comes first, then one record per row of media(), in order; split_records
        // undoes append_record.
        const UINT_T ack = PrepareAuthBuffer(link_.get(), E_CMD_ACK, E_STATUS_OK);
        EXPECT_GT(ack, 0u);
        ravu_test::append_record(produced, link_->pSendBuffer, ack);
        const STREAMER_CHANNEL_INFO_S video = {2, 1280, 720, 25, 0, 0};
        const STREAMER_CHANNEL_INFO_S sound = {101, 0, 0, 0, 8000, 16};
        for (const Media& m : media()) {
            std::vector<BYTE_T> data = payload(m.len, static_cast<BYTE_T>(m.seq));
            Ring_Buffer_Node_S node{};
            node.type = m.type;
            node.rawData = data.data();
            node.size = static_cast<UINT_T>(data.size());
            node.pts = kPts;
            node.timestamp = kTimestamp;
            node.seqNo = m.seq;
            // Audio rows get the sound info, the others the video info.
            const UINT_T n = streamer_build_media_frame(link_.get(), m.kind, &node,
                                                        m.kind == E_STREAM_AUDIO ? &sound : &video);
            EXPECT_GT(n, 0u) << m.what;
            ravu_test::append_record(produced, link_->pSendBuffer, n);
        }
        return produced;
    }

    LinkHolder link_;
    ENCRYPTOR_S enc_{};
};

TEST_F(StreamerGolden, FramesAreByteForByteTheGoldenOnes)
{
    ravu_test::expect_golden("streamer/frames.bin", frames());
}

UINT_T be32(const std::string& s, size_t at)
{
    // Reads a big-endian 32-bit word at byte offset at.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (UINT_T{p[0]} << 24) | (UINT_T{p[1]} << 16) | (UINT_T{p[2]} << 8) | p[3];
}

std::string decrypt(const std::string& f, UINT_T head_len)
{
    // The ciphertext lies between the header with its block and the trailer; the IV is read from
    // bytes 12 to 27 of the frame.
    const UINT_T cipher_len = static_cast<UINT_T>(f.size()) - head_len - STREAMER_SIGN_LEN;
    std::vector<BYTE_T> plain(cipher_len);
    UINT_T plain_len = 0;
    EXPECT_EQ(OpensslAES_CBC128_decrypt(reinterpret_cast<const BYTE_T*>(f.data()) + head_len, cipher_len,
                                        plain.data(), &plain_len,
                                        reinterpret_cast<const BYTE_T*>(StreamerFixture::kCloudKey),
                                        reinterpret_cast<const BYTE_T*>(f.data()) + 12),
              OPRT_OK);
    return std::string(plain.begin(), plain.begin() + plain_len);
}

TEST_F(StreamerGolden, GoldenFramesPassTheTrailerCheckAndDecrypt)
{
    const std::vector<std::string> recs =
        ravu_test::split_records(ravu_test::golden_bytes("streamer/frames.bin"));
    ASSERT_EQ(recs.size(), 1 + media().size());
    for (size_t i = 0; i < recs.size(); ++i) {
        const std::string& f = recs[i];
        SCOPED_TRACE(i);
        const bool cmd = i == 0;
        const bool audio = !cmd && media()[i - 1].kind == E_STREAM_AUDIO;
        const UINT_T block =
            cmd ? STREAMER_CMD_BLOCK_LEN : (audio ? STREAMER_AUDIO_BLOCK_LEN : STREAMER_VIDEO_BLOCK_LEN);
        // The header plus the kind's clear block is what the trailer check covers, together with
        // the last cipher block.
        const UINT_T head_len = STREAMER_HEAD_LEN + block;
        ASSERT_GT(f.size(), head_len + 16 + STREAMER_SIGN_LEN);
        EXPECT_EQ(be32(f, 0), 1u);
        EXPECT_EQ(be32(f, 4),
                  cmd ? static_cast<UINT_T>(E_CMD_FRAME) : static_cast<UINT_T>(media()[i - 1].type));
        // The size word counts everything after the header.
        EXPECT_EQ(be32(f, 8), f.size() - STREAMER_HEAD_LEN);
        EXPECT_EQ(f.substr(12, 16), kIv);
        const auto* bytes = reinterpret_cast<const BYTE_T*>(f.data());
        const size_t sign_at = f.size() - STREAMER_SIGN_LEN;
        // CheckRecvSignature answers 1 when the trailer matches the header, the block and the last
        // 16 bytes of ciphertext.
        EXPECT_EQ(CheckRecvSignature(link_.get(), bytes, head_len, bytes + sign_at - 16, bytes + sign_at), 1);
        const std::string plain = decrypt(f, head_len);
        if (cmd) {
            EXPECT_EQ(be32(f, STREAMER_HEAD_LEN), static_cast<UINT_T>(E_CMD_ACK));
            EXPECT_EQ(f.substr(STREAMER_HEAD_LEN + 4, 32), StreamerFixture::kSession);
            const std::string want = std::string("{\"devId\":\"") + StreamerFixture::kDevId +
                                     "\",\"statuscode\":200,\"authorization\":\"signature=";
            EXPECT_EQ(plain.substr(0, want.size()), want);
            // After the prefix come 64 signature characters and two more bytes.
            EXPECT_EQ(plain.size(), want.size() + 64 + 2);
            continue;
        }
        const Media& m = media()[i - 1];
        EXPECT_EQ(be32(f, STREAMER_HEAD_LEN), m.kind);
        EXPECT_EQ(be32(f, STREAMER_HEAD_LEN + 4), m.seq);
        // Timestamp and pts sit 24 bytes into an audio block and 28 into a video block, each
        // stored as high word then low word.
        const size_t times = STREAMER_HEAD_LEN + (audio ? 24 : 28);
        EXPECT_EQ((UINT64_T{be32(f, times)} << 32) | be32(f, times + 4), kTimestamp);
        EXPECT_EQ((UINT64_T{be32(f, times + 8)} << 32) | be32(f, times + 12), kPts);
        const std::vector<BYTE_T> want = payload(m.len, static_cast<BYTE_T>(m.seq));
        EXPECT_EQ(plain, std::string(want.begin(), want.end()));
    }
}

} // namespace

} // namespace streamer_golden_test
