// Golden relay frames: a signed handshake frame in the request's attribute
// layout (keys from a fixed credential, fixed IV), the heartbeat and KCP data
// frames of the TCP relay match tests/golden/relay/ byte for byte on every
// build (big-endian header and attributes, padding, the HMAC-SHA256
// signature), and the golden frames decode with the signature verified.
#include "common/golden.h"
#include "p2p/p2p_log.h"
#include "p2p/relay/relay_handshake.h"
#include "p2p/relay/root_tlv.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace relay_golden_test
{

namespace
{

// Builds the relay's handshake, heartbeat and KCP data frames from fixed inputs, compares their
// concatenation with a stored golden file, then decodes that file back. Keys derives the HMAC
// context, frame key and AES context from kCredential once per test. make() creates TLVs bound to
// them, so encoding signs and decoding verifies. Both tests rerun cipher_body and kcp_payloads, so
// the produced and the decoded side use the same bytes. Records always go in one order: handshake,
// heartbeat, then one per KCP payload.
constexpr const char* kCredential = "c2VzetJ2SCYeXBClfyXmNLfym9QqiIwuBBJscSS7TORap9Pk";
constexpr const char* kSession = "sess-0123456789abcdef";
constexpr const char* kUser = "relayuser";
constexpr uint16_t kStep = RELAY_STEP_ACK;
constexpr std::array<uint8_t, 16> kIv = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Lets TlvPtr free a TLV with root_tlv_destroy whenever the scope ends, including an early return
// from a failed ASSERT.
struct TlvDeleter {
    void operator()(root_tlv_t* t) const { root_tlv_destroy(t); }
};
using TlvPtr = std::unique_ptr<root_tlv_t, TlvDeleter>;

// The handshake's keys from the fixed credential.
struct Keys {
    relay_handshake_ctx ctx{};
    // The context starts zero-initialized, and init must return 0 for the frames below to be built
    // from kCredential's keys.
    Keys() { EXPECT_EQ(relay_handshake_keys_init(&ctx, kCredential), 0); }
    ~Keys() { relay_handshake_keys_free(&ctx); }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;
    // Binds a new TLV of the given type to this context's HMAC state and frame key, which encode
    // uses to sign and decode uses to check; the caller owns the result.
    root_tlv_t* make(uint16_t type)
    {
        return root_tlv_create(type, &ctx.md, ctx.md_info, ctx.frame_key, ctx.frame_key_len);
    }
};

// A body of 48 bytes of ciphertext (a padded JSON text under the frame key).
std::array<uint8_t, 48> cipher_body(Keys* keys)
{
    std::array<uint8_t, 48> plain{};
    const char* text = "{\"method\":\"ack\",\"statuscode\":200}";
    const size_t n = strlen(text);
    memcpy(plain.data(), text, n);
    // Pads the plaintext in PKCS#7 style: the text is 33 bytes, so the last 15 bytes each hold 15,
    // filling three 16-byte AES blocks.
    memset(plain.data() + n, static_cast<int>(plain.size() - n), plain.size() - n);
    std::array<uint8_t, 48> cipher{};
    // mbedtls CBC advances the IV buffer in place, so encrypting with a copy keeps kIv unchanged
    // and makes every call return the same ciphertext.
    std::array<uint8_t, 16> iv = kIv;
    EXPECT_EQ(mbedtls_aes_crypt_cbc(&keys->ctx.aes_enc, MBEDTLS_AES_ENCRYPT, plain.size(), iv.data(),
                                    plain.data(), cipher.data()),
              0);
    return cipher;
}

std::vector<std::string> kcp_payloads()
{
    // The payloads cover the empty case, one byte, a short text, 24 repeated bytes and a 1400-byte
    // pattern.
    const std::vector<uint8_t> big = ravu_test::pattern_bytes(1400, 13, 1);
    return {"", "k", "kcp-5", std::string(24, '\x51'), std::string(big.begin(), big.end())};
}

class RelayGolden : public ::testing::Test
{
protected:
    // Silences relay logging for the test and keeps the previous setting, which TearDown restores.
    void SetUp() override { quiet_ = ravu_p2p_log_set_quiet(1); }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    int quiet_ = 0;
};

TEST_F(RelayGolden, FramesAreByteForByteTheGoldenOnes)
{
    Keys keys;
    std::string produced;
    {
        const std::array<uint8_t, 48> body = cipher_body(&keys);
        TlvPtr tlv(keys.make(ROOT_TLV_TYPE_HANDSHAKE));
        ASSERT_TRUE(tlv);
        // The attribute order here (step, IV, session, user, payload) is the order the decode test
        // reads back by index.
        root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_STEP, 2, &kStep, ROOT_TLV_VALUE_U16);
        root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_IV, 16, kIv.data(), ROOT_TLV_VALUE_BYTES);
        root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_SESSION_ID, static_cast<uint16_t>(strlen(kSession)),
                          kSession, ROOT_TLV_VALUE_TEXT);
        root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_USERNAME, static_cast<uint16_t>(strlen(kUser)), kUser,
                          ROOT_TLV_VALUE_TEXT);
        root_tlv_add_attr(tlv.get(), ROOT_TLV_ATTR_PAYLOAD, static_cast<uint16_t>(body.size()), body.data(),
                          ROOT_TLV_VALUE_BYTES);
        // pos receives the encoded length, and only that many bytes of the zeroed buffer are
        // recorded.
        std::vector<uint8_t> buf(RELAY_HS_BUFFER_SIZE, 0);
        uint32_t pos = 0;
        ASSERT_EQ(root_tlv_encode(tlv.get(), buf.data(), static_cast<uint32_t>(buf.size()), &pos), 0);
        ravu_test::append_record(produced, buf.data(), pos);
    }
    {
        std::array<uint8_t, 4> beat{};
        uint32_t pos = 0;
        // Only a type and a length go into the 4 bytes; the heartbeat carries no body, so the
        // decode test expects length 0.
        ASSERT_EQ(root_tlv_encode_tl(ROOT_TLV_TYPE_HEARTBEAT, beat.data(), &pos), 0);
        ravu_test::append_record(produced, beat.data(), pos);
    }
    for (const std::string& p : kcp_payloads()) {
        std::vector<uint8_t> buf(RELAY_DATA_BUFFER_SIZE, 0);
        uint32_t pos = 0;
        // Each payload is framed with the shared keys, and even the empty payload must encode with
        // result 0.
        ASSERT_EQ(relay_session_encode_tcp_in_kcp(&keys.ctx, reinterpret_cast<const uint8_t*>(p.data()),
                                                  static_cast<uint32_t>(p.size()), buf.data(),
                                                  static_cast<uint32_t>(buf.size()), &pos),
                  0);
        ravu_test::append_record(produced, buf.data(), pos);
    }
    ravu_test::expect_golden("relay/frames.bin", produced);
}

TEST_F(RelayGolden, GoldenFramesDecode)
{
    Keys keys;
    const std::vector<std::string> frames =
        ravu_test::split_records(ravu_test::golden_bytes("relay/frames.bin"));
    // One handshake record, one heartbeat record, then one per payload, in the order the first
    // test wrote them.
    ASSERT_EQ(frames.size(), 2 + kcp_payloads().size());
    {
        const std::string& f = frames[0];
        std::vector<uint8_t> exact(f.begin(), f.end());
        TlvPtr tlv(keys.make(ROOT_TLV_TYPE_HANDSHAKE));
        // Decoding with a TLV made by make() checks the signature under kCredential's keys before
        // any attribute is read here.
        ASSERT_EQ(root_tlv_decode(tlv.get(), exact.data(), static_cast<uint32_t>(exact.size())), 0);
        ASSERT_GE(tlv->attr_count, 5);
        EXPECT_EQ(tlv->attrs[0].type, ROOT_TLV_ATTR_STEP);
        const auto* step = static_cast<const uint8_t*>(tlv->attrs[0].value);
        // The step is stored big-endian, so its two bytes are joined high byte first.
        EXPECT_EQ((step[0] << 8) | step[1], kStep);
        EXPECT_EQ(memcmp(tlv->attrs[1].value, kIv.data(), kIv.size()), 0);
        EXPECT_EQ(std::string(static_cast<const char*>(tlv->attrs[2].value), tlv->attrs[2].length), kSession);
        EXPECT_EQ(std::string(static_cast<const char*>(tlv->attrs[3].value), tlv->attrs[3].length), kUser);
        ASSERT_EQ(tlv->attrs[4].length, 48);
        const std::array<uint8_t, 48> body = cipher_body(&keys);
        EXPECT_EQ(memcmp(tlv->attrs[4].value, body.data(), body.size()), 0);
        // One byte changed anywhere before the signature: refused.
        exact[9] ^= 1;
        // A fresh TLV keeps the successful decode above from affecting this one.
        TlvPtr bad(keys.make(ROOT_TLV_TYPE_HANDSHAKE));
        EXPECT_NE(root_tlv_decode(bad.get(), exact.data(), static_cast<uint32_t>(exact.size())), 0);
    }
    {
        uint16_t type = 0;
        // length starts at 1, so the expected 0 shows that the decode wrote it.
        uint16_t length = 1;
        ASSERT_EQ(frames[1].size(), 4u);
        ASSERT_EQ(root_tlv_decode_tl(reinterpret_cast<const uint8_t*>(frames[1].data()), 4, &type, &length),
                  0);
        EXPECT_EQ(type, ROOT_TLV_TYPE_HEARTBEAT);
        EXPECT_EQ(length, 0);
    }
    for (size_t i = 0; i < kcp_payloads().size(); ++i) {
        const std::string& f = frames[2 + i];
        uint32_t len = 0;
        // Returns the payload with its size in len, or nullptr on failure, which stops the test
        // and reports the payload index.
        const uint8_t* p = relay_session_decode_tcp_in_kcp(
            &keys.ctx, reinterpret_cast<const uint8_t*>(f.data()), static_cast<uint32_t>(f.size()), &len);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), kcp_payloads()[i]);
    }
}

} // namespace

} // namespace relay_golden_test
