// STUN sessions on a real event loop with an in-test transport: challenges,
// the response cache, response authentication and the retransmission schedule.
#include "p2p/digest/md5.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_auth.h"
#include "p2p/stun/stun_session.h"

#include "stun_loop_util.h"
#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace stun_session_test
{

using stuntest::MsgPtr;
using stuntest::text_buf;

namespace
{

// Drives STUN sessions on a real libuv loop without sockets. Each Harness owns one session whose
// send callback records every packet, with its destination, token and loop time, into sent; its
// request handler counts requests and answers them. Tests pass packets between harnesses or build
// server answers with response_to, feed them back through on_rx_pkt, and judge the outcome by the
// returned code, by sent and by the completion statuses. The credential callbacks read and write
// the Harness's cred, so short_term or long_term is called before a request is sent or checked.
// Timing cases run the loop with run_until and compare the recorded loop times.
struct Sent {
    std::vector<uint8_t> packet;
    ravu_p2p_sockaddr dst;
    void* token;
    uint64_t at_ms;
};

// One session with recording callbacks and a configurable credential.
class Harness
{
public:
    // rto goes straight into the session config. The default of 20 ms keeps retransmissions short
    // enough for the timing tests.
    explicit Harness(uv_loop_t* loop, uint16_t rto = 20) : loop_(loop)
    {
        ravu_p2p_stun_session_cfg cfg;
        ravu_p2p_stun_session_cfg_default(&cfg);
        cfg.loop = loop;
        cfg.rto = rto;
        cfg.use_fingerprint = 1;
        cfg.on_send_msg = [](ravu_p2p_stun_session* s, void* token, const uv_buf_t* packet,
                             const ravu_p2p_sockaddr* dst) {
            auto* self = static_cast<Harness*>(ravu_p2p_stun_session_get_user_data(s));
            const auto* p = reinterpret_cast<const uint8_t*>(packet->base);
            self->sent.push_back(
                {std::vector<uint8_t>(p, p + packet->len), *dst, token, uv_now(self->loop_)});
            return 0;
        };
        cfg.on_rx_request = [](ravu_p2p_stun_session* s, void* token, const ravu_p2p_stun_msg* req,
                               const ravu_p2p_sockaddr* src) {
            auto* self = static_cast<Harness*>(ravu_p2p_stun_session_get_user_data(s));
            ++self->requests;
            // Answers each request that reaches it with an empty success response sent back to its
            // source; requests counts how often a fresh request got this far.
            return ravu_p2p_stun_session_send_respond(s, token, req, nullptr, 0, nullptr, src);
        };
        cfg.on_request_complete = [](ravu_p2p_stun_session* s, void*, ravu_p2p_stun_req*, int status,
                                     const ravu_p2p_stun_msg*, const ravu_p2p_sockaddr*) {
            auto* self = static_cast<Harness*>(ravu_p2p_stun_session_get_user_data(s));
            self->status.push_back(status);
            // Only the last completion time is kept; the schedule test reads it as the end of the
            // final wait.
            self->completed_at = uv_now(self->loop_);
        };
        ravu_p2p_stun_session_create(&cfg, &session);
        ravu_p2p_stun_session_set_user_data(session, this);
        ravu_p2p_stun_cred_cb cb{};
        cb.user_data = this;
        cb.get_cred = [](void* ud, int, int, const char*, ravu_p2p_stun_cred* cred) {
            auto* self = static_cast<Harness*>(ud);
            *cred = self->cred;
            return 0;
        };
        cb.set_cred = [](void* ud, const char* realm, size_t realm_len, const char* nonce, size_t nonce_len) {
            auto* self = static_cast<Harness*>(ud);
            // A challenge overwrites realm and nonce and rebuilds the key, so the key follows the
            // challenge's realm. Only long_term sets the password used in that key.
            snprintf(self->cred.realm, sizeof(self->cred.realm), "%.*s", static_cast<int>(realm_len), realm);
            snprintf(self->cred.nonce, sizeof(self->cred.nonce), "%.*s", static_cast<int>(nonce_len), nonce);
            self->long_term_key();
            return 0;
        };
        ravu_p2p_stun_session_set_credential(session, &cb);
        // Default source for feed. Sends are only recorded, so this address is never contacted.
        ravu_p2p_convert_sockaddr3(&peer, "192.0.2.1", 3478);
    }
    ~Harness()
    {
        ravu_p2p_stun_session_destroy(session);
        ravu_p2p_stun_msg_reset(&req.msg);
    }

    void short_term(const char* user, const char* password)
    {
        cred = {};
        cred.type = RAVU_P2P_STUN_CRED_SHORT_TERM;
        snprintf(cred.username, sizeof(cred.username), "%s", user);
        // A short-term key is the password bytes as they are, without hashing, realm or nonce.
        cred.key_len = static_cast<uint32_t>(strlen(password));
        memcpy(cred.key, password, cred.key_len);
    }
    void long_term(const char* user, const char* password)
    {
        cred = {};
        cred.type = RAVU_P2P_STUN_CRED_LONG_TERM;
        snprintf(cred.username, sizeof(cred.username), "%s", user);
        password_ = password;
        long_term_key();
    }
    void long_term_key()
    {
        // MD5 of username:realm:password into the 16-byte key; it is called again whenever the
        // realm changes.
        const std::string input = std::string(cred.username) + ":" + cred.realm + ":" + password_;
        ravu_p2p_md5_context ctx;
        ravu_p2p_md5_init(&ctx);
        ravu_p2p_md5_update(&ctx, input.data(), input.size());
        ravu_p2p_md5_final(&ctx, cred.key);
        cred.key_len = 16;
    }

    int send_binding()
    {
        // Clears attributes left from a previous send, so each Binding starts from a bare message.
        // A re-send writes its new transaction id back into req.msg, as the challenge test checks.
        ravu_p2p_stun_msg_reset(&req.msg);
        req.msg.type = RAVU_P2P_STUN_BINDING_REQUEST;
        sockaddr_cp(&req.dst, &peer);
        // The token 1 is only recorded with each packet in Sent.
        return ravu_p2p_stun_session_send_request(session, reinterpret_cast<void*>(1), &req);
    }

    MsgPtr decode_sent(size_t i) const
    {
        const uv_buf_t buf = stuntest::buf_of(sent.at(i).packet);
        ravu_p2p_stun_msg* msg = nullptr;
        EXPECT_EQ(ravu_p2p_stun_msg_decode(&buf, RAVU_P2P_STUN_IS_DATAGRAM | RAVU_P2P_STUN_CHECK_PACKET, &msg,
                                           nullptr, nullptr),
                  0);
        return MsgPtr(msg);
    }

    int feed(const std::vector<uint8_t>& packet, const ravu_p2p_sockaddr* from = nullptr)
    {
        const uv_buf_t buf = stuntest::buf_of(packet);
        // The return value is the session's verdict: 0 when a packet is taken or ignored, or a
        // STUN error code such as 401 or 420, which the tests compare directly.
        return ravu_p2p_stun_session_on_rx_pkt(session, nullptr, &buf, nullptr,
                                               from != nullptr ? from : &peer);
    }

    ravu_p2p_stun_session* session = nullptr;
    ravu_p2p_stun_req req{};
    ravu_p2p_stun_cred cred{};
    ravu_p2p_sockaddr peer{};
    std::vector<Sent> sent;
    std::vector<int> status;
    uint64_t completed_at = 0;
    int requests = 0;

private:
    uv_loop_t* loop_;
    std::string password_;
};

// A response to the request in packet, as a server would build it.
std::vector<uint8_t> response_to(const std::vector<uint8_t>& request, uint32_t code, const char* realm,
                                 const char* nonce, const std::vector<uint8_t>& key = {})
{
    const uv_buf_t in = stuntest::buf_of(request);
    ravu_p2p_stun_msg* raw = nullptr;
    EXPECT_EQ(ravu_p2p_stun_msg_decode(&in, 0, &raw, nullptr, nullptr), 0);
    MsgPtr req(raw);
    ravu_p2p_stun_msg* resp = nullptr;
    // Code 0 gives a success response; any other code gives an error response carrying that code.
    EXPECT_EQ(ravu_p2p_stun_msg_create_response(req.get(), code, nullptr, &resp), 0);
    MsgPtr response(resp);
    if (realm != nullptr) {
        const uv_buf_t r = text_buf(realm);
        ravu_p2p_stun_msg_add_string_attr(response.get(), RAVU_P2P_STUN_ATTR_REALM, &r);
    }
    if (nonce != nullptr) {
        const uv_buf_t n = text_buf(nonce);
        ravu_p2p_stun_msg_add_string_attr(response.get(), RAVU_P2P_STUN_ATTR_NONCE, &n);
    }
    ravu_p2p_sockaddr mapped{};
    ravu_p2p_convert_sockaddr3(&mapped, "203.0.113.5", 40000);
    ravu_p2p_stun_msg_add_sockaddr_attr(response.get(), RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &mapped);
    if (!key.empty()) {
        // MESSAGE-INTEGRITY is added only when a key is given, and encode_exact then signs with
        // that key. With an empty key the response is unsigned.
        ravu_p2p_stun_msg_add_msgint_attr(response.get());
    }
    std::vector<uint8_t> out;
    const uv_buf_t k = stuntest::buf_of(key);
    EXPECT_EQ(stuntest::encode_exact(response.get(), 1500, key.empty() ? nullptr : &k, &out), 0);
    return out;
}

class StunSession : public ::testing::Test
{
protected:
    void SetUp() override { quiet_ = ravu_p2p_log_set_quiet(1); }
    void TearDown() override { ravu_p2p_log_set_quiet(quiet_); }
    stuntest::TestLoop loop;
    int quiet_ = 0;
};

std::string text_attr(const ravu_p2p_stun_msg* msg, uint16_t type)
{
    const auto* a =
        reinterpret_cast<const ravu_p2p_stun_string_attr*>(ravu_p2p_stun_msg_find_attr(msg, type, 0));
    return a != nullptr ? std::string(a->value.base, a->value.len) : "<none>";
}

// Only a challenge carrying exactly the stored realm and nonce completes the
// request; any other value, a prefix or an extension of the stored one
// included, is answered once with the received values.
TEST_F(StunSession, LongTermChallengeIsAnsweredOnce)
{
    // One challenge scenario. first_code is the first answer. realm and nonce go into both
    // answers. second_code answers the re-sent request. expect_resends is 0 or 1.
    struct Case {
        const char* name;
        uint32_t first_code;
        bool known_realm; // the credential already holds realm "RR" and nonce "N1"
        const char* realm;
        const char* nonce;
        uint32_t second_code; // 0: success; the answer to the re-sent request
        int expect_resends;
        int expect_status;
    } cases[] = {
        {"401 then success", 401, false, "RR", "N1", 0, 1, 0},
        {"401 twice completes with 401", 401, false, "RR", "N1", 401, 1, 401},
        {"438 with a new nonce re-sends", 438, true, "RR", "N2", 0, 1, 0},
        {"438 with the stored nonce completes", 438, true, "RR", "N1", 0, 0, 438},
        {"401 with the stored realm and nonce completes", 401, true, "RR", "N1", 0, 0, 401},
        {"438 with a prefix of the stored nonce re-sends", 438, true, "RR", "N", 0, 1, 0},
        {"438 extending the stored nonce re-sends", 438, true, "RR", "N12", 0, 1, 0},
        {"401 with a prefix of the stored realm re-sends", 401, true, "R", "N1", 0, 1, 0},
        {"401 extending the stored realm re-sends", 401, true, "RRR", "N1", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(loop.get());
        h.long_term("alice", "secret");
        if (c.known_realm) {
            snprintf(h.cred.realm, sizeof(h.cred.realm), "RR");
            // With the realm known, the key is rebuilt for RR, so the first request already goes
            // out signed with USERNAME and MESSAGE-INTEGRITY.
            snprintf(h.cred.nonce, sizeof(h.cred.nonce), "N1");
            h.long_term_key();
        }
        ASSERT_EQ(h.send_binding(), 0);
        ASSERT_EQ(h.sent.size(), 1u);
        {
            MsgPtr first = h.decode_sent(0);
            // Without a realm the first request carries no credentials.
            EXPECT_EQ(text_attr(first.get(), RAVU_P2P_STUN_ATTR_USERNAME),
                      c.known_realm ? "alice" : "<none>");
            EXPECT_EQ(ravu_p2p_stun_msg_find_attr(first.get(), RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0) !=
                          nullptr,
                      c.known_realm);
        }
        const std::vector<uint8_t> first_packet = h.sent[0].packet;
        EXPECT_EQ(h.feed(response_to(first_packet, c.first_code, c.realm, c.nonce)), 0);
        // A challenge either re-sends once or completes the request. For example, 438 with the
        // stored N1 sends nothing more and completes with 438.
        ASSERT_EQ(h.sent.size(), 1u + c.expect_resends);
        if (c.expect_resends == 1) {
            MsgPtr again = h.decode_sent(1);
            // Bytes 8 to 19 of a STUN header hold the transaction id; the re-sent request must
            // carry a new one.
            EXPECT_NE(memcmp(again->tsx_id, first_packet.data() + 8, 12), 0);
            EXPECT_EQ(memcmp(again->tsx_id, h.req.msg.tsx_id, 12), 0); // written back into the descriptor
            EXPECT_EQ(text_attr(again.get(), RAVU_P2P_STUN_ATTR_USERNAME), "alice");
            EXPECT_EQ(text_attr(again.get(), RAVU_P2P_STUN_ATTR_REALM), c.realm);
            EXPECT_EQ(text_attr(again.get(), RAVU_P2P_STUN_ATTR_NONCE), c.nonce);
            const uv_buf_t buf = stuntest::buf_of(h.sent[1].packet);
            // By now set_cred has rebuilt the key from the challenge's realm, so h.cred.key is the
            // key the re-sent request must verify with.
            EXPECT_EQ(
                ravu_p2p_stun_authenticate_request(&buf, again.get(), "alice", h.cred.key, h.cred.key_len),
                0);
            const std::vector<uint8_t> key(h.cred.key, h.cred.key + h.cred.key_len);
            // Only a success answer is signed. An unsigned 401 to the re-send must complete the
            // request with 401, not start another round.
            EXPECT_EQ(h.feed(response_to(h.sent[1].packet, c.second_code, c.realm, c.nonce,
                                         c.second_code == 0 ? key : std::vector<uint8_t>())),
                      0);
        }
        // Every case ends in exactly one completion.
        ASSERT_EQ(h.status.size(), 1u);
        EXPECT_EQ(h.status[0], c.expect_status);
    }
}

TEST_F(StunSession, RetransmittedRequestGetsTheCachedResponse)
{
    Harness server(loop.get());
    server.short_term("bob", "pw");
    Harness client(loop.get());
    // Both sides use the same user and password, so the server accepts the client's
    // MESSAGE-INTEGRITY and the client accepts the server's signed answer.
    client.short_term("bob", "pw");
    ASSERT_EQ(client.send_binding(), 0);
    const std::vector<uint8_t> request = client.sent.at(0).packet;
    EXPECT_EQ(server.feed(request), 0);
    ASSERT_EQ(server.requests, 1);
    ASSERT_EQ(server.sent.size(), 1u);
    // The same request from another address within 3 s: the same answer goes there.
    ravu_p2p_sockaddr other{};
    ravu_p2p_convert_sockaddr3(&other, "198.51.100.9", 5000);
    EXPECT_EQ(server.feed(request, &other), 0);
    // requests stays at 1: the cached answer is replayed without calling on_rx_request.
    EXPECT_EQ(server.requests, 1);
    ASSERT_EQ(server.sent.size(), 2u);
    EXPECT_EQ(sockaddr_equal(&server.sent[1].dst, &other), 1);
    // The replay is byte-identical to the first answer, so it is the stored packet, not a newly
    // built response.
    EXPECT_EQ(server.sent[1].packet, server.sent[0].packet);
    // The signed response completes the client's request.
    EXPECT_EQ(client.feed(server.sent[1].packet), 0);
    ASSERT_EQ(client.status.size(), 1u);
    EXPECT_EQ(client.status[0], 0);
    // A request with a wrong key is refused and not answered.
    Harness intruder(loop.get());
    intruder.short_term("bob", "wrong");
    ASSERT_EQ(intruder.send_binding(), 0);
    // 401 comes back to the caller, yet sent stays at 2 and the handler count does not move.
    EXPECT_EQ(server.feed(intruder.sent.at(0).packet), 401);
    EXPECT_EQ(server.requests, 1);
    // After 3 s the cache is gone and the request is served anew.
    ASSERT_TRUE(loop.run_until([&] { return false; }, std::chrono::milliseconds(3100)) == false);
    EXPECT_EQ(server.feed(request), 0);
    EXPECT_EQ(server.requests, 2);
}

TEST_F(StunSession, BadResponsesAreDroppedAndTheTransactionRuns)
{
    Harness client(loop.get());
    client.short_term("carol", "pw");
    ASSERT_EQ(client.send_binding(), 0);
    const std::vector<uint8_t> request = client.sent.at(0).packet;
    // The short-term key is the raw password, so 'p','w' signs what the client accepts.
    const std::vector<uint8_t> good_key = {'p', 'w'};
    // Wrong MESSAGE-INTEGRITY: dropped.
    EXPECT_EQ(client.feed(response_to(request, 0, nullptr, nullptr, {'x', 'y'})), 401);
    // ERROR-CODE 100, signed: ignored. Unsigned it would not even get that far.
    EXPECT_EQ(client.feed(response_to(request, 100, nullptr, nullptr)), 401);
    // Signed ERROR-CODE 100 passes authentication and returns 0, yet status stays empty: the
    // transaction neither completes nor ends.
    EXPECT_EQ(client.feed(response_to(request, 100, nullptr, nullptr, good_key)), 0);
    // A response to another transaction: dropped.
    std::vector<uint8_t> stray = response_to(request, 0, nullptr, nullptr, good_key);
    // Byte 12 lies inside the transaction id (bytes 8 to 19), so the flipped copy matches no open
    // transaction.
    stray[12] ^= 1;
    EXPECT_EQ(client.feed(stray), 0);
    EXPECT_TRUE(client.status.empty());
    // The request is still being retransmitted.
    ASSERT_TRUE(loop.run_until([&] { return client.sent.size() >= 3; }, std::chrono::seconds(2)));
    // Retransmissions repeat the original byte for byte, same transaction id included, so the late
    // answer below still matches.
    EXPECT_EQ(client.sent[1].packet, request);
    EXPECT_EQ(client.feed(response_to(request, 0, nullptr, nullptr, good_key)), 0);
    ASSERT_EQ(client.status.size(), 1u);
    EXPECT_EQ(client.status[0], 0);
}

TEST_F(StunSession, BadRequestsAreAnsweredWithTheirErrors)
{
    Harness server(loop.get());
    server.short_term("dave", "pw");
    std::vector<uint8_t> unknown = stuntest::unhex("000100082112a442"
                                                   "000102030405060708090a0b"
                                                   "0026000400000000");
    // 420 is returned and an answer is sent, unlike the 401 case below.
    EXPECT_EQ(server.feed(unknown), 420);
    ASSERT_EQ(server.sent.size(), 1u);
    MsgPtr err = server.decode_sent(0);
    // 0x0111 is the Binding error response type.
    EXPECT_EQ(err->type, 0x0111);
    const auto* ua = reinterpret_cast<const ravu_p2p_stun_unknown_attr*>(
        ravu_p2p_stun_msg_find_attr(err.get(), RAVU_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 0));
    ASSERT_NE(ua, nullptr);
    EXPECT_EQ(ua->types[0], 0x0026);
    // No USERNAME: refused without an answer.
    std::vector<uint8_t> anonymous = stuntest::unhex("000100002112a442000102030405060708090a0b");
    EXPECT_EQ(server.feed(anonymous), 401);
    // Still one packet: the anonymous request was not answered.
    EXPECT_EQ(server.sent.size(), 1u);
}

class StunSessionSlow : public StunSession
{
};

// The whole schedule in real time: 12 sends 20, 40, ... 5000, 5000, 5000 ms
// apart, then 1600 ms to the failure. An RTO of 5 behaves as 20.
TEST_F(StunSessionSlow, RetransmissionSchedule)
{
    Harness client(loop.get(), 5);
    ASSERT_EQ(client.send_binding(), 0);
    // The full schedule sums to 21700 ms. The doubling waits 20 + 40 + ... + 2560 add up to 5100,
    // then come three waits of 5000 and a final 1600. The 30 s limit leaves room.
    ASSERT_TRUE(loop.run_until([&] { return !client.status.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(client.status[0], RAVU_P2P_ESTUNTIMEDOUT);
    // The original send plus 11 retransmissions.
    ASSERT_EQ(client.sent.size(), 12u);
    const uint64_t waits[] = {20, 40, 80, 160, 320, 640, 1280, 2560, 5000, 5000, 5000, 1600};
    for (size_t i = 0; i < 12; ++i) {
        // The twelfth wait runs from the last send to the completion callback.
        const uint64_t end = i + 1 < 12 ? client.sent[i + 1].at_ms : client.completed_at;
        const uint64_t wait = end - client.sent[i].at_ms;
        // Loop time: a late timer delays the rest but never shortens a wait.
        EXPECT_GE(wait, waits[i]) << "wait " << i;
        // 250 ms of slack per wait absorbs loop and timer lateness.
        EXPECT_LE(wait, waits[i] + 250) << "wait " << i;
        // Every retransmission repeats the first packet byte for byte.
        EXPECT_EQ(client.sent[i].packet, client.sent[0].packet);
    }
}

} // namespace

} // namespace stun_session_test
