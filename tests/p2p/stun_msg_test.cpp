// STUN message codec: RFC 5769 vectors, malformed packets, attribute order
// rules, bounded encoding, and an independent reader (aioice) of our output.
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_auth.h"
#include "p2p/stun/stun_msg.h"

#include "common/hex.h"
#include "p2p_test_util.h"
#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using stuntest::buf_of;
using stuntest::MsgPtr;
using stuntest::text_buf;
using stuntest::unhex;

namespace
{

// The RFC 5769 section 2.1 request as hex. It is decoded into the packet and also compared as text
// against to_hex of the re-encoded message, so for cases marked reencode_exact its exact spelling
// matters.
const char* kVec21 =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001"
    "ff80290008932ff9b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f2"
    "49c1b571a280280004e57a3bcf";
// The section 2.2 IPv4 success response. Its XOR-MAPPED-ADDRESS is checked against the mapped
// text, and it is never re-encoded.
const char* kVec22 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96";
// The section 2.3 IPv6 success response. The dump test also decodes it and expects the header
// length of 72 shown in its first line.
const char* kVec23 =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002a1470113a9fa"
    "a5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c";
// The section 2.4 long-term request, which carries MESSAGE-INTEGRITY but no FINGERPRINT. It is
// checked with the derived long-term key and padding 0.
const char* kVec24 =
    "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b90000001500"
    "1c662f2f3439396b39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e6f726700000800"
    "14f67024656dd64a3e02b8e0712e85c9a28ca89666";
// Used as the raw HMAC key for the short-term vectors: its bytes go straight in as the key, with
// no derivation.
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Given as raw bytes. The same bytes feed both the long-term key derivation and the username
// passed to authenticate_request for vector 2.4.
const std::string kLongTermUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

// Builds the long-term key from username, realm and password through the test helper. It is
// rebuilt on each call, so every case gets its own copy to flip bits in.
std::vector<uint8_t> long_term_key()
{
    return stuntest::long_term_key(kLongTermUser, "example.org", "TheMatrIX");
}

// Fixture whose only member is constructed before and destroyed after each test body, so every
// test below runs with it in place.
class StunMsg : public ::testing::Test
{
protected:
    stuntest::QuietCodec quiet_;
};

// Prints the first attribute of the given type (index 0) with port and brackets. It returns an
// empty string when the attribute is absent, so a missing address fails the comparison instead of
// dereferencing null.
std::string address_text(const ravu_p2p_stun_msg* msg, uint16_t type)
{
    const auto* attr =
        reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(ravu_p2p_stun_msg_find_attr(msg, type, 0));
    if (attr == nullptr) {
        return "";
    }
    // 80 bytes is enough for the longest bracketed IPv6 address plus a port, as the section 2.3
    // expectation shows.
    char text[80];
    return ravu_p2p_sockaddr_print(&attr->sockaddr, text, sizeof(text),
                                   RAVU_P2P_SOCKADDR_PRINT_PORT | RAVU_P2P_SOCKADDR_PRINT_BRACKET);
}

// One row per RFC 5769 vector, saying how to check it after decoding.
struct VectorCase {
    const char* name;
    const char* hex;
    // The byte passed to stun_set_padding_char before the case. Re-encoding reproduces the vector
    // only if the encoder pads with the same byte.
    int padding;
    // Selects the derived long-term key and long-term username instead of the short-term password.
    bool long_term;
    const char* username; // checked with authenticate_request when set
    const char* mapped;   // XOR-MAPPED-ADDRESS when set
    // Only the requests are rebuilt and compared as hex; the responses are checked for integrity
    // and address only.
    bool reencode_exact;
};

// Requests need a username for authenticate_request: 2.1 supplies one in the table, and 2.4 takes
// the long-term one.
const VectorCase kVectors[] = {
    {"2.1 request", kVec21, 0x20, false, "evtj:h6vY", nullptr, true},
    {"2.2 IPv4 response", kVec22, 0x20, false, nullptr, "192.0.2.1:32853", false},
    {"2.3 IPv6 response", kVec23, 0x20, false, nullptr, "[2001:db8:1234:5678:11:2233:4455:6677]:32853",
     false},
    {"2.4 long-term request", kVec24, 0, true, nullptr, nullptr, true},
};

TEST_F(StunMsg, Rfc5769VectorsDecodeVerifyAndReencode)
{
    for (const VectorCase& c : kVectors) {
        SCOPED_TRACE(c.name);
        // The padding char is a global codec setting, so it is set for each case before any
        // encoding reads it.
        stun_set_padding_char(c.padding);
        const std::vector<uint8_t> packet = unhex(c.hex);
        const uv_buf_t buf = buf_of(packet);
        // RAVU_P2P_STUN_IS_DATAGRAM requires the buffer to hold exactly one message, so a vector
        // with a stray trailing byte would fail here.
        EXPECT_EQ(ravu_p2p_stun_msg_check(&buf, RAVU_P2P_STUN_IS_DATAGRAM), 0);
        ravu_p2p_stun_msg* raw = nullptr;
        size_t parsed = 0;
        // Decoding with CHECK_PACKET also runs the packet check. parsed must then equal the vector
        // size, which shows no trailing bytes were ignored.
        ASSERT_EQ(ravu_p2p_stun_msg_decode(&buf, RAVU_P2P_STUN_IS_DATAGRAM | RAVU_P2P_STUN_CHECK_PACKET, &raw,
                                           &parsed, nullptr),
                  0);
        // MsgPtr takes ownership, so the decoded message is released at the end of each loop
        // iteration even when an ASSERT returns early.
        MsgPtr msg(raw);
        EXPECT_EQ(parsed, packet.size());

        const std::vector<uint8_t> key =
            c.long_term ? long_term_key()
                        : std::vector<uint8_t>(kShortTermPassword.begin(), kShortTermPassword.end());
        // Requests go through authenticate_request, which also compares USERNAME. Passing
        // "someone" with the right key must still give 401, which shows the username is checked
        // and not only the HMAC.
        if ((msg->type & RAVU_P2P_STUN_CLASS_MASK) == RAVU_P2P_STUN_REQUEST_CLASS) {
            const std::string user = c.long_term ? kLongTermUser : c.username;
            EXPECT_EQ(
                ravu_p2p_stun_authenticate_request(&buf, msg.get(), user.c_str(), key.data(), key.size()), 0);
            EXPECT_EQ(ravu_p2p_stun_authenticate_request(&buf, msg.get(), "someone", key.data(), key.size()),
                      401);
        } else {
            EXPECT_EQ(ravu_p2p_stun_authenticate_response(&buf, msg.get(), key.data(), key.size()), 0);
        }
        // authenticate_response takes no username, so it can serve both classes. One flipped key
        // bit changes the HMAC and must give 401.
        std::vector<uint8_t> wrong = key;
        wrong[0] ^= 1;
        EXPECT_EQ(ravu_p2p_stun_authenticate_response(&buf, msg.get(), wrong.data(), wrong.size()), 401);
        // A MESSAGE-INTEGRITY wrong in any one byte, first and last included, is refused.
        auto* mi = reinterpret_cast<ravu_p2p_stun_msgint_attr*>(
            ravu_p2p_stun_msg_find_attr(msg.get(), RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0));
        ASSERT_NE(mi, nullptr);
        // Each HMAC byte is flipped and then restored before the next one, so every iteration
        // differs from the good value in exactly one byte.
        for (size_t i = 0; i < sizeof(mi->hmac); ++i) {
            mi->hmac[i] ^= 0x80;
            EXPECT_EQ(ravu_p2p_stun_authenticate_response(&buf, msg.get(), key.data(), key.size()), 401)
                << "byte " << i;
            mi->hmac[i] ^= 0x80;
        }
        if (c.mapped != nullptr) {
            EXPECT_EQ(address_text(msg.get(), RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR), c.mapped);
        }
        // encode_exact is given 1500 bytes of room and the key for MESSAGE-INTEGRITY. The output
        // must match the vector hex text exactly.
        if (c.reencode_exact) {
            const uv_buf_t k = buf_of(key);
            std::vector<uint8_t> out;
            ASSERT_EQ(stuntest::encode_exact(msg.get(), 1500, &k, &out), 0);
            EXPECT_EQ(ravu_test::to_hex(out.data(), out.size()), c.hex);
        }
        // A flipped bit anywhere before FINGERPRINT fails the check.
        if (msg->type != RAVU_P2P_STUN_ALLOCATE_REQUEST &&
            ravu_p2p_stun_msg_find_attr(msg.get(), 0x8028, 0)) {
            std::vector<uint8_t> bad = packet;
            // Byte 30 lies past the 20-byte header, in attribute bytes that the FINGERPRINT CRC
            // covers.
            bad[30] ^= 0x40;
            const uv_buf_t b = buf_of(bad);
            // Options 0 still run the FINGERPRINT check, while RAVU_P2P_STUN_NO_FINGERPRINT_CHECK
            // turns it off and the same bytes pass.
            EXPECT_EQ(ravu_p2p_stun_msg_check(&b, 0), RAVU_P2P_ESTUNFINGERPRINT);
            EXPECT_EQ(ravu_p2p_stun_msg_check(&b, RAVU_P2P_STUN_NO_FINGERPRINT_CHECK), 0);
            // So does any byte of the FINGERPRINT value itself: all 32 bits count.
            for (size_t k = 1; k <= 4; ++k) {
                std::vector<uint8_t> near = packet;
                near[near.size() - k] ^= 0x01;
                const uv_buf_t n = buf_of(near);
                EXPECT_EQ(ravu_p2p_stun_msg_check(&n, 0), RAVU_P2P_ESTUNFINGERPRINT) << "byte " << k;
            }
        }
    }
}

// Vector 2.1 built from nothing, attribute by attribute, comes out byte for byte.
TEST_F(StunMsg, Rfc5769RequestBuiltFromScratch)
{
    // 0x20 matches the padding bytes in vector 2.1, so the encoder must pad USERNAME and SOFTWARE
    // with the same byte for a byte-for-byte match.
    stun_set_padding_char(0x20);
    uint8_t id[12];
    // The transaction id sits at bytes 8..19, after type (2), length (2) and magic cookie (4).
    memcpy(id, unhex(kVec21).data() + 8, 12);
    ravu_p2p_stun_msg* raw = nullptr;
    ASSERT_EQ(ravu_p2p_stun_msg_create(RAVU_P2P_STUN_BINDING_REQUEST, RAVU_P2P_STUN_MAGIC, id, &raw), 0);
    MsgPtr msg(raw);
    const uv_buf_t software = text_buf("STUN test client");
    const uv_buf_t user = text_buf("evtj:h6vY");
    const uint64_t tie = 0x932ff9b151263b36ull;
    ASSERT_EQ(ravu_p2p_stun_msg_add_string_attr(msg.get(), RAVU_P2P_STUN_ATTR_SOFTWARE, &software), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(msg.get(), RAVU_P2P_STUN_ATTR_PRIORITY, 0x6e0001ff), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_uint64_attr(msg.get(), RAVU_P2P_STUN_ATTR_ICE_CONTROLLED, &tie), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_string_attr(msg.get(), RAVU_P2P_STUN_ATTR_USERNAME, &user), 0);
    // MESSAGE-INTEGRITY is added empty here; its HMAC is computed during encoding with the key
    // passed to encode_exact.
    ASSERT_EQ(ravu_p2p_stun_msg_add_msgint_attr(msg.get()), 0);
    // The value 0 is replaced during encoding, since the output still matches the vector's real
    // FINGERPRINT.
    ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(msg.get(), RAVU_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
    const uv_buf_t key = text_buf(kShortTermPassword);
    std::vector<uint8_t> out;
    ASSERT_EQ(stuntest::encode_exact(msg.get(), 1500, &key, &out), 0);
    EXPECT_EQ(ravu_test::to_hex(out.data(), out.size()), kVec21);
    // After encoding, msg->length holds the attribute byte count, which is the total size minus
    // the 20-byte header.
    EXPECT_EQ(msg->length, out.size() - 20);
}

// Builds a 20-byte header: type and length big-endian, the magic cookie bytes, then a fixed
// transaction id of the twelve bytes 0x30, 0x31, … 0x3b.
std::vector<uint8_t> header(uint16_t type, uint16_t len)
{
    std::vector<uint8_t> p = {static_cast<uint8_t>(type >> 8),
                              static_cast<uint8_t>(type),
                              static_cast<uint8_t>(len >> 8),
                              static_cast<uint8_t>(len),
                              0x21,
                              0x12,
                              0xa4,
                              0x42};
    for (int i = 0; i < 12; ++i) {
        p.push_back(static_cast<uint8_t>(0x30 + i));
    }
    return p;
}

// len_delta makes the header length disagree with the attribute bytes. For example,
// packet_of(0x0001, "", 8) declares length 8 but carries none.
std::vector<uint8_t> packet_of(uint16_t type, const std::string& attrs_hex, int len_delta = 0)
{
    const std::vector<uint8_t> attrs = unhex(attrs_hex);
    std::vector<uint8_t> p = header(type, static_cast<uint16_t>(attrs.size() + len_delta));
    p.insert(p.end(), attrs.begin(), attrs.end());
    return p;
}

// One malformed packet, the decode options to use, and the expected return code and error
// response.
struct BadCase {
    const char* name;
    std::vector<uint8_t> packet;
    uint32_t options;
    // The exact return code of ravu_p2p_stun_msg_decode; STUN codes such as 420 appear here as
    // plain numbers.
    int code;
    uint32_t err_response; // 0: none built
    const char* reason;    // checked when set
};

TEST_F(StunMsg, MalformedPacketsAreRefusedWithTheirCodes)
{
    // Thirty-three copies of one 8-byte attribute (type 0x0024, length 4), 264 bytes in total, for
    // the too-many-attributes case.
    std::string many;
    for (int i = 0; i < 33; ++i) {
        many += "0024000400000001";
    }
    // In the "33 unknown attribute types" case, the length 0x0042 is 66 bytes, which is 33
    // two-byte types from 132 hex ones. The trailing "0000" pads 66 up to 68, a multiple of 4.
    const BadCase cases[] = {
        {"too short", std::vector<uint8_t>(19, 0), 0, RAVU_P2P_EINSTUNMSGLEN, 0, nullptr},
        {"type above 0x1ff", packet_of(0x0201, ""), RAVU_P2P_STUN_CHECK_PACKET, RAVU_P2P_EINSTUNMSGTYPE, 0,
         nullptr},
        {"length beyond received bytes", packet_of(0x0001, "", 8), 0, RAVU_P2P_EINSTUNMSGLEN, 0, nullptr},
        {"length not a multiple of 4", packet_of(0x0001, "0024000400000001", -2), RAVU_P2P_STUN_CHECK_PACKET,
         RAVU_P2P_EINSTUNMSGLEN, 0, nullptr},
        {"attribute longer than the message", packet_of(0x0001, "0006000c61626364"), 0,
         RAVU_P2P_ESTUNINATTRLEN, 400, "Attribute USERNAME has invalid length"},
        {"address of bad length", packet_of(0x0001, "0020000c0001a147e112a6430000000000000000"), 0,
         RAVU_P2P_ESTUNINATTRLEN, 400, nullptr},
        {"address family 3", packet_of(0x0001, "002000080003a147e112a643"), 0, RAVU_P2P_EINVAF, 400, nullptr},
        {"IPv4 family with IPv6 length",
         packet_of(0x0001, "002000140001a1470000000000000000000000000000000000000000"), 0,
         RAVU_P2P_ESTUNINATTRLEN, 400, nullptr},
        {"PRIORITY of 2 bytes", packet_of(0x0001, "0024000200010000"), 0, RAVU_P2P_ESTUNINATTRLEN, 400,
         nullptr},
        {"ERROR-CODE shorter than 4", packet_of(0x0111, "0009000200000000"), 0, RAVU_P2P_ESTUNINATTRLEN, 0,
         nullptr},
        {"33 unknown attribute types listed",
         packet_of(0x0111, "000a0042" + std::string(33 * 4, '1') + "0000"), 0, RAVU_P2P_ETOOMANY, 0, nullptr},
        {"unknown comprehension-required 0x0026", packet_of(0x0001, "0026000400000000"), 0, 420, 420,
         nullptr},
        {"unknown 0x0026 in a response", packet_of(0x0101, "0026000400000000"), 0, 420, 0, nullptr},
        {"33 attributes", packet_of(0x0001, many), 0, RAVU_P2P_ESTUNTOOMANYATTR, 500, nullptr},
        {"trailing 2 bytes", packet_of(0x0001, "00240004000000010000"), 0, RAVU_P2P_EINSTUNMSGLEN, 0,
         nullptr},
        {"bad FINGERPRINT", packet_of(0x0001, "8028000400000000"), RAVU_P2P_STUN_CHECK_PACKET,
         RAVU_P2P_ESTUNFINGERPRINT, 0, nullptr},
        {"FINGERPRINT of length 5", packet_of(0x0001, "8028000500000000"), RAVU_P2P_STUN_CHECK_PACKET,
         RAVU_P2P_ESTUNINATTRLEN, 0, nullptr},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uv_buf_t buf = buf_of(c.packet);
        ravu_p2p_stun_msg* raw = nullptr;
        ravu_p2p_stun_msg* err = nullptr;
        // Starts at 99 so the test can see decode reset it to 0 on failure, not just leave it
        // untouched.
        size_t parsed = 99;
        const int rc = ravu_p2p_stun_msg_decode(&buf, c.options, &raw, &parsed, &err);
        MsgPtr msg(raw);
        MsgPtr response(err);
        EXPECT_EQ(rc, c.code);
        // On any failure, decode must hand back no message and a parsed length of 0.
        if (c.code != 0) {
            EXPECT_EQ(msg, nullptr);
            EXPECT_EQ(parsed, 0u);
        }
        // Cases with err_response 0 must not build an error response, which covers responses and
        // pure framing errors alike.
        if (c.err_response == 0) {
            EXPECT_EQ(response, nullptr);
            continue;
        }
        ASSERT_NE(response, nullptr);
        // The built error response must be type 0x0111 and reuse the offending packet's
        // transaction id (bytes 8..19).
        EXPECT_EQ(response->type, 0x0111);
        EXPECT_EQ(memcmp(response->tsx_id, c.packet.data() + 8, 12), 0);
        const auto* ec = reinterpret_cast<const ravu_p2p_stun_errcode_attr*>(
            ravu_p2p_stun_msg_find_attr(response.get(), RAVU_P2P_STUN_ATTR_ERROR_CODE, 0));
        ASSERT_NE(ec, nullptr);
        EXPECT_EQ(ec->code, c.err_response);
        if (c.reason != nullptr) {
            EXPECT_EQ(std::string(ec->reason.base, ec->reason.len), c.reason);
        }
        // Every reason phrase, given or generated, fits in 79 bytes.
        EXPECT_LE(ec->reason.len, 79u);
        // A 420 response must list exactly the one unknown comprehension-required type, 0x0026.
        if (c.err_response == 420) {
            const auto* ua = reinterpret_cast<const ravu_p2p_stun_unknown_attr*>(
                ravu_p2p_stun_msg_find_attr(response.get(), RAVU_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 0));
            ASSERT_NE(ua, nullptr);
            ASSERT_EQ(ua->count, 1);
            EXPECT_EQ(ua->types[0], 0x0026);
        }
    }
}

TEST_F(StunMsg, EdgesOfDecodingAndCheck)
{
    // Header length 0: no attributes, parsed length 20.
    std::vector<uint8_t> empty = packet_of(0x0001, "");
    // With header length 0, decode succeeds with no attributes and reports the 20 header bytes as
    // parsed.
    uv_buf_t buf = buf_of(empty);
    ravu_p2p_stun_msg* raw = nullptr;
    size_t parsed = 0;
    ASSERT_EQ(ravu_p2p_stun_msg_decode(&buf, 0, &raw, &parsed, nullptr), 0);
    MsgPtr msg(raw);
    EXPECT_EQ(msg->attr_count, 0);
    EXPECT_EQ(parsed, 20u);

    // One extra byte passes the check unless the packet must be exact.
    empty.push_back(0);
    buf = buf_of(empty);
    // Without IS_DATAGRAM, bytes after the declared length are tolerated. With it, the one extra
    // byte fails as a length error, and a null buffer gives EINSTUNMSG.
    EXPECT_EQ(ravu_p2p_stun_msg_check(&buf, 0), 0);
    EXPECT_EQ(ravu_p2p_stun_msg_check(&buf, RAVU_P2P_STUN_IS_DATAGRAM), RAVU_P2P_EINSTUNMSGLEN);
    EXPECT_EQ(ravu_p2p_stun_msg_check(nullptr, 0), RAVU_P2P_EINSTUNMSG);

    // An unknown comprehension-optional attribute is kept and sent on as it came.
    const std::vector<uint8_t> opt = packet_of(0x0001, "80300003616263"
                                                       "00");
    // Type 0x8030 with length 3 and one padding byte. Decode keeps it as a binary attribute whose
    // data_len of 3 excludes the padding.
    buf = buf_of(opt);
    // parsed and the error-response pointer may both be null.
    ASSERT_EQ(ravu_p2p_stun_msg_decode(&buf, 0, &raw, nullptr, nullptr), 0);
    msg.reset(raw);
    ASSERT_EQ(msg->attr_count, 1);
    const auto* bin = reinterpret_cast<const ravu_p2p_stun_binary_attr*>(msg->attr[0]);
    EXPECT_EQ(bin->data_len, 3);
    // Encoding the clone must reproduce the input byte for byte, padding included, so the clone
    // keeps the unknown attribute.
    MsgPtr copy(ravu_p2p_stun_msg_clone(msg.get()));
    std::vector<uint8_t> out;
    ASSERT_EQ(stuntest::encode_exact(copy.get(), 64, nullptr, &out), 0);
    EXPECT_EQ(out, opt);
}

// One attribute ordering. code is the encode result, and attrs_on_wire is how many attributes
// decode finds afterwards.
struct OrderCase {
    const char* name;
    std::vector<uint16_t> types;
    bool key;
    int code;
    int attrs_on_wire;
};

// Builds a Binding request with a generated id, adding each listed type in order. Return codes are
// ignored here; the checks happen at encode time.
ravu_p2p_stun_msg* message_with(const std::vector<uint16_t>& types)
{
    ravu_p2p_stun_msg* msg = nullptr;
    ravu_p2p_stun_msg_create(RAVU_P2P_STUN_BINDING_REQUEST, RAVU_P2P_STUN_MAGIC, nullptr, &msg);
    for (uint16_t t : types) {
        if (t == RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
            ravu_p2p_stun_msg_add_msgint_attr(msg);
        } else {
            // FINGERPRINT also goes through this path with value 7; the encoder computes the real
            // value, as the from-scratch vector test shows.
            ravu_p2p_stun_msg_add_uint_attr(msg, t, 7);
        }
    }
    return msg;
}

TEST_F(StunMsg, IntegrityAndFingerprintOrderRules)
{
    constexpr uint16_t MI = RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY;
    constexpr uint16_t FP = RAVU_P2P_STUN_ATTR_FINGERPRINT;
    constexpr uint16_t PR = RAVU_P2P_STUN_ATTR_PRIORITY;
    // Encoding drops attributes that follow MESSAGE-INTEGRITY, other than FINGERPRINT, so {PR, MI,
    // PR} puts 2 on the wire. A second MI, or anything after FP, fails the whole encode.
    const OrderCase cases[] = {
        {"priority, MI, FP", {PR, MI, FP}, true, 0, 3},
        {"attributes between MI and FP are skipped", {MI, PR, FP}, true, 0, 2},
        {"attributes after MI are skipped", {PR, MI, PR}, true, 0, 2},
        {"second MI", {MI, MI}, true, RAVU_P2P_ESTUNMSGINTPOS, 0},
        {"attribute after FP", {FP, PR}, true, RAVU_P2P_ESTUNFINGERPOS, 0},
        {"MI after FP", {PR, FP, MI}, true, RAVU_P2P_ESTUNFINGERPOS, 0},
        {"attribute after MI and FP", {MI, FP, PR}, true, RAVU_P2P_ESTUNFINGERPOS, 0},
        {"MI without key", {PR, MI}, false, RAVU_P2P_ENOKEY, 0},
        {"FP alone", {FP}, false, 0, 1},
    };
    const std::string secret = "secret";
    const uv_buf_t key = text_buf(secret);
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        MsgPtr msg(message_with(c.types));
        std::vector<uint8_t> out;
        // A null key is passed when c.key is false. MESSAGE-INTEGRITY then needs one and fails
        // with RAVU_P2P_ENOKEY, while FP alone still encodes.
        ASSERT_EQ(stuntest::encode_exact(msg.get(), 256, c.key ? &key : nullptr, &out), c.code);
        if (c.code != 0) {
            continue;
        }
        const uv_buf_t buf = buf_of(out);
        ravu_p2p_stun_msg* raw = nullptr;
        ASSERT_EQ(ravu_p2p_stun_msg_decode(&buf, RAVU_P2P_STUN_IS_DATAGRAM | RAVU_P2P_STUN_CHECK_PACKET, &raw,
                                           nullptr, nullptr),
                  0);
        MsgPtr back(raw);
        EXPECT_EQ(back->attr_count, c.attrs_on_wire);
        // The Python script gets the packet and the secret as hex. Its output must not contain
        // "error" and must report MESSAGE-INTEGRITY.
        if (ravu_p2p_stun_msg_find_attr(back.get(), MI, 0) != nullptr) {
            EXPECT_EQ(ravu_p2p_stun_authenticate_response(
                          &buf, back.get(), reinterpret_cast<const uint8_t*>(secret.data()), secret.size()),
                      0);
            // The independent reader agrees on both FINGERPRINT and MESSAGE-INTEGRITY.
            const std::string result = ravu_test::run_command(
                std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR + "/tests/p2p/stun_aioice_parse.py " +
                ravu_test::to_hex(out.data(), out.size()) + " " +
                ravu_test::to_hex(secret.data(), secret.size()));
            EXPECT_EQ(result.find("error"), std::string::npos) << result;
            EXPECT_NE(result.find("MESSAGE-INTEGRITY="), std::string::npos) << result;
        }
    }
}

// The value is 19 bytes, so each attribute takes 4 + 20 bytes and the message is 44. Only USERNAME
// under the standard magic declares 19; SOFTWARE, or any type under another magic, declares the
// padded 20.
TEST_F(StunMsg, StringLengthFollowsMagicAndType)
{
    struct Case {
        uint16_t type;
        uint32_t magic;
        uint16_t wire_len;
    } cases[] = {
        {RAVU_P2P_STUN_ATTR_SOFTWARE, RAVU_P2P_STUN_MAGIC, 20},
        {RAVU_P2P_STUN_ATTR_USERNAME, RAVU_P2P_STUN_MAGIC, 19},
        {RAVU_P2P_STUN_ATTR_USERNAME, 0x01020304, 20},
        {RAVU_P2P_STUN_ATTR_SOFTWARE, 0x01020304, 20},
    };
    // '#' makes the padding byte visible: out[43], the last byte of the 44, must be '#' in every
    // case, including those whose declared length covers it.
    stun_set_padding_char('#');
    const uv_buf_t value = text_buf("ravu_p2p_sdk_v3.3.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ravu_p2p_stun_msg* raw = nullptr;
        ASSERT_EQ(ravu_p2p_stun_msg_create(RAVU_P2P_STUN_BINDING_REQUEST, c.magic, nullptr, &raw), 0);
        MsgPtr msg(raw);
        ASSERT_EQ(ravu_p2p_stun_msg_add_string_attr(msg.get(), c.type, &value), 0);
        std::vector<uint8_t> out;
        ASSERT_EQ(stuntest::encode_exact(msg.get(), 64, nullptr, &out), 0);
        ASSERT_EQ(out.size(), 20u + 24u);
        EXPECT_EQ((out[22] << 8) | out[23], c.wire_len);
        EXPECT_EQ(out[43], '#');
    }
}

TEST_F(StunMsg, GeneratedIdsKeepPrefixAndDiffer)
{
    MsgPtr a;
    MsgPtr b;
    ravu_p2p_stun_msg* raw = nullptr;
    // The given buffer is all zeros, and create writes the generated id back into it, as the check
    // below confirms.
    uint8_t given[12] = {};
    ASSERT_EQ(ravu_p2p_stun_msg_create(1, RAVU_P2P_STUN_MAGIC, given, &raw), 0);
    a.reset(raw);
    ASSERT_EQ(ravu_p2p_stun_msg_create(1, RAVU_P2P_STUN_MAGIC, nullptr, &raw), 0);
    b.reset(raw);
    EXPECT_EQ(memcmp(a->tsx_id, "UVAR", 4), 0);
    EXPECT_EQ(memcmp(b->tsx_id, "UVAR", 4), 0);
    EXPECT_EQ(memcmp(given, a->tsx_id, 12), 0); // written back into the zero buffer
    // Both ids share the fixed 4-byte prefix, and their remaining 8 bytes must differ between two
    // creations.
    EXPECT_NE(memcmp(a->tsx_id + 4, b->tsx_id + 4, 8), 0);
    // Message type 0 is refused at creation.
    EXPECT_EQ(ravu_p2p_stun_msg_create(0, RAVU_P2P_STUN_MAGIC, nullptr, &raw), RAVU_P2P_EINSTUNMSG);
}

// Every encoder checks the room it really takes, padding included: a buffer
// of any size short of the whole message gives 1019 and never an overrun.
TEST_F(StunMsg, EncodingIntoEveryBufferSizeNeverOverruns)
{
    // An error-response message carrying one attribute of each encoder kind, so every encoder's
    // size check is exercised.
    ravu_p2p_stun_msg* raw = nullptr;
    ASSERT_EQ(ravu_p2p_stun_msg_create(0x0111, RAVU_P2P_STUN_MAGIC, nullptr, &raw), 0);
    MsgPtr msg(raw);
    ravu_p2p_sockaddr v6{};
    ASSERT_EQ(ravu_p2p_convert_sockaddr3(&v6, "2001:db8::7", 4000), 0);
    const uv_buf_t reason = text_buf("x");
    const uint16_t unknown[] = {0x0026, 0x0027, 0x0028};
    const uint8_t data[] = {1, 2, 3, 4, 5};
    const uv_buf_t name = text_buf("user1");
    ASSERT_EQ(ravu_p2p_stun_msg_add_string_attr(msg.get(), RAVU_P2P_STUN_ATTR_USERNAME, &name), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_errcode_attr(msg.get(), 420, &reason), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_unknown_attr(msg.get(), 3, unknown), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_binary_attr(msg.get(), RAVU_P2P_STUN_ATTR_DATA, data, sizeof(data)), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_sockaddr_attr(msg.get(), RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &v6), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_empty_attr(msg.get(), RAVU_P2P_STUN_ATTR_USE_CANDIDATE), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_msgint_attr(msg.get()), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(msg.get(), RAVU_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
    const uv_buf_t key = text_buf("k");
    std::vector<uint8_t> full;
    ASSERT_EQ(stuntest::encode_exact(msg.get(), 2048, &key, &full), 0);
    // Every size from 0 up to one byte short of the full message must fail: 0 as invalid, the rest
    // as too small. Passing null for the output asks for only the return code.
    for (size_t size = 0; size < full.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(stuntest::encode_exact(msg.get(), size, &key, nullptr),
                  size == 0 ? RAVU_P2P_EINVAL : RAVU_P2P_ETOOSMALL);
    }
    std::vector<uint8_t> exact;
    // A buffer of exactly the full size suffices and gives identical bytes, so the size checks are
    // tight with no spare byte needed.
    ASSERT_EQ(stuntest::encode_exact(msg.get(), full.size(), &key, &exact), 0);
    EXPECT_EQ(exact, full);

    // The round trip keeps every value, the IPv6 XOR address included.
    const uv_buf_t buf = buf_of(full);
    ASSERT_EQ(ravu_p2p_stun_msg_decode(&buf, RAVU_P2P_STUN_IS_DATAGRAM | RAVU_P2P_STUN_CHECK_PACKET, &raw,
                                       nullptr, nullptr),
              0);
    MsgPtr back(raw);
    // USERNAME, ERROR-CODE, UNKNOWN-ATTRIBUTES, DATA, XOR-MAPPED-ADDRESS, USE-CANDIDATE,
    // MESSAGE-INTEGRITY and FINGERPRINT make 8, decoded in the order added, so attr[1] and attr[2]
    // are ERROR-CODE and UNKNOWN-ATTRIBUTES.
    ASSERT_EQ(back->attr_count, 8);
    EXPECT_EQ(address_text(back.get(), RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR), "[2001:db8::7]:4000");
    const auto* ec = reinterpret_cast<const ravu_p2p_stun_errcode_attr*>(back->attr[1]);
    EXPECT_EQ(ec->code, 420u);
    EXPECT_EQ(std::string(ec->reason.base, ec->reason.len), "x");
    const auto* ua = reinterpret_cast<const ravu_p2p_stun_unknown_attr*>(back->attr[2]);
    ASSERT_EQ(ua->count, 3);
    EXPECT_EQ(ua->types[2], 0x0028);
    // Another transaction id turns the IPv6 XOR address into another address.
    std::vector<uint8_t> other = full;
    // Byte 19 is the last transaction id byte. The IPv6 XOR address depends on it, so the decoded
    // address changes, and decode with options 0 still succeeds though FINGERPRINT no longer
    // matches.
    other[19] ^= 1;
    const uv_buf_t ob = buf_of(other);
    ASSERT_EQ(ravu_p2p_stun_msg_decode(&ob, 0, &raw, nullptr, nullptr), 0);
    MsgPtr moved(raw);
    EXPECT_NE(address_text(moved.get(), RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR), "[2001:db8::7]:4000");
}

TEST_F(StunMsg, ConstructorsRefuseBadArguments)
{
    ravu_p2p_stun_errcode_attr* ec = nullptr;
    // Code 0 is refused. 499 has no stock reason, so the phrase is generated from the number.
    EXPECT_EQ(ravu_p2p_stun_errcode_attr_create(0, nullptr, &ec), RAVU_P2P_EINVAL);
    ASSERT_EQ(ravu_p2p_stun_errcode_attr_create(499, nullptr, &ec), 0);
    EXPECT_EQ(std::string(ec->reason.base, ec->reason.len), "Unknown error 499");
    // Attributes are destroyed through their header member.
    ravu_p2p_stun_attr_destroy(&ec->hdr);
    EXPECT_STREQ(stun_get_err_reason(438), "Stale Nonce");
    EXPECT_EQ(stun_get_err_reason(499), nullptr);
    uint16_t types[32] = {};
    ravu_p2p_stun_unknown_attr* ua = nullptr;
    // A list of 32 unknown types is refused, as is a binary attribute with type 0, null data and
    // length 0.
    EXPECT_EQ(ravu_p2p_stun_unknown_attr_create(32, types, &ua), RAVU_P2P_EINVAL);
    ravu_p2p_stun_binary_attr* bin = nullptr;
    EXPECT_EQ(ravu_p2p_stun_binary_attr_create(0, nullptr, 0, &bin), RAVU_P2P_EINVAL);

    ravu_p2p_stun_msg* raw = nullptr;
    ASSERT_EQ(ravu_p2p_stun_msg_create(RAVU_P2P_STUN_BINDING_REQUEST, RAVU_P2P_STUN_MAGIC, nullptr, &raw), 0);
    MsgPtr msg(raw);
    // Fills the message to RAVU_P2P_STUN_MAX_ATTR attributes, so the next add must fail with
    // RAVU_P2P_ETOOMANY and leave the message as it was.
    for (int i = 0; i < static_cast<int>(RAVU_P2P_STUN_MAX_ATTR); ++i) {
        ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(msg.get(), RAVU_P2P_STUN_ATTR_PRIORITY, i), 0);
    }
    EXPECT_EQ(ravu_p2p_stun_msg_add_uint_attr(msg.get(), RAVU_P2P_STUN_ATTR_PRIORITY, 99), RAVU_P2P_ETOOMANY);

    ravu_p2p_stun_msg* response = nullptr;
    // A null output pointer gives EINSTUNMSG.
    EXPECT_EQ(ravu_p2p_stun_msg_create_response(msg.get(), 0, nullptr, nullptr), RAVU_P2P_EINSTUNMSG);
    // Code 401 builds an error response of type 0x0111, and a response to that response is refused
    // by type.
    ASSERT_EQ(ravu_p2p_stun_msg_create_response(msg.get(), 401, nullptr, &response), 0);
    MsgPtr resp(response);
    EXPECT_EQ(resp->type, 0x0111);
    EXPECT_EQ(ravu_p2p_stun_msg_create_response(resp.get(), 0, nullptr, &response), RAVU_P2P_EINSTUNMSGTYPE);
}

TEST_F(StunMsg, DumpNamesEveryAttribute)
{
    const std::vector<uint8_t> packet = unhex(kVec23);
    const uv_buf_t buf = buf_of(packet);
    ravu_p2p_stun_msg* raw = nullptr;
    ASSERT_EQ(ravu_p2p_stun_msg_decode(&buf, 0, &raw, nullptr, nullptr), 0);
    MsgPtr msg(raw);
    char text[1024];
    size_t used = 0;
    ASSERT_EQ(ravu_p2p_stun_msg_dump(msg.get(), text, sizeof(text), &used), 0);
    const std::string dump(text, used);
    // rfind with position 0 matches only at the start, so this checks that the dump begins with
    // the class line and the header line.
    EXPECT_EQ(dump.rfind("STUN Binding success response\n Hdr: length=72, magic=2112a442, "
                         "tsx_id=b7e7a701bc34d686fa87dfae\n",
                         0),
              0u)
        << dump;
    EXPECT_NE(
        dump.find(
            "  XOR-MAPPED-ADDRESS: length=20, IPv6 addr=[2001:db8:1234:5678:11:2233:4455:6677]:32853\n"),
        std::string::npos);
    EXPECT_NE(dump.find("  SOFTWARE: length=11, value=\"test vector\"\n"), std::string::npos);
    // A small buffer holds what fits, terminated.
    char small[16];
    // A 16-byte buffer holds 15 characters and the terminator. The call still returns 0 and
    // reports 15 used.
    ASSERT_EQ(ravu_p2p_stun_msg_dump(msg.get(), small, sizeof(small), &used), 0);
    EXPECT_EQ(used, 15u);
    EXPECT_EQ(std::string(small), dump.substr(0, 15));
}

TEST_F(StunMsg, SockaddrOperations)
{
    ravu_p2p_sockaddr v4{};
    ravu_p2p_sockaddr prefix{};
    ravu_p2p_sockaddr out{};
    ASSERT_EQ(ravu_p2p_convert_sockaddr3(&v4, "198.51.100.2", 3478), 0);
    ASSERT_EQ(ravu_p2p_convert_sockaddr3(&prefix, "2001:db8:64::", 9), 0);
    // A host name is not parsed; the output is left with family 0.
    EXPECT_EQ(ravu_p2p_convert_sockaddr3(&out, "stun.example", 1), RAVU_P2P_EINVAL);
    EXPECT_EQ(out.family, 0);
    sockaddr_synthesize(&out, &v4, &prefix);
    char text[64];
    EXPECT_STREQ(ravu_p2p_sockaddr_print(&out, text, sizeof(text), 3), "[2001:db8:64::c633:6402]:3478");
    EXPECT_EQ(sockaddr_is_synthesized(&out, &v4), 1);
    EXPECT_EQ(sockaddr_is_synthesized(&v4, &out), 0);
    ravu_p2p_sockaddr untouched{};
    // With the arguments swapped, the families don't fit, so the output stays zeroed and has no
    // address.
    sockaddr_synthesize(&untouched, &prefix, &v4); // wrong families: left alone
    EXPECT_EQ(untouched.family, 0);
    EXPECT_EQ(sockaddr_has_addr(&untouched), 0);
    ravu_p2p_sockaddr copy{};
    sockaddr_cp(&copy, &v4);
    EXPECT_EQ(sockaddr_equal(&copy, &v4), 1);
    sockaddr_set_port(&copy, 1);
    EXPECT_EQ(sockaddr_equal(&copy, &v4), 0);
    // An unset address reports port 65535. The synthesized IPv6 address has length 28, the size of
    // an IPv6 socket address.
    EXPECT_EQ(sockaddr_get_port(&untouched), 65535);
    EXPECT_EQ(sockaddr_get_addr_len(&out), 28);
    EXPECT_STREQ(get_ip_from_sockaddr(&v4), "198.51.100.2");
    EXPECT_STREQ(ravu_p2p_sockaddr_print(&v4, text, sizeof(text), 3), "198.51.100.2:3478");
}

} // namespace
