// Golden STUN and TURN messages: what the ICE checks, the NAT probe and the
// TURN client put on the wire (fixed transaction ids, short- and long-term
// keys, IPv4 and IPv6 XOR addresses, 64-bit tie-breakers, error codes, odd
// lengths with padding) matches tests/golden/stun/ byte for byte on every
// build, and the golden messages decode, authenticate and encode again to the
// same bytes.
#include "common/golden.h"
#include "p2p/stun/stun_auth.h"
#include "p2p/stun/stun_msg.h"
#include "p2p/stun/stun_sockaddr.h"
#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace stun_golden_test
{

namespace
{

using stuntest::MsgPtr;
using stuntest::text_buf;

// Fixed keys and names keep the encoded bytes constant; changing any of them changes the golden
// file.
constexpr const char* kIcePassword = "9mYRf3k1xOQdHs7cLwVpT2aE";
constexpr const char* kTurnUser = "1700000000:6c0123456789abcdefgh";
constexpr const char* kTurnRealm = "relay.example.org";
constexpr const char* kTurnPassword = "tP4ssw0rd-of-the-day";
constexpr const char* kNonce = "a1f0c3e2d5b4978601";

// Parses ip and port into a sockaddr. A failed parse is reported with the ip, and the zeroed
// address is returned.
ravu_p2p_sockaddr addr(const char* ip, uint16_t port)
{
    ravu_p2p_sockaddr a{};
    EXPECT_EQ(ravu_p2p_convert_sockaddr3(&a, ip, port), 0) << ip;
    return a;
}

// One message of the table: how it is built and which key signs it.
struct Case {
    const char* what;
    uint16_t type;
    uint32_t magic;
    int key; // 0 none, 1 the ICE password, 2 the TURN long-term key
    // Adds the message's attributes in the order they are meant to go on the wire.
    std::function<void(ravu_p2p_stun_msg*)> attrs;
};

// When which is 1, returns the ICE password's text. Any other value computes the long-term key
// from user, realm and password into *lt. The returned buffer then points into lt and is usable
// only while lt lives.
uv_buf_t key_buf(int which, std::vector<uint8_t>* lt)
{
    if (which == 1) {
        return text_buf(kIcePassword);
    }
    *lt = stuntest::long_term_key(kTurnUser, kTurnRealm, kTurnPassword);
    return uv_buf_init(reinterpret_cast<char*>(lt->data()), static_cast<unsigned>(lt->size()));
}

// An ASSERT in a void helper returns only from the helper; the test still continues, marked as
// failed.
void add_text(ravu_p2p_stun_msg* m, uint16_t type, const char* text)
{
    const uv_buf_t b = text_buf(text);
    ASSERT_EQ(ravu_p2p_stun_msg_add_string_attr(m, type, &b), 0) << type;
}

void add_addr(ravu_p2p_stun_msg* m, uint16_t type, int xor_ed, const char* ip, uint16_t port)
{
    const ravu_p2p_sockaddr a = addr(ip, port);
    ASSERT_EQ(ravu_p2p_stun_msg_add_sockaddr_attr(m, type, xor_ed, &a), 0) << type;
}

// Integrity is added first and the fingerprint after it, with a value of 0.
void add_integrity_and_fingerprint(ravu_p2p_stun_msg* m)
{
    ASSERT_EQ(ravu_p2p_stun_msg_add_msgint_attr(m), 0);
    ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
}

// Username, realm and nonce are added before integrity, so the integrity covers them.
void add_long_term(ravu_p2p_stun_msg* m)
{
    add_text(m, RAVU_P2P_STUN_ATTR_USERNAME, kTurnUser);
    add_text(m, RAVU_P2P_STUN_ATTR_REALM, kTurnRealm);
    add_text(m, RAVU_P2P_STUN_ATTR_NONCE, kNonce);
    add_integrity_and_fingerprint(m);
}

constexpr uint16_t kCreatePermission = 0x0008;
constexpr uint16_t kSendIndication = 0x0016;
constexpr uint16_t kAllocateResponse = 0x0103;
constexpr uint16_t kAllocateError = 0x0113;

// The table's order fixes each message's transaction id and its place in the golden file.
// GoldenValuesComeBack reads entries by index (0, 1, 2, 5, 9 and 11), so inserting a case shifts
// every one after it.
const std::vector<Case>& cases()
{
    static const std::vector<Case> kCases = {
        {"ICE check, controlling, nominating", RAVU_P2P_STUN_BINDING_REQUEST, RAVU_P2P_STUN_MAGIC, 1,
         [](ravu_p2p_stun_msg* m) {
             add_text(m, RAVU_P2P_STUN_ATTR_USERNAME, "Xk2p:7hQz"); // 9 characters: 3 bytes of padding
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_PRIORITY, 0x6E7F1EFFu), 0);
             // Both halves of the value are non-zero, so a lost or swapped half shows in the
             // decoded tie-breaker.
             const uint64_t tie = 0xF00DFACEC0FFEE01ull;
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint64_attr(m, RAVU_P2P_STUN_ATTR_ICE_CONTROLLING, &tie), 0);
             ASSERT_EQ(ravu_p2p_stun_msg_add_empty_attr(m, RAVU_P2P_STUN_ATTR_USE_CANDIDATE), 0);
             add_integrity_and_fingerprint(m);
         }},
        {"ICE check answer, IPv4", RAVU_P2P_STUN_BINDING_RESPONSE, RAVU_P2P_STUN_MAGIC, 1,
         [](ravu_p2p_stun_msg* m) {
             add_addr(m, RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, "203.0.113.77", 61999);
             add_integrity_and_fingerprint(m);
         }},
        {"ICE check answer, IPv6", RAVU_P2P_STUN_BINDING_RESPONSE, RAVU_P2P_STUN_MAGIC, 1,
         [](ravu_p2p_stun_msg* m) {
             // An IPv6 XOR address is also mixed with the transaction id, so these bytes depend on
             // tsx_of(2).
             add_addr(m, RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, "2001:db8:1234:5678:9abc:def0:1357:2468",
                      443);
             add_integrity_and_fingerprint(m);
         }},
        {"role conflict", RAVU_P2P_STUN_BINDING_ERROR_RESPONSE, RAVU_P2P_STUN_MAGIC, 0,
         [](ravu_p2p_stun_msg* m) {
             const uv_buf_t reason = text_buf("Role Conflict");
             ASSERT_EQ(ravu_p2p_stun_msg_add_errcode_attr(m, 487, &reason), 0);
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
         }},
        {"NAT probe, RFC 3489", RAVU_P2P_STUN_BINDING_REQUEST, 0x5A17C0DEu, 0,
         [](ravu_p2p_stun_msg* m) {
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_CHANGE_REQUEST, 6), 0);
         }},
        {"NAT probe answer, RFC 3489", RAVU_P2P_STUN_BINDING_RESPONSE, 0x5A17C0DEu, 0,
         [](ravu_p2p_stun_msg* m) {
             // With xor_ed 0, the three addresses go out as given.
             add_addr(m, RAVU_P2P_STUN_ATTR_MAPPED_ADDR, 0, "198.51.100.20", 3478);
             add_addr(m, RAVU_P2P_STUN_ATTR_SOURCE_ADDR, 0, "198.51.100.1", 3478);
             add_addr(m, RAVU_P2P_STUN_ATTR_CHANGED_ADDR, 0, "198.51.100.2", 3479);
         }},
        {"TURN allocate, first", RAVU_P2P_STUN_ALLOCATE_REQUEST, RAVU_P2P_STUN_MAGIC, 0,
         [](ravu_p2p_stun_msg* m) {
             // The requested protocol number sits in the attribute's top byte, hence the shift by
             // 24.
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_REQ_TRANSPORT, 17u << 24), 0);
             add_text(m, RAVU_P2P_STUN_ATTR_SOFTWARE, "ravu p2p");
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_FINGERPRINT, 0), 0);
         }},
        {"TURN challenge", kAllocateError, RAVU_P2P_STUN_MAGIC, 0,
         [](ravu_p2p_stun_msg* m) {
             const uv_buf_t reason = text_buf("Unauthorized");
             ASSERT_EQ(ravu_p2p_stun_msg_add_errcode_attr(m, 401, &reason), 0);
             add_text(m, RAVU_P2P_STUN_ATTR_REALM, kTurnRealm);
             add_text(m, RAVU_P2P_STUN_ATTR_NONCE, kNonce);
         }},
        {"TURN allocate, long-term", RAVU_P2P_STUN_ALLOCATE_REQUEST, RAVU_P2P_STUN_MAGIC, 2,
         [](ravu_p2p_stun_msg* m) {
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_REQ_TRANSPORT, 17u << 24), 0);
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_LIFETIME, 600), 0);
             add_long_term(m);
         }},
        {"TURN allocate answer", kAllocateResponse, RAVU_P2P_STUN_MAGIC, 2,
         [](ravu_p2p_stun_msg* m) {
             add_addr(m, RAVU_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 1, "203.0.113.5", 49152);
             add_addr(m, RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, "198.51.100.77", 50001);
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_LIFETIME, 600), 0);
             add_integrity_and_fingerprint(m);
         }},
        {"TURN refresh, release", RAVU_P2P_STUN_REFRESH_REQUEST, RAVU_P2P_STUN_MAGIC, 2,
         [](ravu_p2p_stun_msg* m) {
             ASSERT_EQ(ravu_p2p_stun_msg_add_uint_attr(m, RAVU_P2P_STUN_ATTR_LIFETIME, 0), 0);
             add_long_term(m);
         }},
        {"TURN permission, two peers", kCreatePermission, RAVU_P2P_STUN_MAGIC, 2,
         [](ravu_p2p_stun_msg* m) {
             // Two peer addresses of the same attribute type, one IPv4 and one IPv6, each with
             // port 0.
             add_addr(m, RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, "198.51.100.9", 0);
             add_addr(m, RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, "2001:db8::9", 0);
             add_long_term(m);
         }},
        {"TURN send, odd data", kSendIndication, RAVU_P2P_STUN_MAGIC, 0,
         [](ravu_p2p_stun_msg* m) {
             add_addr(m, RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, "198.51.100.9", 40000);
             // Seven bytes of data, so the attribute needs one byte of padding.
             const std::array<uint8_t, 7> data = {0x51, 0, 0, 0, 0xFF, 0x80, 0x01};
             ASSERT_EQ(ravu_p2p_stun_msg_add_binary_attr(m, RAVU_P2P_STUN_ATTR_DATA, data.data(),
                                                         static_cast<uint16_t>(data.size())),
                       0);
         }},
        {"TURN keepalive, empty data", kSendIndication, RAVU_P2P_STUN_MAGIC, 0,
         [](ravu_p2p_stun_msg* m) {
             add_addr(m, RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, "2001:db8::9", 40001);
             // A null pointer with length 0 makes an empty DATA attribute.
             ASSERT_EQ(ravu_p2p_stun_msg_add_binary_attr(m, RAVU_P2P_STUN_ATTR_DATA, nullptr, 0), 0);
         }},
    };
    return kCases;
}

// A transaction id per message: a fixed prefix and the message's index.
std::array<uint8_t, 12> tsx_of(size_t i)
{
    // The last byte is the case index, so ids differ between cases; an index above 255 would wrap.
    std::array<uint8_t, 12> id = {'U', 'V', 'A', 'R', 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0};
    id[11] = static_cast<uint8_t>(i);
    return id;
}

class StunGolden : public ::testing::Test
{
protected:
    stuntest::QuietCodec quiet_;
};

TEST_F(StunGolden, MessagesAreByteForByteTheGoldenOnes)
{
    std::string produced;
    for (size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE(c.what);
        std::array<uint8_t, 12> id = tsx_of(i);
        ravu_p2p_stun_msg* raw = nullptr;
        // A fresh message for each case, with its own type, magic and transaction id.
        ASSERT_EQ(ravu_p2p_stun_msg_create(c.type, c.magic, id.data(), &raw), 0);
        MsgPtr msg(raw);
        c.attrs(msg.get());
        std::vector<uint8_t> lt;
        // Cases without a key get an empty buffer, and a null key pointer is passed to the
        // encoder.
        const uv_buf_t key = c.key != 0 ? key_buf(c.key, &lt) : uv_buf_t{};
        std::vector<uint8_t> out;
        ASSERT_EQ(stuntest::encode_exact(msg.get(), 1500, c.key != 0 ? &key : nullptr, &out), 0);
        // Each message is appended as one record, and the whole sequence is compared with the
        // golden file once all cases are in.
        ravu_test::append_record(produced, out.data(), out.size());
    }
    ravu_test::expect_golden("stun/messages.bin", produced);
}

TEST_F(StunGolden, GoldenMessagesDecodeAuthenticateAndEncodeAgain)
{
    const std::vector<std::string> packets =
        ravu_test::split_records(ravu_test::golden_bytes("stun/messages.bin"));
    // The golden file must hold one record per case, in table order.
    ASSERT_EQ(packets.size(), cases().size());
    for (size_t i = 0; i < packets.size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes(packets[i].begin(), packets[i].end());
        const uv_buf_t packet = stuntest::buf_of(bytes);
        ravu_p2p_stun_msg* raw = nullptr;
        // Decoded as a datagram, with the packet check on.
        ASSERT_EQ(ravu_p2p_stun_msg_decode(&packet, RAVU_P2P_STUN_IS_DATAGRAM | RAVU_P2P_STUN_CHECK_PACKET,
                                           &raw, nullptr, nullptr),
                  0);
        MsgPtr msg(raw);
        EXPECT_EQ(msg->type, c.type);
        EXPECT_EQ(msg->magic, c.magic);
        const std::array<uint8_t, 12> id = tsx_of(i);
        EXPECT_EQ(memcmp(msg->tsx_id, id.data(), id.size()), 0);
        std::vector<uint8_t> lt;
        const uv_buf_t key = c.key != 0 ? key_buf(c.key, &lt) : uv_buf_t{};
        if (c.key != 0) {
            const auto* k = reinterpret_cast<const uint8_t*>(key.base);
            // Requests are authenticated with a username: the one case 0 puts in when the ICE key
            // is used, and kTurnUser when the long-term key is used. Responses are authenticated
            // without a username.
            if ((c.type & RAVU_P2P_STUN_CLASS_MASK) == RAVU_P2P_STUN_REQUEST_CLASS) {
                const char* user = c.key == 1 ? "Xk2p:7hQz" : kTurnUser;
                EXPECT_EQ(ravu_p2p_stun_authenticate_request(&packet, msg.get(), user, k, key.len), 0);
            } else {
                EXPECT_EQ(ravu_p2p_stun_authenticate_response(&packet, msg.get(), k, key.len), 0);
            }
        }
        std::vector<uint8_t> again;
        ASSERT_EQ(stuntest::encode_exact(msg.get(), 1500, c.key != 0 ? &key : nullptr, &again), 0);
        // A result of -1 means no byte differs, so the re-encoding equals the golden record.
        EXPECT_EQ(ravu_test::first_difference(std::string(again.begin(), again.end()), packets[i]), -1);
    }
}

// The decoded values, not only the bytes: the XOR addresses and the 64-bit
// tie-breaker come back as they were put in.
TEST_F(StunGolden, GoldenValuesComeBack)
{
    const std::vector<std::string> packets =
        ravu_test::split_records(ravu_test::golden_bytes("stun/messages.bin"));
    ASSERT_EQ(packets.size(), cases().size());
    auto decode = [&](size_t i) {
        const std::vector<uint8_t> bytes(packets[i].begin(), packets[i].end());
        const uv_buf_t packet = stuntest::buf_of(bytes);
        ravu_p2p_stun_msg* raw = nullptr;
        // Decoded without the packet check, since only the values matter here.
        EXPECT_EQ(ravu_p2p_stun_msg_decode(&packet, RAVU_P2P_STUN_IS_DATAGRAM, &raw, nullptr, nullptr), 0);
        return MsgPtr(raw);
    };
    {
        // Case 0 carries the tie-breaker and the priority.
        MsgPtr m = decode(0);
        ASSERT_TRUE(m);
        const auto* tie = reinterpret_cast<const ravu_p2p_stun_uint64_attr*>(
            ravu_p2p_stun_msg_find_attr(m.get(), RAVU_P2P_STUN_ATTR_ICE_CONTROLLING, 0));
        ASSERT_NE(tie, nullptr);
        EXPECT_EQ(ravu_p2p_stun_uint64_attr_value(tie), 0xF00DFACEC0FFEE01ull);
        const auto* prio = reinterpret_cast<const ravu_p2p_stun_uint_attr*>(
            ravu_p2p_stun_msg_find_attr(m.get(), RAVU_P2P_STUN_ATTR_PRIORITY, 0));
        ASSERT_NE(prio, nullptr);
        EXPECT_EQ(prio->value, 0x6E7F1EFFu);
    }
    // Each entry gives the case index, the attribute type and the address put in. For example,
    // index 5 is the RFC 3489 answer, whose CHANGED_ADDR was added without XOR.
    const struct {
        size_t index;
        uint16_t type;
        const char* ip;
        uint16_t port;
    } addrs[] = {
        {1, RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, "203.0.113.77", 61999},
        {2, RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, "2001:db8:1234:5678:9abc:def0:1357:2468", 443},
        {5, RAVU_P2P_STUN_ATTR_CHANGED_ADDR, "198.51.100.2", 3479},
        {9, RAVU_P2P_STUN_ATTR_XOR_RELAYED_ADDR, "203.0.113.5", 49152},
        {11, RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR, "198.51.100.9", 0},
    };
    for (const auto& a : addrs) {
        SCOPED_TRACE(a.ip);
        MsgPtr m = decode(a.index);
        ASSERT_TRUE(m);
        const auto* attr = reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(
            ravu_p2p_stun_msg_find_attr(m.get(), a.type, 0));
        ASSERT_NE(attr, nullptr);
        const ravu_p2p_sockaddr want = addr(a.ip, a.port);
        // The decoded address must equal the one parsed from the same ip and port.
        EXPECT_TRUE(sockaddr_equal(&attr->sockaddr, &want));
    }
}

} // namespace

} // namespace stun_golden_test
