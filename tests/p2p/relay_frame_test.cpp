// Root-TLV frames and the handshake's refusals of malformed server frames.
#include "common/hex.h"
#include "p2p/p2p_log.h"
#include "p2p/relay/relay_handshake.h"
#include "p2p/relay/relay_tcp_reasm.h"
#include "p2p/relay/root_tlv.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Lets TlvPtr release a frame through root_tlv_destroy.
struct TlvDeleter {
    void operator()(root_tlv_t* t) const { root_tlv_destroy(t); }
};
using TlvPtr = std::unique_ptr<root_tlv_t, TlvDeleter>;

// Holds an HMAC-SHA256 context, where the 1 passed to mbedtls_md_setup selects HMAC, together with
// its key. make hands both to each new frame, so those frames are signed on encode and checked on
// decode with that key.
class Hmac
{
public:
    explicit Hmac(const std::string& key) : key_(key)
    {
        mbedtls_md_init(&md_);
        mbedtls_md_setup(&md_, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    }
    ~Hmac() { mbedtls_md_free(&md_); }
    root_tlv_t* make(uint16_t type)
    {
        return root_tlv_create(type, &md_, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                               reinterpret_cast<const uint8_t*>(key_.data()),
                               static_cast<uint32_t>(key_.size()));
    }

private:
    std::string key_;
    mbedtls_md_context_t md_;
};

// Silences the P2P log for each test and restores the previous setting afterwards, which set_quiet
// returns.
class RelayFrame : public ::testing::Test
{
protected:
    void SetUp() override { quiet_ = ravu_p2p_log_set_quiet(1); }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    int quiet_ = 0;
};

// Builds a frame with no digest or key, so it carries no signature, and adds every value as an
// attribute of type 7. It then encodes with the kcp variant into 256 bytes, trimmed to the written
// length.
Bytes encode_unsigned(uint16_t type, const std::vector<Bytes>& values)
{
    TlvPtr tlv(root_tlv_create(type, nullptr, nullptr, nullptr, 0));
    for (const Bytes& v : values) {
        root_tlv_add_attr(tlv.get(), 7, static_cast<uint16_t>(v.size()), v.data(), ROOT_TLV_VALUE_BYTES);
    }
    Bytes out(256, 0);
    uint32_t pos = 0;
    EXPECT_EQ(root_tlv_encode_kcp(tlv.get(), out.data(), out.size(), &pos), 0);
    out.resize(pos);
    return out;
}

TEST_F(RelayFrame, EncodedBytesMatchTheWireFormat)
{
    Bytes beat(8, 0xEE);
    uint32_t pos = 0;
    // A heartbeat is a header only: type byte 0xF5, a zero byte and a 16-bit length of 0.
    ASSERT_EQ(root_tlv_encode_tl(ROOT_TLV_TYPE_HEARTBEAT, beat.data(), &pos), 0);
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(ravu_test::to_hex(beat.data(), 4), "f5000000");

    struct Row {
        std::vector<Bytes> values;
        std::string hex;
    };
    // Layout: type byte 0xF6, a zero byte and a big-endian length of what follows the 4-byte
    // header. Each attribute then has a 16-bit type, a 16-bit length and a value padded to 4
    // bytes. Five bytes take 4 + 5 = 9, padded to 12 (0x0c).
    const Row rows[] = {
        {{Bytes{}}, "f600000400070000"},             // length 0: 4 bytes
        {{Bytes{0xAB}}, "f600000800070001ab000000"}, // length 1: 8 bytes, field says 1
        {{Bytes{1, 2, 3, 4, 5}},
         "f600000c0007000501020304050000"
         "00"}, // the 5-byte data frame
        {{Bytes{1, 2}, Bytes{3, 4, 5, 6}}, "f600001000070002010200000007000403040506"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ravu_test::to_hex(encode_unsigned(ROOT_TLV_TYPE_DATA, r.values)), r.hex);
    }

    const Bytes data = encode_unsigned(ROOT_TLV_TYPE_DATA, {Bytes{1, 2, 3, 4, 5}});
    TlvPtr tlv(root_tlv_create(ROOT_TLV_TYPE_DATA, nullptr, nullptr, nullptr, 0));
    // Decoding does not copy: the value points into the input 8 bytes in, past the frame header
    // and attribute header, so the input must outlive the frame.
    ASSERT_EQ(root_tlv_decode_kcp(tlv.get(), data.data(), data.size()), 0);
    ASSERT_EQ(tlv->attr_count, 1);
    EXPECT_EQ(tlv->attrs[0].type, 7);
    EXPECT_EQ(tlv->attrs[0].length, 5);
    EXPECT_EQ(tlv->attrs[0].value, data.data() + 8);
}

// The five handshake attributes, signed.
Bytes signed_handshake(Hmac* hmac)
{
    // Types 1-4 and 7 carry the step, IV, session id, user name and a zeroed body, and
    // root_tlv_encode appends the signature attribute after them.
    static const uint16_t step = 1;
    static const std::array<uint8_t, 16> iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const std::string sid = "session";
    static const std::string user = "user1";
    static const std::array<uint8_t, 32> body{};
    TlvPtr tlv(hmac->make(ROOT_TLV_TYPE_HANDSHAKE));
    root_tlv_add_attr(tlv.get(), 1, 2, &step, ROOT_TLV_VALUE_U16);
    root_tlv_add_attr(tlv.get(), 2, 16, iv.data(), ROOT_TLV_VALUE_BYTES);
    root_tlv_add_attr(tlv.get(), 3, static_cast<uint16_t>(sid.size()), sid.data(), ROOT_TLV_VALUE_TEXT);
    root_tlv_add_attr(tlv.get(), 4, static_cast<uint16_t>(user.size()), user.data(), ROOT_TLV_VALUE_TEXT);
    root_tlv_add_attr(tlv.get(), 7, 32, body.data(), ROOT_TLV_VALUE_BYTES);
    Bytes out(512, 0);
    uint32_t pos = 0;
    EXPECT_EQ(root_tlv_encode(tlv.get(), out.data(), out.size(), &pos), 0);
    out.resize(pos);
    return out;
}

// Decodes only the first size bytes into a fresh frame that verifies with hmac's key and returns
// root_tlv_decode's 0 or -1.
int decode_signed(Hmac* hmac, const Bytes& frame, size_t size)
{
    TlvPtr tlv(hmac->make(ROOT_TLV_TYPE_HANDSHAKE));
    // An exact-size copy, so ASan sees any read past the received bytes.
    Bytes exact(frame.begin(), frame.begin() + static_cast<long>(size));
    return root_tlv_decode(tlv.get(), exact.data(), static_cast<uint32_t>(exact.size()));
}

TEST_F(RelayFrame, SignedFramesVerifyAndEveryAlteredOrUnboundedFrameIsRefused)
{
    Hmac hmac("0123456789abcdef");
    const Bytes frame = signed_handshake(&hmac);
    // After the 4-byte header the attributes are padded: step 4 + 2 -> 8, IV 4 + 16 = 20,
    // "session" 4 + 7 -> 12, "user1" 4 + 5 -> 12 and body 4 + 32 = 36. Last comes a type 8
    // signature holding 32 bytes, 36 in all.
    ASSERT_EQ(frame.size(), 4u + 8 + 20 + 12 + 12 + 36 + 36);
    EXPECT_EQ(ravu_test::to_hex(frame.data() + frame.size() - 36, 4), "00080020");
    // Bytes 2-3 hold the big-endian length of everything after the header.
    EXPECT_EQ(frame[2] << 8 | frame[3], static_cast<int>(frame.size() - 4));
    EXPECT_EQ(decode_signed(&hmac, frame, frame.size()), 0);

    // Any earlier byte, the frame length included, breaks the signature.
    for (size_t i = 0; i < frame.size() - 32; ++i) {
        Bytes bad = frame;
        bad[i] ^= 0x01;
        EXPECT_EQ(decode_signed(&hmac, bad, bad.size()), -1) << "byte " << i;
    }
    // The same frame checked under a different key fails.
    Hmac other("another-key-0000");
    EXPECT_EQ(decode_signed(&other, frame, frame.size()), -1);

    // Unsigned frames with attributes, short frames, and bounds.
    const Bytes unsigned_frame = encode_unsigned(ROOT_TLV_TYPE_HANDSHAKE, {Bytes{1, 2, 3}});
    // A keyed context refuses a frame that has attributes but no signature, and 3 bytes are too
    // short for the 4-byte header.
    EXPECT_EQ(decode_signed(&hmac, unsigned_frame, unsigned_frame.size()), -1);
    EXPECT_EQ(decode_signed(&hmac, frame, 3), -1);
    const Bytes bare = {0xF5, 0, 0, 0};
    TlvPtr tlv(hmac.make(ROOT_TLV_TYPE_HEARTBEAT));
    // The same keyed context accepts a bare heartbeat and records zero attributes.
    EXPECT_EQ(root_tlv_decode(tlv.get(), bare.data(), 4), 0);
    EXPECT_EQ(tlv->attr_count, 0);
    // The cuts fall inside the signature value, inside its header (size - 34), inside the first
    // attribute's header (6) and inside the IV attribute's header, which starts at 12. Every one
    // fails.
    for (size_t cut : {frame.size() - 1, frame.size() - 31, frame.size() - 34, size_t{6}, size_t{13}}) {
        EXPECT_EQ(decode_signed(&hmac, frame, cut), -1) << "cut at " << cut;
    }
    Bytes long_attr = frame;
    // The IV attribute starts at offset 12, so offset 14 is the high byte of its length, turning
    // 0x0010 into 0x7F10, far past the frame's end.
    long_attr[4 + 8 + 2] = 0x7F; // the IV attribute claims 0x7F10 bytes
    EXPECT_EQ(decode_signed(&hmac, long_attr, long_attr.size()), -1);

    // 21 attributes overflow the table, 20 fit.
    Bytes many = encode_unsigned(ROOT_TLV_TYPE_DATA, std::vector<Bytes>(20, Bytes{9}));
    for (int count : {20, 21}) {
        TlvPtr rec(root_tlv_create(ROOT_TLV_TYPE_DATA, nullptr, nullptr, nullptr, 0));
        EXPECT_EQ(root_tlv_decode_kcp(rec.get(), many.data(), many.size()), count == 20 ? 0 : -1);
        // Even when the frame is refused, the table never records more than 20 attributes.
        EXPECT_LE(rec->attr_count, 20);
        const Bytes one_more = {0, 7, 0, 1, 9, 0, 0, 0};
        many.insert(many.end(), one_more.begin(), one_more.end());
        many[3] = static_cast<uint8_t>(many.size() - 4);
    }
}

// Cuts a stream holding these frames at every offset and feeds the pieces.
TEST_F(RelayFrame, ReassemblyFindsEveryFrameWhereverTheStreamIsCut)
{
    // The stream holds the signed handshake (128 bytes), a heartbeat (4) and a data frame of 4 + 4
    // + 200 = 208 bytes.
    Hmac hmac("0123456789abcdef");
    Bytes stream = signed_handshake(&hmac);
    const Bytes data = encode_unsigned(ROOT_TLV_TYPE_DATA, {Bytes(200, 0x5A)});
    const Bytes beat = {0xF5, 0, 0, 0};
    const std::vector<size_t> sizes = {stream.size(), beat.size(), data.size()};
    stream.insert(stream.end(), beat.begin(), beat.end());
    stream.insert(stream.end(), data.begin(), data.end());
    // Every cut from 0 to the full length is fed as two pushes, each followed by draining every
    // complete frame. Across both, the sizes must appear in order with nothing left buffered.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        auto r = std::make_unique<relay_tcp_reasm>();
        r->fill = 0;
        std::vector<size_t> seen;
        for (const auto& piece : {std::make_pair(size_t{0}, cut), std::make_pair(cut, stream.size())}) {
            const uint32_t n = static_cast<uint32_t>(piece.second - piece.first);
            ASSERT_EQ(relay_tcp_reasm_push(r.get(), stream.data() + piece.first, n), n);
            const uint8_t* frame = nullptr;
            uint32_t size = 0;
            // next returns 1 while a whole frame is buffered, and pop then drops exactly that
            // frame's bytes.
            while (relay_tcp_reasm_next(r.get(), &frame, &size) == 1) {
                seen.push_back(size);
                relay_tcp_reasm_pop(r.get(), size);
            }
        }
        EXPECT_EQ(seen, sizes) << "cut at " << cut;
        EXPECT_EQ(r->fill, 0u);
    }
    // A header announcing more than the buffer holds is refused at once.
    auto r = std::make_unique<relay_tcp_reasm>();
    r->fill = 0;
    // The header claims 0x1388 = 5000 bytes after it, and next returns -1 on the header alone
    // without waiting for the body.
    const Bytes big = {0xF6, 0x00, 0x13, 0x88, 0, 7};
    relay_tcp_reasm_push(r.get(), big.data(), big.size());
    const uint8_t* frame = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(relay_tcp_reasm_next(r.get(), &frame, &size), -1);
    const Bytes filler(RELAY_TCP_REASM_SIZE, 0);
    // push copies only what still fits and returns that count, here the buffer size less the 6
    // bytes already held.
    EXPECT_EQ(relay_tcp_reasm_push(r.get(), filler.data(), filler.size()), RELAY_TCP_REASM_SIZE - big.size());
}

// A server frame with the given attributes, signed and (for a body) encrypted
// the way a server does it, handed to a context holding credential's keys.
class ServerFrames
{
public:
    // The context takes its keys from credential and starts a handshake for session "sess" and
    // user "user". The frame key is credential's first 16 bytes, zero-padded to 16, and serves
    // both to sign frames and as the AES-128 key in encrypt.
    explicit ServerFrames(const std::string& credential)
    {
        relay_handshake_keys_init(&ctx_, credential.c_str());
        relay_handshake_start(&ctx_, 0, "device-1", "client-1", "sess", "user");
        key_ = credential.substr(0, 16);
        key_.resize(16, '\0');
        frame_hmac_ = std::make_unique<Hmac>(key_);
    }
    ~ServerFrames() { relay_handshake_keys_free(&ctx_); }

    Bytes encrypt(const std::string& text, int pad_value = -1) const
    {
        // Pads to a whole block with n = 16 - len % 16 bytes, 1 to 16, each worth n unless
        // pad_value overrides it to build bad padding. The 38-byte complete text gets 10 bytes of
        // 10 and becomes 48.
        const size_t n = 16 - text.size() % 16;
        Bytes plain(text.begin(), text.end());
        plain.insert(plain.end(), n, static_cast<uint8_t>(pad_value < 0 ? static_cast<int>(n) : pad_value));
        Bytes out(plain.size());
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_enc(&aes, reinterpret_cast<const uint8_t*>(key_.data()), 128);
        // CBC encryption updates the IV buffer in place, so a copy keeps iv_ intact for the IV
        // attribute sent with the body.
        std::array<uint8_t, 16> iv = iv_;
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), iv.data(), plain.data(), out.data());
        mbedtls_aes_free(&aes);
        return out;
    }
    // attrs: type -> value; absent types are left out.
    int handle(const std::vector<std::pair<uint16_t, Bytes>>& attrs)
    {
        // Every attribute goes in as raw bytes, and the frame is signed with the frame key. The
        // result is whatever handle_msg returns for the encoded frame.
        TlvPtr tlv(frame_hmac_->make(ROOT_TLV_TYPE_HANDSHAKE));
        for (const auto& a : attrs) {
            root_tlv_add_attr(tlv.get(), a.first, static_cast<uint16_t>(a.second.size()), a.second.data(),
                              ROOT_TLV_VALUE_BYTES);
        }
        Bytes out(4096, 0);
        uint32_t pos = 0;
        EXPECT_EQ(root_tlv_encode(tlv.get(), out.data(), out.size(), &pos), 0);
        out.resize(pos);
        return relay_session_handshake_handle_msg(&ctx_, out.data(), pos);
    }
    Bytes iv() const { return Bytes(iv_.begin(), iv_.end()); }
    relay_handshake_ctx& ctx() { return ctx_; }

private:
    relay_handshake_ctx ctx_{};
    std::string key_;
    std::unique_ptr<Hmac> frame_hmac_;
    std::array<uint8_t, 16> iv_ = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
};

Bytes text_bytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

TEST_F(RelayFrame, MalformedServerFramesAreRefusedWithoutTouchingTheContext)
{
    const std::string complete = R"({"method":"complete","statuscode":200})";
    // Steps are 16-bit big-endian values.
    const Bytes step3 = {0, 3};
    const Bytes step1 = {0, 1};
    struct Row {
        const char* what;
        std::vector<std::pair<uint16_t, Bytes>> attrs; // filled below
        int result;
    };
    ServerFrames f("relay-credential");
    const Bytes body = f.encrypt(complete);
    const Bytes iv = f.iv();
    // 2064 zero bytes are whole blocks but too long for the handshake's work area.
    const Bytes big_body(2064, 0);
    std::vector<Row> rows = {
        {"no IV", {{1, step3}, {7, body}}, -1},
        {"IV of 15 bytes", {{1, step3}, {2, Bytes(15, 1)}, {7, body}}, -1},
        {"no body", {{1, step3}, {2, iv}}, -1},
        {"session id of 128 bytes", {{1, step3}, {2, iv}, {3, Bytes(128, 'a')}, {7, body}}, -1},
        {"user name of 128 bytes", {{1, step3}, {2, iv}, {4, Bytes(128, 'a')}, {7, body}}, -1},
        {"body not whole blocks", {{1, step3}, {2, iv}, {7, Bytes(body.begin(), body.end() - 1)}}, -1},
        {"body past the work area", {{1, step3}, {2, iv}, {7, big_body}}, -1},
        {"padding 0", {{1, step3}, {2, iv}, {7, f.encrypt(complete, 0)}}, -1},
        {"padding 17", {{1, step3}, {2, iv}, {7, f.encrypt(complete, 17)}}, -1},
        {"authorization not text", {{1, step1}, {2, iv}, {7, f.encrypt(R"({"authorization":5})")}}, -1},
    };
    // Each row gets a fresh context, and a refused frame must leave server_signature empty.
    for (const Row& r : rows) {
        ServerFrames fresh("relay-credential");
        EXPECT_EQ(fresh.handle(r.attrs), r.result) << r.what;
        EXPECT_TRUE(fresh.ctx().server_signature.empty()) << r.what;
    }
    // Text without either part is refused too, and a complete counts once.
    for (const char* auth : {"signature=abc", "random=abc", "sig=a,random=b"}) {
        // The authorization text needs both a signature= and a random= part, and each of these
        // texts lacks one.
        ServerFrames fresh("relay-credential");
        const std::string text = std::string(R"({"authorization":")") + auth + "\"}";
        EXPECT_EQ(fresh.handle({{1, step1}, {2, iv}, {7, fresh.encrypt(text)}}), -1) << auth;
    }
    // Step 3 with matching session and user and a status-200 complete returns 3. The same frame
    // again on that context returns -4, and status 201 returns -3.
    EXPECT_EQ(f.handle({{1, step3}, {2, iv}, {3, text_bytes("sess")}, {4, text_bytes("user")}, {7, body}}),
              3);
    EXPECT_EQ(f.handle({{1, step3}, {2, iv}, {7, body}}), -4);
    ServerFrames odd("relay-credential");
    EXPECT_EQ(
        odd.handle({{1, step3}, {2, iv}, {7, odd.encrypt(R"({"method":"complete","statuscode":201})")}}), -3);
}

} // namespace
