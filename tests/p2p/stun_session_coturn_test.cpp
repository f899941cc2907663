// A long-term-credential Allocate through the session against coturn on
// loopback: coturn's 401 challenge is answered once, our MESSAGE-INTEGRITY is
// accepted, and coturn's signed answer passes our check.
#include "p2p/digest/md5.h"
#include "p2p/p2p_log.h"
#include "p2p/stun/stun_session.h"

#include "p2p_topology.h"
#include "stun_loop_util.h"
#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Runs a TURN Allocate through a STUN session against a coturn instance started for the test. The
// session's transport is a libuv UDP socket on loopback. The send callback writes each packet out
// through that socket, and the receive callback feeds every datagram back into the session, so all
// traffic crosses a real server. The credential callbacks share the Client's cred: set_cred stores
// the challenge's realm and nonce and rebuilds the key, and get_cred hands out the current copy on
// each call. The completion callback records the status and the relayed address, and the test
// checks both after the loop stops.
struct Client {
    uv_udp_t udp{};
    ravu_p2p_stun_session* session = nullptr;
    ravu_p2p_stun_cred cred{};
    ravu_p2p_sockaddr server{};
    // Stays -1 until the completion callback runs, so a request that never completes cannot pass
    // as status 0.
    int status = -1;
    bool done = false;
    std::string relayed;
    char buf[2048];
    // Counts set_cred calls, one per challenge taken; the test expects exactly one.
    int challenges = 0;

    void make_key()
    {
        // The long-term key is MD5 of username:realm:password, 16 bytes, so it must be rebuilt
        // whenever the realm changes, which set_cred does.
        const std::string in =
            std::string(cred.username) + ":" + cred.realm + ":" + p2ptest::Coturn::kPassword;
        ravu_p2p_md5_context ctx;
        ravu_p2p_md5_init(&ctx);
        ravu_p2p_md5_update(&ctx, in.data(), in.size());
        ravu_p2p_md5_final(&ctx, cred.key);
        cred.key_len = 16;
    }
};

TEST(StunSessionPeer, LongTermAllocateWithCoturn)
{
    const int quiet = ravu_p2p_log_set_quiet(1);
    p2ptest::Coturn coturn("", 0, {"--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1"});
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    const uint16_t port = coturn.port();

    stuntest::TestLoop loop;
    Client c;
    c.cred.type = RAVU_P2P_STUN_CRED_LONG_TERM;
    snprintf(c.cred.username, sizeof(c.cred.username), "%s", p2ptest::Coturn::kUser);
    ravu_p2p_convert_sockaddr3(&c.server, "127.0.0.1", port);
    uv_udp_init(loop.get(), &c.udp);
    c.udp.data = &c;
    sockaddr_in any{};
    uv_ip4_addr("127.0.0.1", 0, &any);
    ASSERT_EQ(uv_udp_bind(&c.udp, reinterpret_cast<const sockaddr*>(&any), 0), 0);

    ravu_p2p_stun_session_cfg cfg;
    ravu_p2p_stun_session_cfg_default(&cfg);
    cfg.loop = loop.get();
    cfg.use_fingerprint = 1;
    cfg.on_send_msg = [](ravu_p2p_stun_session* s, void*, const uv_buf_t* packet,
                         const ravu_p2p_sockaddr* dst) {
        auto* self = static_cast<Client*>(ravu_p2p_stun_session_get_user_data(s));
        sockaddr_storage to{};
        ravu_p2p_convert_sockaddr2(reinterpret_cast<sockaddr*>(&to), dst);
        // uv_udp_try_send returns the byte count on success or a negative error, so only a
        // positive result is reported to the session as success.
        return uv_udp_try_send(&self->udp, packet, 1, reinterpret_cast<const sockaddr*>(&to)) > 0 ? 0 : -1;
    };
    cfg.on_request_complete = [](ravu_p2p_stun_session* s, void*, ravu_p2p_stun_req*, int status,
                                 const ravu_p2p_stun_msg* response, const ravu_p2p_sockaddr*) {
        auto* self = static_cast<Client*>(ravu_p2p_stun_session_get_user_data(s));
        self->status = status;
        self->done = true;
        // When XOR-RELAYED-ADDRESS is absent, relayed stays empty and the final check fails.
        const auto* relayed = reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(
            ravu_p2p_stun_msg_find_attr(response, RAVU_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 0));
        if (relayed != nullptr) {
            self->relayed = get_ip_from_sockaddr(&relayed->sockaddr);
        }
    };
    ASSERT_EQ(ravu_p2p_stun_session_create(&cfg, &c.session), 0);
    ravu_p2p_stun_session_set_user_data(c.session, &c);
    ravu_p2p_stun_cred_cb cb{};
    cb.user_data = &c;
    // Copies the whole credential on each call, so after a challenge the re-sent request uses the
    // realm, nonce and key that set_cred just stored.
    cb.get_cred = [](void* ud, int, int, const char*, ravu_p2p_stun_cred* cred) {
        *cred = static_cast<Client*>(ud)->cred;
        return 0;
    };
    cb.set_cred = [](void* ud, const char* realm, size_t realm_len, const char* nonce, size_t nonce_len) {
        auto* self = static_cast<Client*>(ud);
        ++self->challenges;
        snprintf(self->cred.realm, sizeof(self->cred.realm), "%.*s", static_cast<int>(realm_len), realm);
        snprintf(self->cred.nonce, sizeof(self->cred.nonce), "%.*s", static_cast<int>(nonce_len), nonce);
        self->make_key();
        return 0;
    };
    ravu_p2p_stun_session_set_credential(c.session, &cb);
    uv_udp_recv_start(
        &c.udp,
        [](uv_handle_t* h, size_t, uv_buf_t* b) {
            auto* self = static_cast<Client*>(h->data);
            *b = uv_buf_init(self->buf, sizeof(self->buf));
        },
        [](uv_udp_t* h, ssize_t n, const uv_buf_t* b, const sockaddr* from, unsigned) {
            if (n <= 0 || from == nullptr) {
                return;
            }
            auto* self = static_cast<Client*>(h->data);
            ravu_p2p_sockaddr src{};
            ravu_p2p_convert_sockaddr(&src, from);
            const uv_buf_t packet = uv_buf_init(b->base, static_cast<unsigned>(n));
            ravu_p2p_stun_session_on_rx_pkt(self->session, nullptr, &packet, nullptr, &src);
        });

    ravu_p2p_stun_req req{};
    req.msg.type = RAVU_P2P_STUN_ALLOCATE_REQUEST;
    // REQUESTED-TRANSPORT puts the protocol number in its top byte: 17 (UDP) << 24 is 0x11000000.
    ravu_p2p_stun_msg_add_uint_attr(&req.msg, RAVU_P2P_STUN_ATTR_REQ_TRANSPORT, 17u << 24);
    sockaddr_cp(&req.dst, &c.server);
    ASSERT_EQ(ravu_p2p_stun_session_send_request(c.session, nullptr, &req), 0);
    // The first request carries no realm, so coturn answers 401. set_cred then takes the realm and
    // nonce, and the session re-sends. Only the answer to the re-send sets done.
    EXPECT_TRUE(loop.run_until([&] { return c.done; }, std::chrono::seconds(10)));
    EXPECT_EQ(c.status, 0) << coturn.log();
    EXPECT_EQ(c.challenges, 1);
    EXPECT_STREQ(c.cred.realm, p2ptest::Coturn::kRealm);
    EXPECT_EQ(c.relayed, "127.0.0.1");

    // The session goes before the socket it sends through. uv_close finishes on a later loop turn,
    // so the loop is drained while c, which holds the handle, is still alive.
    ravu_p2p_stun_session_destroy(c.session);
    ravu_p2p_stun_msg_reset(&req.msg);
    uv_close(reinterpret_cast<uv_handle_t*>(&c.udp), nullptr);
    loop.drain();
    ravu_p2p_log_set_quiet(quiet);
}

} // namespace
