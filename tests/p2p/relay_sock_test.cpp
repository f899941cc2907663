// TCP and UDP relay sockets against the independent relay double
// (tools/cloudsim/relay_server.py): handshake, refusals, reassembly, the UDP
// sender check, data and heartbeats.
#include "common/hex.h"
#include "common/wait_until.h"
#include "relay_peers.h"
#include "relay_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace relaytest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A data frame (TCP) or bare datagram (UDP) of payload, as injected hex.
std::string data_frame_hex(const std::string& payload)
{
    // Builds an eight-byte header and then the payload, zero-padded to a multiple of 4. Byte 3
    // counts 4 plus the padded payload, and byte 7 holds the unpadded size. For "one", the padding
    // is (4 - 3 % 4) % 4 = 1, so byte 3 is 8, byte 7 is 3, and the frame is 12 bytes in all. For
    // "two!", the padding is 0 and byte 3 is again 8. Both counts are single chars, so payloads
    // must stay short enough to fit them.
    std::string frame = {
        '\xF6', '\x00', '\x00', static_cast<char>(4 + payload.size() + (4 - payload.size() % 4) % 4),
        '\x00', '\x07', '\x00', static_cast<char>(payload.size())};
    frame += payload;
    frame.append((4 - payload.size() % 4) % 4, '\0');
    return ravu_test::to_hex(frame.data(), frame.size());
}

// A typed fixture that runs once per socket kind. K supplies the double's port and the create,
// send and destroy calls, so one test body covers both TCP and UDP. Each start() replaces the
// double and creates a new socket. A test that starts twice must therefore destroy the socket,
// drain the loop and clear the recorded status and data in between, as the tests below do.
template <class K> class RelaySockPeer : public ::testing::Test
{
protected:
    // Starts a double with knobs and a socket of this kind to it.
    bool start(const std::vector<std::string>& knobs, bool echo = false, uint32_t client_type = 0,
               const Token& token = Token{}, const std::string& own_id = "own-A")
    {
        RelayOptions o;
        o.knobs = knobs;
        o.echo = echo;
        // The double is handed the same token the socket is created with.
        o.tokens = {token};
        // Assigning here destroys any previous double. If ok() is false the new one did not start,
        // and the caller prints its output.
        double_ = std::make_unique<RelayDouble>(o);
        if (!double_->ok()) {
            return false;
        }
        // A zero from create means the socket exists. Status and data then arrive only as the loop
        // runs, so callers wait for them with run_until.
        return owner_.create(loop_.get(), token, "127.0.0.1", K::port(*double_), client_type, own_id) == 0;
    }
    bool run_until(const std::function<bool()>& done, milliseconds limit = ravu_test::kHungRunLimit)
    {
        // Callers treat the result as whether done() became true within limit. A predicate that is
        // always false makes this run the loop for the whole limit, which the tests use to check
        // that nothing more arrives.
        return loop_.run_until(done, limit);
    }
    void TearDown() override
    {
        // destroy() does nothing when the socket is already gone, so tests that destroyed it
        // themselves can still end here.
        owner_.destroy();
        loop_.drain();
    }

    // Declared first, so it is destroyed last and the capture spans the socket's teardown.
    LogCapture log_;
    stuntest::TestLoop loop_;
    SockOwner<K> owner_;
    std::unique_ptr<RelayDouble> double_;
};

using Kinds = ::testing::Types<TcpKind, UdpKind>;
TYPED_TEST_SUITE(RelaySockPeer, Kinds);

// How the double makes a streaming socket fail at once.
template <class K> std::string failing_knob()
{
    // TCP is made to fail by the double closing after the complete step; UDP by a three-byte
    // datagram injected after it.
    return std::string(K::name) == "tcp" ? "close_after=complete" : "inject=010203";
}

TYPED_TEST(RelaySockPeer, BothEndsHandshakeAsTheDoubleExpectsAndReportEachStatusOnce)
{
    // Both client types run in one test, each against its own double and socket. The clears at the
    // end of the loop reset what the first run recorded.
    for (uint32_t client_type : {0u, 1u}) {
        SCOPED_TRACE(client_type);
        // An own id that makes the request body whole AES blocks: 16 bytes of padding.
        const size_t base = std::string(R"({"clientType":0,"method":"request","devId":"","uId":"peer-B",)"
                                        R"("authorization":"random=")")
                                .size() +
                            33;
        // base is the request body without the own id. An own id of 32 - base % 16 characters lies
        // in 17..32 and brings the body to a multiple of 16. For example, a base of 118 gives an
        // id of 26 and a body of 144.
        const std::string own_id(16 - base % 16 + 16, 'A');
        // Client type 1 runs against a double that makes the socket fail right after streaming, so
        // that a failure following success is checked as well.
        const std::vector<std::string> knobs = client_type == 0
                                                   ? std::vector<std::string>{}
                                                   : std::vector<std::string>{failing_knob<TypeParam>()};
        // Echo is on so that client type 0 gets its datagram back.
        ASSERT_TRUE(this->start(knobs, true, client_type, Token{}, own_id)) << this->double_->output();
        ASSERT_TRUE(this->run_until([&] { return !this->owner_.status.empty(); }))
            << this->double_->transcript_text();
        // A status of 1 means streaming; a -1 reported later means failure.
        EXPECT_EQ(this->owner_.status[0], 1);
        EXPECT_TRUE(this->double_->failed_checks().empty())
            << ::testing::PrintToString(this->double_->failed_checks());

        // The two ids swap places with the client type. Type 0 sends its own id as devId, and type
        // 1 sends it as uId.
        const std::string dev = client_type == 0 ? own_id : "peer-B";
        const std::string uid = client_type == 0 ? "peer-B" : own_id;
        const std::string ids = R"("devId":")" + dev + R"(","uId":")" + uid + "\"";
        // The random must be 32 alphanumerics and the signature 64 lowercase hex digits.
        // regex_match requires the whole body to match, not just part of it.
        const std::regex request(R"(\{"clientType":)" + std::to_string(client_type) +
                                 R"(,"method":"request",)" + ids +
                                 R"(,"authorization":"random=[0-9A-Za-z]{32}"\})");
        const std::regex ack(R"(\{"clientType":)" + std::to_string(client_type) + R"(,"method":"ack",)" +
                             ids + R"(,"statuscode":200,"authorization":"signature=[0-9a-f]{64}"\})");
        int requests = 0;
        int acks = 0;
        for (const Event& e : this->double_->events("body")) {
            const std::string body = str(e, "body");
            const int step = num(e, "step");
            // Only step 0 bodies count as requests and only step 2 bodies as acks. The bool from
            // regex_match adds as 0 or 1.
            requests += step == 0 && std::regex_match(body, request);
            acks += step == 2 && std::regex_match(body, ack);
            // Padding adds 1 to 16 bytes, and a full block when the body is already aligned. A
            // 144-byte body thus ciphers to 160 bytes, and a 150-byte body to 160 as well.
            EXPECT_EQ(num(e, "cipher_size"), static_cast<int>((body.size() / 16 + 1) * 16)) << body;
            if (step == 0) {
                // The own id chosen above makes every request an exact number of blocks, so the
                // full-block padding case is always exercised.
                EXPECT_EQ(body.size() % 16, 0u) << body;
            }
        }
        EXPECT_GE(requests, 1);
        EXPECT_GE(acks, 1);

        if (client_type == 0) {
            // A KCP-shaped datagram: bytes 2-3 hold no more than what follows.
            const std::string kcp("\x01\x00\x00\x03"
                                  "abc",
                                  7);
            // Any return above -1 counts as accepted. Bytes 2-3 announce 3, and exactly 3 bytes
            // follow, so the datagram should come back intact.
            ASSERT_GT(this->owner_.send(kcp), -1);
            ASSERT_TRUE(this->run_until([&] { return !this->owner_.data.empty(); }));
            EXPECT_EQ(this->owner_.data[0], kcp);
            // Receiving data must not add a status report.
            EXPECT_EQ(this->owner_.status, std::vector<int>{1});
        } else {
            ASSERT_TRUE(this->run_until([&] { return this->owner_.status.size() >= 2; }));
            // Runs the loop for 200 ms more, so that a third report, if one came, would show in
            // status.
            this->run_until([] { return false; }, milliseconds(200));
            EXPECT_EQ(this->owner_.status, (std::vector<int>{1, -1}));
        }
        // Tears down before the next client type, whose start() creates a fresh socket in the same
        // owner.
        this->owner_.destroy();
        this->loop_.drain();
        this->owner_.status.clear();
        this->owner_.data.clear();
    }
}

TYPED_TEST(RelaySockPeer, ServerAnswersAreTakenOrRefusedAsTheyDeserve)
{
    // One case holds the double's knobs, the log text that shows the socket's verdict, whether the
    // socket must reach streaming, and a credential that replaces the token's default when
    // non-empty.
    struct Row {
        std::vector<std::string> knobs;
        const char* line; // the socket's verdict in its log
        bool stream;
        std::string credential;
    };
    const Row rows[] = {
        {{}, "handle trovik handshake response success", true, ""},
        {{}, "trovik handshake complete 200 OK", true, "short"},
        {{"response_sig=upper"}, "hmac not match when handling handshake response", false, ""},
        {{"response_sig=wrong"}, "hmac not match when handling handshake response", false, ""},
        // Signatures that are almost right: all 64 digits must match.
        {{"response_sig=near:cut_one"}, "hmac not match when handling handshake response", false, ""},
        {{"response_sig=near:prefix8"}, "hmac not match when handling handshake response", false, ""},
        {{"response_sig=near:half"}, "hmac not match when handling handshake response", false, ""},
        {{"response_sig=near:empty"}, "hmac not match when handling handshake response", false, ""},
        {{"response_sig=near:one_longer"}, "hmac not match when handling handshake response", false, ""},
        {{"response_sig=none"}, "authorization without signature or random", false, ""},
        {{"response_dup=1"}, "skip duplicated handshake pkt", true, ""},
        {{"response_status=400"}, "Bad Request 400", false, ""},
        {{"response_status=1000"}, "session occupied", false, ""},
        {{"response_status=1001"}, "session not exist", false, ""},
        {{"response_unsigned=1"}, "root TLV without signature", false, ""},
        // Frame signatures that are almost right: all 32 bytes, no more, no fewer.
        {{"response_frame_sig=last_char"}, "sig not match", false, ""},
        {{"response_frame_sig=cut_one"}, "root TLV signature of 31 bytes refused", false, ""},
        {{"response_frame_sig=prefix8"}, "root TLV signature of 8 bytes refused", false, ""},
        {{"response_frame_sig=half"}, "root TLV signature of 16 bytes refused", false, ""},
        {{"response_frame_sig=empty"}, "root TLV signature of 0 bytes refused", false, ""},
        {{"response_frame_sig=one_longer"}, "root TLV signature of 33 bytes refused", false, ""},
        {{"response_padding=0"}, "padding size [0] error when decrypt", false, ""},
        {{"response_padding=17"}, "padding size [17] error when decrypt", false, ""},
        {{"response_padding=16"}, "handle trovik handshake response success", true, ""},
        {{"complete_status=201"}, "state change: ACK -> FAILED", false, ""},
        // Taken (3) but not counted before a verified response: the real one
        // then arrives as a duplicate and the socket never streams.
        {{"complete_first=1"}, "trovik handshake complete 200 OK", false, ""},
    };
    // Each row gets its own double, socket and log capture, so log.has() sees only this row's
    // lines.
    for (const Row& r : rows) {
        const std::string what = ::testing::PrintToString(r.knobs) + " " + r.credential;
        SCOPED_TRACE(what);
        Token token;
        if (!r.credential.empty()) {
            token.credential = r.credential;
        }
        LogCapture log;
        ASSERT_TRUE(this->start(r.knobs, false, 0, token)) << this->double_->output();
        // The verdict line must appear before the run limit; otherwise the log is printed.
        ASSERT_TRUE(this->run_until([&] { return log.has(r.line); })) << log.text();
        if (r.stream) {
            ASSERT_TRUE(this->run_until([&] { return !this->owner_.status.empty(); }));
            EXPECT_EQ(this->owner_.status, std::vector<int>{1});
        } else {
            // Refused rows get 300 ms for any status to show up.
            this->run_until([] { return false; }, milliseconds(300));
            // Among the refused rows, only the one whose line says FAILED reports -1. All the
            // others must report nothing within that time, neither success nor failure.
            const std::vector<int> expect = std::string(r.line).find("FAILED") != std::string::npos
                                                ? std::vector<int>{-1}
                                                : std::vector<int>{};
            EXPECT_EQ(this->owner_.status, expect) << log.text();
        }
        // Selects the rows refused over an HMAC or signature check, whose lines contain "match" or
        // "signature".
        if (std::string(r.line).find("match") != std::string::npos ||
            std::string(r.line).find("signature") != std::string::npos) {
            // A refused response is not answered: no ack reaches the server.
            for (const auto& e : this->double_->events("frame")) {
                // Step 2 is the ack, and none may be among the frames the double received.
                EXPECT_NE(num(e, "step"), 2) << this->double_->output();
            }
        }
        // Only the complete_first row takes this branch. Its 200 OK line is logged, yet it must
        // not stream, and the real response that follows must be skipped as a duplicate, with no
        // status at all.
        if (std::string(r.line).find("complete 200") != std::string::npos && !r.stream) {
            EXPECT_TRUE(this->run_until([&] { return log.has("skip duplicated handshake pkt"); }));
            EXPECT_TRUE(this->owner_.status.empty());
        }
        this->owner_.destroy();
        this->loop_.drain();
        this->owner_.status.clear();
    }
}

// A response whose signature does not check: the log says which check failed
// and holds neither the signature received nor the one expected (that one
// would answer the challenge for whoever reads the log).
TYPED_TEST(RelaySockPeer, FailedSignatureCheckLogsNeitherSignature)
{
    // Two ways of sending a wrong signature, each checked on a fresh double and socket.
    for (const char* mode : {"wrong", "upper"}) {
        SCOPED_TRACE(mode);
        LogCapture log;
        ASSERT_TRUE(this->start({std::string("response_sig=") + mode})) << this->double_->output();
        ASSERT_TRUE(this->run_until([&] { return log.has("hmac not match"); })) << log.text();
        // The double records, for each response, the signature it sent and the valid one. Without
        // these events, the checks below would have nothing to compare.
        const std::vector<Event> sigs = this->double_->events("response_sig");
        ASSERT_FALSE(sigs.empty()) << this->double_->transcript_text();
        const std::string text = log.text();
        EXPECT_NE(text.find("hmac not match when handling handshake response: the server's signature does "
                            "not check against its request"),
                  std::string::npos)
            << text;
        for (const Event& e : sigs) {
            const std::string sent = str(e, "sent");
            const std::string valid = str(e, "valid");
            // The valid signature is 64 characters long, so finding it in the log cannot happen by
            // chance on short text.
            ASSERT_EQ(valid.size(), 64u);
            EXPECT_NE(sent, valid);
            // Neither string may occur anywhere in the captured log.
            EXPECT_EQ(text.find(sent), std::string::npos) << "received signature in the log: " << text;
            EXPECT_EQ(text.find(valid), std::string::npos) << "expected signature in the log: " << text;
        }
        // A refused response reports no status.
        EXPECT_TRUE(this->owner_.status.empty());
        this->owner_.destroy();
        this->loop_.drain();
        this->owner_.status.clear();
    }
}

TYPED_TEST(RelaySockPeer, HeartbeatsGoOutEverySecond)
{
    // With heartbeat_ms=200, the double must log at least two heartbeat events within 4 seconds,
    // and the socket must still show only status 1.
    ASSERT_TRUE(this->start({"heartbeat_ms=200"}));
    ASSERT_TRUE(this->run_until([&] { return !this->owner_.status.empty(); }));
    ASSERT_TRUE(this->run_until([&] { return this->double_->events("heartbeat").size() >= 2; }, seconds(4)));
    EXPECT_EQ(this->owner_.status, std::vector<int>{1});
}

using RelayTcpSockPeer = RelaySockPeer<TcpKind>;
using RelayUdpSockPeer = RelaySockPeer<UdpKind>;

TEST_F(RelayTcpSockPeer, FramesSplitAtEveryByteOrCoalescedAreAllHandled)
{
    // tcp_split makes the handshake slow, so it is given 10 seconds.
    ASSERT_TRUE(start({"tcp_split=1"}, true));
    ASSERT_TRUE(run_until([&] { return !owner_.status.empty(); }, seconds(10)));
    ASSERT_EQ(owner_.status, std::vector<int>{1});
    // The echo shows that a data frame survives the split in both directions.
    ASSERT_GT(owner_.send("split echo"), -1);
    ASSERT_TRUE(run_until([&] { return !owner_.data.empty(); }));
    EXPECT_EQ(owner_.data[0], "split echo");
    owner_.destroy();
    loop_.drain();
    owner_.status.clear();
    owner_.data.clear();

    // The complete, two data frames and a heartbeat in one write.
    ASSERT_TRUE(start(
        {"tcp_coalesce=1", "inject=" + data_frame_hex("one") + "," + data_frame_hex("two!") + ",f5000000"}));
    // The complete step, both data frames and the heartbeat arrive in one write. Both payloads
    // must come out in order, and the heartbeat must not end the stream.
    ASSERT_TRUE(run_until([&] { return owner_.data.size() >= 2; }));
    EXPECT_EQ(owner_.data, (std::vector<std::string>{"one", "two!"}));
    EXPECT_EQ(owner_.status, std::vector<int>{1});
}

TEST_F(RelayTcpSockPeer, EarlyDataIsDroppedOversizedFramesFailTheSocketAndSendsAreBounded)
{
    // Data injected before the complete step must never be delivered. Echo is on so that later
    // sends come back.
    ASSERT_TRUE(start({"inject_before_complete=" + data_frame_hex("early")}, true));
    ASSERT_TRUE(run_until([&] { return !owner_.status.empty(); }));
    // An empty send is refused with 1004, the same code as an oversized one.
    EXPECT_EQ(ravu_p2p_tcp_sock_send(owner_.sock, reinterpret_cast<const uint8_t*>(""), 0), 1004);
    const std::string too_long(2041, 'x');
    // 2041 bytes is one more than the largest payload accepted, and 2040 is taken.
    EXPECT_EQ(owner_.send(too_long), 1004);
    const std::string longest(2040, 'y');
    // Three sends happen before the loop runs, so some bytes must still be waiting to be written.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(owner_.send(longest), 0);
    }
    EXPECT_GT(ravu_p2p_tcp_sock_wait_snd_bytes(owner_.sock), 0);
    ASSERT_TRUE(run_until([&] { return owner_.data.size() >= 3; }));
    // Once all three echoes are back, nothing waits to be sent.
    EXPECT_EQ(ravu_p2p_tcp_sock_wait_snd_bytes(owner_.sock), 0);
    for (const std::string& d : owner_.data) {
        EXPECT_EQ(d, longest); // "early" never arrived
    }
    owner_.destroy();
    loop_.drain();
    owner_.status.clear();

    // A header announcing 5000 bytes, more than the receive buffer holds.
    ASSERT_TRUE(start({"inject=f600138800071384" + std::string(64, 'a')}));
    // The socket first streams, then fails on the oversized header, giving status 1 followed by
    // -1.
    ASSERT_TRUE(run_until([&] { return owner_.status.size() >= 2; }));
    EXPECT_EQ(owner_.status, (std::vector<int>{1, -1}));
}

TEST_F(RelayUdpSockPeer, LostResponsesAreCoveredByRepeatedRequestsWithFreshIvs)
{
    // The double drops three responses, so the socket has to repeat its request before it can
    // stream.
    ASSERT_TRUE(start({"response_drop=3"}));
    ASSERT_TRUE(run_until([&] { return !owner_.status.empty(); }));
    EXPECT_EQ(owner_.status, std::vector<int>{1});
    std::set<std::string> ivs;
    std::set<std::string> bodies;
    size_t requests = 0;
    for (const Event& e : double_->events("frame")) {
        if (num(e, "step") == 0) {
            ++requests;
            ivs.insert(str(e, "iv"));
        }
    }
    for (const Event& e : double_->events("body")) {
        if (num(e, "step") == 0) {
            bodies.insert(str(e, "body"));
        }
    }
    // One request per dropped response plus the one answered makes at least 4.
    EXPECT_GE(requests, 4u);
    // Each repeated request carries its own IV, so the set holds as many IVs as there were
    // requests.
    EXPECT_EQ(ivs.size(), requests);
    EXPECT_EQ(bodies.size(), 1u); // the same random in every copy
    EXPECT_TRUE(double_->failed_checks().empty()) << ::testing::PrintToString(double_->failed_checks());
}

TEST_F(RelayUdpSockPeer, OnlyTheServersWellFormedDatagramsCount)
{
    // Short datagrams from another port and another address, a KCP datagram
    // claiming more bytes than it has, then a good one from the server.
    const std::string probe("\x01\x00\x00\x02zz", 6);
    // Everything injected before the probe must be dropped. Only the probe, which comes from the
    // server with a length its bytes cover, may reach data.
    ASSERT_TRUE(start({"inject=port:010203,addr:010203,port:f5000000,0000ffff0102," +
                       ravu_test::to_hex(probe.data(), probe.size())}));
    ASSERT_TRUE(run_until([&] { return !owner_.data.empty(); }));
    // Runs 100 ms more, so that any later datagram would show up in data.
    run_until([] { return false; }, milliseconds(100));
    EXPECT_EQ(owner_.data, std::vector<std::string>{probe});
    EXPECT_EQ(owner_.status, std::vector<int>{1});

    // The exact bytes of a 1400-byte datagram go out and come back.
    std::string big(1400, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The pattern varies from byte to byte, so any reordering or truncation changes the echo;
        // i * 7 + 3 wraps modulo 256 in the char.
        big[i] = static_cast<char>(i * 7 + 3);
    }
    big[0] = 0x01; // a KCP conversation byte, not a frame type
    big[2] = 0x05; // and a length the datagram holds
    big[3] = 0x00;
    owner_.destroy();
    loop_.drain();
    owner_.data.clear();
    owner_.status.clear();
    ASSERT_TRUE(start({}, true));
    ASSERT_TRUE(run_until([&] { return !owner_.status.empty(); }));
    // The UDP send returns the number of bytes sent, where the TCP send above returns 0.
    ASSERT_EQ(owner_.send(big), 1400);
    ASSERT_TRUE(run_until([&] { return !owner_.data.empty(); }));
    EXPECT_EQ(owner_.data[0], big);
    bool seen = false;
    for (const Event& e : double_->events("data")) {
        // The double must have seen the datagram whole, at 1400 bytes.
        seen = seen || num(e, "size") == 1400;
    }
    EXPECT_TRUE(seen);
}

// The double signs with the credential itself, the device with it
// zero-filled to 64 bytes: the same HMAC, as the double checks here.
TEST(RelayDoublePeer, HandshakeKeyIsTheCredentialZeroFilled)
{
    std::string out;
    // self_test must return 0 and report the key property in out, which is printed on failure.
    EXPECT_EQ(RelayDouble::self_test(&out), 0) << out;
    EXPECT_NE(out.find("handshake key property holds"), std::string::npos) << out;
}

// Waits of ten seconds and more.
template <class K> class RelaySockSlow : public RelaySockPeer<K>
{
};
// The same fixture under another suite name, run for both kinds.
TYPED_TEST_SUITE(RelaySockSlow, Kinds);

TYPED_TEST(RelaySockSlow, HeartbeatsEveryFiveSecondsKeepTheSocketAlive)
{
    ASSERT_TRUE(this->start({"heartbeat_ms=5000"}));
    ASSERT_TRUE(this->run_until([&] { return !this->owner_.status.empty(); }));
    // Runs 12 seconds, more than two of the double's 5-second heartbeat intervals, after which
    // status must still be just 1.
    this->run_until([] { return false; }, seconds(12));
    EXPECT_EQ(this->owner_.status, std::vector<int>{1});
}

TYPED_TEST(RelaySockSlow, NoServerHeartbeatForTenSecondsFailsTheSocket)
{
    ASSERT_TRUE(this->start({"heartbeat_ms=0"}));
    ASSERT_TRUE(this->run_until([&] { return !this->owner_.status.empty(); }));
    const auto streaming = std::chrono::steady_clock::now();
    // The socket must fail between 9.5 and 13 seconds after it started streaming.
    ASSERT_TRUE(this->run_until([&] { return this->owner_.status.size() >= 2; }, seconds(13)));
    EXPECT_GE(std::chrono::steady_clock::now() - streaming, milliseconds(9500));
    EXPECT_EQ(this->owner_.status, (std::vector<int>{1, -1}));
    // Every handshake step is logged as 1 and the keepalive as -1.
    EXPECT_TRUE(this->log_.has("connect [1] / response [1] / complete [1] / keepalive [-1]"))
        << this->log_.text();
}

TYPED_TEST(RelaySockSlow, ServerThatNeverAnswersFailsTenSecondsAfterTheRequest)
{
    // Every response is dropped, so the socket never streams, and its first and only report is -1.
    ASSERT_TRUE(this->start({"response_drop=100000"}));
    ASSERT_TRUE(this->run_until([&] { return !this->owner_.status.empty(); }, seconds(13)));
    EXPECT_EQ(this->owner_.status, std::vector<int>{-1});
    // The timeout line starts with the kind's name, tcp or udp.
    EXPECT_TRUE(this->log_.has(std::string(TypeParam::name) + " wait handshake response timeout"));
}

} // namespace
