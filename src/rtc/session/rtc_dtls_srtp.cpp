/*
 * Runs a DTLS handshake over send, receive and clock callbacks supplied by the caller, checks the
 * peer certificate against the remote fingerprint text, and turns the exported key material into
 * one inbound and one outbound libsrtp context. ravu_dtls_srtp_create parses the own certificate
 * and key and configures mbedtls. The caller then calls ravu_dtls_srtp_step again and again, at
 * the times ravu_dtls_srtp_next_due_ms reports, until it returns done or failed. Certificate
 * checking and key export happen inside mbedtls callbacks, which only record their results in the
 * object; step judges those results after the handshake completes. Once the SRTP contexts exist,
 * the TLS state is freed and the captured secrets are wiped, and every later step returns done at
 * once.
 */
#include "rtc/session/rtc_dtls_srtp.h"

#include "base/outside_text/log_esc.h"
#include "p2p/p2p_log.h"
#include "p2p/util/dtls_cert.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// Two 16-byte keys and two 14-byte salts, so 2 × 30 = 60 bytes, split by make_srtp in that order.
constexpr size_t kMaterialLen = 60;
constexpr size_t kKeyLen = 16;
constexpr size_t kSaltLen = 14;
constexpr size_t kKeySaltLen = kKeyLen + kSaltLen;
constexpr uint16_t kMtu = 1200;
// Buffer for the computed fingerprint text, terminator included.
constexpr size_t kMaxFingerprint = 200;
// The first resend after 1 s; mbedtls doubles its count of the delay at each
// resend and gives up once it passes the maximum, which is set far past the
// handshake limit (the limit ends the handshake).
constexpr uint32_t kResendMinMs = 1000;
constexpr uint32_t kMbedtlsGiveUpMs = 1u << 30;

// Only one SRTP profile is offered, and UNSET ends the list. step rejects any other negotiated
// result.
const mbedtls_ssl_srtp_profile kProfiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80,
                                              MBEDTLS_TLS_SRTP_UNSET};

// mbedtls_strerror writes into a fixed 128-byte buffer, so long messages come out truncated.
std::string err_text(int ret)
{
    std::array<char, 128> text{};
    mbedtls_strerror(ret, text.data(), text.size());
    return text.data();
}

} // namespace

// The state of one handshake and its SRTP result. Every mbedtls callback receives this object as
// its context.
struct ravu_dtls_srtp {
    ravu_dtls_srtp()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&own_cert);
        mbedtls_pk_init(&own_key);
    }
    // release_tls checks tls_released, so a handshake that already finished does not free the
    // mbedtls objects a second time here.
    ~ravu_dtls_srtp()
    {
        wipe_secrets();
        if (inbound != nullptr) {
            srtp_dealloc(inbound);
        }
        if (outbound != nullptr) {
            srtp_dealloc(outbound);
        }
        release_tls();
    }
    ravu_dtls_srtp(const ravu_dtls_srtp&) = delete;
    ravu_dtls_srtp& operator=(const ravu_dtls_srtp&) = delete;

    // Once the SRTP contexts exist nothing reads the DTLS side again: its
    // record buffers (two of 16 KiB), the peer's and own certificate and key
    // go back for the rest of the session.
    void release_tls()
    {
        if (tls_released) {
            return;
        }
        tls_released = true;
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&own_cert);
        mbedtls_pk_free(&own_key);
    }

    // Zeroes the captured master secret and randoms. Every path that ends their use calls it.
    void wipe_secrets()
    {
        mbedtls_platform_zeroize(master.data(), master.size());
        mbedtls_platform_zeroize(randoms.data(), randoms.size());
    }

    ravu_dtls_io_t io{};
    bool server = false;
    std::string remote_fingerprint;
    // Holds one to three outbound SSRCs; create rejects any count outside 1..3.
    std::array<uint32_t, 3> out_ssrcs{};
    int out_ssrc_count = 0;

    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt own_cert;
    mbedtls_pk_context own_key;

    // Handshake timer on the injected clock.
    uint64_t timer_start = 0;
    // Delays in ms counted from timer_start. A timer_fin of 0 means mbedtls cancelled the timer.
    uint32_t timer_int = 0;
    uint32_t timer_fin = 0;

    // The handshake limit counts from the first step, not from create.
    uint64_t started_ms = 0;
    bool started = false;
    bool verified = false;
    // Makes a failed handshake report the fingerprint reason instead of the generic one.
    bool failed_fingerprint = false;
    bool tls_released = false;

    // Captured at key export: master secret, client random then server random.
    std::array<unsigned char, 48> master{};
    std::array<unsigned char, 64> randoms{};
    mbedtls_tls_prf_types prf = MBEDTLS_SSL_TLS_PRF_NONE;
    bool exported = false;

    srtp_t inbound = nullptr;
    srtp_t outbound = nullptr;
};

namespace
{

// Any negative result from io.send becomes the mbedtls send error; otherwise the byte count passes
// through.
int bio_send(void* ctx, const unsigned char* buf, size_t len)
{
    auto* k = static_cast<ravu_dtls_srtp*>(ctx);
    const int n = k->io.send(k->io.user, buf, len);
    return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : n;
}

// A 0 from io.recv means nothing is waiting. It becomes WANT_READ, so the handshake call returns
// and step reports pending.
int bio_recv(void* ctx, unsigned char* buf, size_t len)
{
    auto* k = static_cast<ravu_dtls_srtp*>(ctx);
    const int n = k->io.recv(k->io.user, buf, len);
    if (n == 0) {
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    return n < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : n;
}

// mbedtls doubles its resend delay (1, 2, 4, 8 s...), which inside the 15 s
// limit leaves the flight unsent from 7 s on: a flight lost then, or a peer
// ready only then, never got an answer in time. The delay is held at
// kRavuDtlsResendMaxMs instead; mbedtls's own give-up lies past the limit.
void timer_set(void* ctx, uint32_t int_ms, uint32_t fin_ms)
{
    auto* k = static_cast<ravu_dtls_srtp*>(ctx);
    // Restarts the delay at the current clock. When mbedtls cancels with a final delay of 0, both
    // values become 0 and timer_get reports -1. A final delay above the cap is cut to the cap, and
    // the intermediate delay never exceeds the final one.
    k->timer_start = k->io.now_ms(k->io.user);
    k->timer_fin = std::min(fin_ms, kRavuDtlsResendMaxMs);
    k->timer_int = std::min(int_ms, k->timer_fin);
}

// mbedtls's delay contract: -1 cancelled, 0 none passed, 1 intermediate, 2 final.
int timer_get(void* ctx)
{
    auto* k = static_cast<ravu_dtls_srtp*>(ctx);
    if (k->timer_fin == 0) {
        return -1;
    }
    // Unsigned difference on the injected clock.
    const uint64_t passed = k->io.now_ms(k->io.user) - k->timer_start;
    if (passed >= k->timer_fin) {
        return 2;
    }
    return passed >= k->timer_int ? 1 : 0;
}

// Copies the 48-byte master secret and both 32-byte randoms, client first, for make_srtp; the key
// block arguments are ignored. Returning 0 lets the handshake continue.
int on_export(void* ctx, const unsigned char* ms, const unsigned char*, size_t, size_t, size_t,
              const unsigned char client_random[32], const unsigned char server_random[32],
              mbedtls_tls_prf_types prf)
{
    auto* k = static_cast<ravu_dtls_srtp*>(ctx);
    memcpy(k->master.data(), ms, k->master.size());
    memcpy(k->randoms.data(), client_random, 32);
    memcpy(k->randoms.data() + 32, server_random, 32);
    k->prf = prf;
    k->exported = true;
    return 0;
}

// Marks the certificate as bad for mbedtls and records that the fingerprint was the cause.
void fingerprint_failed(ravu_dtls_srtp* k, uint32_t* flags)
{
    k->failed_fingerprint = true;
    *flags |= MBEDTLS_X509_BADCERT_OTHER;
}

// Always 0: the handshake goes on and its result is judged afterwards.
int on_verify(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags)
{
    auto* k = static_cast<ravu_dtls_srtp*>(ctx);
    // Only the leaf certificate is checked. Chain certificates pass untouched because no CA chain
    // is configured.
    if (depth != 0) {
        return 0;
    }
    if (k == nullptr) {
        ravu_p2p_log_error("on dtls verify cert failed: invalid user data\n");
        *flags |= MBEDTLS_X509_BADCERT_OTHER;
        return 0;
    }
    const std::string& sdp = k->remote_fingerprint;
    // The remote text must be a hash name, exactly one blank and a value, neither part empty.
    // Anything else, including the empty text a null fingerprint becomes, fails.
    const size_t blank = sdp.find(' ');
    if (blank == std::string::npos || blank == 0 || blank + 1 >= sdp.size() ||
        sdp.find(' ', blank + 1) != std::string::npos) {
        ravu_p2p_log_error("on dtls verify cert failed: invalid remote fingerprint\n");
        fingerprint_failed(k, flags);
        return 0;
    }
    const std::string md_name = sdp.substr(0, blank);
    std::array<char, kMaxFingerprint> computed{};
    if (ravu_p2p_misc_calculate_der_fingerprint(md_name.c_str(), crt->raw.p, crt->raw.len, computed.data(),
                                                computed.size()) != 0) {
        ravu_p2p_log_error("on dtls verify cert failed: calculate cert fingerprint, md type: %s\n",
                           log_esc(md_name.c_str()).s);
        fingerprint_failed(k, flags);
        return 0;
    }
    // The computed text is compared with the whole remote string, hash name included, with letters
    // compared case-insensitively.
    if (!ravu_dtls_fingerprint_equal(computed.data(), sdp.c_str())) {
        ravu_p2p_log_error("on dtls verify cert failed: invalid md value\n");
        ravu_p2p_log_error("dtls_cert_fingerprint: %s\n", computed.data());
        ravu_p2p_log_error("sdp_cert_fingerprint: %s\n", log_esc(sdp.c_str()).s);
        fingerprint_failed(k, flags);
        return 0;
    }
    ravu_p2p_log_info("on dtls verify cert success\n");
    // This flag is the only sign of success that step accepts.
    k->verified = true;
    return 0;
}

// The configuration is filled before mbedtls_ssl_setup binds it to ssl, and the MTU, timer and bio
// calls act on ssl, so they come after. Any failure returns -1 and leaves the partly set up
// objects for the destructor to free.
int setup(ravu_dtls_srtp* k, const ravu_dtls_srtp_cfg_t* cfg)
{
    int ret = mbedtls_x509_crt_parse(&k->own_cert, reinterpret_cast<const unsigned char*>(cfg->cert_pem),
                                     cfg->cert_size);
    if (ret != 0) {
        ravu_p2p_log_error("parse cert failed!  mbedtls_x509_crt_parse returned %d\n", ret);
        ravu_p2p_log_error("err msg: %s\n", err_text(ret).c_str());
        return -1;
    }
    ret = mbedtls_pk_parse_key(&k->own_key, reinterpret_cast<const unsigned char*>(cfg->key_pem),
                               cfg->key_size, nullptr, 0);
    if (ret != 0) {
        ravu_p2p_log_error("parse key failed!  mbedtls_pk_parse_key returned %d:%s\n", ret,
                           err_text(ret).c_str());
        return -1;
    }
    ret = mbedtls_ssl_config_defaults(&k->conf, cfg->server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                      MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        ravu_p2p_log_error("ssl conf set to default failed! mbedtls_ssl_config_defaults returned %d\n", ret);
        return -1;
    }
    mbedtls_ssl_conf_rng(&k->conf, cfg->f_rng, cfg->p_rng);
    // With optional verification and no CA chain, chain checks do not reject the peer's
    // certificate; on_verify alone sets verified.
    mbedtls_ssl_conf_authmode(&k->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_ca_chain(&k->conf, nullptr, nullptr);
    mbedtls_ssl_conf_verify(&k->conf, on_verify, k);
    // Cookies are off, so a server answers a ClientHello without a HelloVerifyRequest round.
    mbedtls_ssl_conf_dtls_cookies(&k->conf, nullptr, nullptr, nullptr);
    mbedtls_ssl_conf_export_keys_ext_cb(&k->conf, on_export, k);
    ret = mbedtls_ssl_conf_own_cert(&k->conf, &k->own_cert, &k->own_key);
    if (ret != 0) {
        ravu_p2p_log_error("dtls handshake failed! mbedtls_ssl_conf_own_cert returned %d\n", ret);
        return -1;
    }
    ret = mbedtls_ssl_conf_dtls_srtp_protection_profiles(&k->conf, kProfiles);
    if (ret != 0) {
        ravu_p2p_log_error(
            "dtls handshake failed! mbedtls_ssl_conf_dtls_srtp_protection_profiles returned %d\n", ret);
        return -1;
    }
    mbedtls_ssl_conf_srtp_mki_value_supported(&k->conf, MBEDTLS_SSL_DTLS_SRTP_MKI_UNSUPPORTED);
    // The first resend comes after kResendMinMs. The give-up point lies far beyond the handshake
    // limit, so step's own limit ends a stalled handshake.
    mbedtls_ssl_conf_handshake_timeout(&k->conf, kResendMinMs, kMbedtlsGiveUpMs);
    ret = mbedtls_ssl_setup(&k->ssl, &k->conf);
    if (ret != 0) {
        ravu_p2p_log_error("dtls handshake failed! mbedtls_ssl_setup returned %d\n", ret);
        return -1;
    }
    mbedtls_ssl_set_mtu(&k->ssl, kMtu);
    mbedtls_ssl_set_timer_cb(&k->ssl, k, timer_set, timer_get);
    mbedtls_ssl_set_bio(&k->ssl, k, bio_send, bio_recv, nullptr);
    return 0;
}

// Fills one policy with libsrtp's default RTP and RTCP crypto and a 128-packet replay window. With
// allow_repeat_tx at 0, sending the same packet index twice is an error.
void fill_policy(srtp_policy_t* p, unsigned char* key, srtp_ssrc_type_t type, uint32_t ssrc)
{
    memset(p, 0, sizeof(*p));
    srtp_crypto_policy_set_rtp_default(&p->rtp);
    srtp_crypto_policy_set_rtcp_default(&p->rtcp);
    p->ssrc.type = type;
    p->ssrc.value = ssrc;
    p->key = key;
    p->window_size = 128;
    p->allow_repeat_tx = 0;
}

// Splits the exported material by role and makes both SRTP contexts.
bool make_srtp(ravu_dtls_srtp* k)
{
    std::array<unsigned char, kMaterialLen> material{};
    std::array<unsigned char, kKeySaltLen> in_key{};
    std::array<unsigned char, kKeySaltLen> out_key{};
    // Derives the 60 bytes with the negotiated PRF from the master secret, the exporter label and
    // the client-then-server randoms.
    const int ret =
        mbedtls_ssl_tls_prf(k->prf, k->master.data(), k->master.size(), "EXTRACTOR-dtls_srtp",
                            k->randoms.data(), k->randoms.size(), material.data(), material.size());
    bool ok = ret == 0;
    if (ok) {
        // client key, server key, client salt, server salt
        const unsigned char* client_key = material.data();
        const unsigned char* server_key = material.data() + kKeyLen;
        const unsigned char* client_salt = material.data() + 2 * kKeyLen;
        const unsigned char* server_salt = client_salt + kSaltLen;
        // Inbound traffic comes from the peer. As server, the peer is the client, so inbound takes
        // the client key and salt and outbound the server's; as client it is the reverse.
        const bool in_is_client = k->server;
        memcpy(in_key.data(), in_is_client ? client_key : server_key, kKeyLen);
        memcpy(in_key.data() + kKeyLen, in_is_client ? client_salt : server_salt, kSaltLen);
        memcpy(out_key.data(), in_is_client ? server_key : client_key, kKeyLen);
        memcpy(out_key.data() + kKeyLen, in_is_client ? server_salt : client_salt, kSaltLen);

        srtp_policy_t in_policy;
        // The inbound context accepts any SSRC.
        fill_policy(&in_policy, in_key.data(), ssrc_any_inbound, 0);
        std::array<srtp_policy_t, 3> out_policy{};
        // Makes one outbound policy per configured SSRC and links each to the one before it.
        // fill_policy zeroes every entry, so the last next stays null.
        for (int i = 0; i < k->out_ssrc_count; ++i) {
            fill_policy(&out_policy[i], out_key.data(), ssrc_specific, k->out_ssrcs[i]);
            if (i > 0) {
                out_policy[i - 1].next = &out_policy[i];
            }
        }
        srtp_err_status_t st = srtp_create(&k->inbound, &in_policy);
        if (st == srtp_err_status_ok) {
            st = srtp_create(&k->outbound, &out_policy[0]);
        }
        // If the outbound context fails, the inbound one is freed and reset. Otherwise step's
        // inbound check would report done.
        if (st != srtp_err_status_ok) {
            ravu_p2p_log_error("srtp_create failed, res = %d\n", static_cast<int>(st));
            if (k->inbound != nullptr) {
                srtp_dealloc(k->inbound);
                k->inbound = nullptr;
            }
            ok = false;
        }
    } else {
        ravu_p2p_log_error("dtls key export failed, ret = %d\n", ret);
    }
    // The derived material and key copies are zeroed on success and on failure alike.
    mbedtls_platform_zeroize(material.data(), material.size());
    mbedtls_platform_zeroize(in_key.data(), in_key.size());
    mbedtls_platform_zeroize(out_key.data(), out_key.size());
    k->wipe_secrets();
    return ok;
}

// Stores the reason when the caller asked for one; the return value is always FAILED.
int fail(int* reason, int why)
{
    if (reason != nullptr) {
        *reason = why;
    }
    return RAVU_DTLS_SRTP_FAILED;
}

} // namespace

// True only for non-empty strings of equal length that match case-insensitively, so "AB:cd" equals
// "ab:CD".
bool ravu_dtls_fingerprint_equal(const char* computed, const char* sdp)
{
    if (computed == nullptr || sdp == nullptr) {
        return false;
    }
    const size_t n = strlen(computed);
    if (n == 0 || n != strlen(sdp)) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (tolower(static_cast<unsigned char>(computed[i])) != tolower(static_cast<unsigned char>(sdp[i]))) {
            return false;
        }
    }
    return true;
}

// out is set to null first, so every failure leaves it null. The unique_ptr destroys a partly set
// up object when setup fails.
int ravu_dtls_srtp_create(const ravu_dtls_srtp_cfg_t* cfg, const ravu_dtls_io_t* io, ravu_dtls_srtp_t** out)
{
    if (out == nullptr) {
        return -1;
    }
    *out = nullptr;
    if (cfg == nullptr || io == nullptr || io->send == nullptr || io->recv == nullptr ||
        io->now_ms == nullptr || cfg->cert_pem == nullptr || cfg->key_pem == nullptr ||
        cfg->f_rng == nullptr || cfg->out_ssrc_count < 1 || cfg->out_ssrc_count > 3) {
        ravu_p2p_log_error("dtls setup: invalid arguments\n");
        return -1;
    }
    auto k = std::make_unique<ravu_dtls_srtp>();
    k->io = *io;
    k->server = cfg->server;
    k->remote_fingerprint = cfg->remote_fingerprint != nullptr ? cfg->remote_fingerprint : "";
    k->out_ssrc_count = cfg->out_ssrc_count;
    for (int i = 0; i < cfg->out_ssrc_count; ++i) {
        k->out_ssrcs[i] = cfg->out_ssrcs[i];
    }
    if (setup(k.get(), cfg) != 0) {
        return -1;
    }
    *out = k.release();
    return 0;
}

// Taking ownership destroys k; a null k does nothing.
void ravu_dtls_srtp_destroy(ravu_dtls_srtp_t* k)
{
    std::unique_ptr<ravu_dtls_srtp> owned(k);
}

int ravu_dtls_srtp_step(ravu_dtls_srtp_t* k, int* reason)
{
    if (k == nullptr) {
        return fail(reason, RAVU_DTLS_REASON_HANDSHAKE);
    }
    // Once the SRTP contexts exist, no step runs the handshake again.
    if (k->inbound != nullptr) {
        return RAVU_DTLS_SRTP_DONE;
    }
    const uint64_t now = k->io.now_ms(k->io.user);
    if (!k->started) {
        k->started = true;
        k->started_ms = now;
    }
    // Checked before every handshake call, so a step past the limit fails even if mbedtls could
    // still make progress.
    if (now - k->started_ms >= kRavuDtlsHandshakeLimitMs) {
        ravu_p2p_log_error("dtls handshake timeout\n");
        return fail(reason, RAVU_DTLS_REASON_HANDSHAKE);
    }
    const int ret = mbedtls_ssl_handshake(&k->ssl);
    const uint64_t took = k->io.now_ms(k->io.user) - now;
    // Logs handshake calls that block for more than 10 ms on the injected clock.
    if (took > 10) {
        ravu_p2p_log_info("mbedtls_ssl_handshake: %llu ms\n", static_cast<unsigned long long>(took));
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        return RAVU_DTLS_SRTP_PENDING;
    }
    if (ret != 0) {
        ravu_p2p_log_error("dtls handshake failed, ret = 0x%02x\n", -ret);
        // A handshake error counts as a fingerprint failure when on_verify rejected the
        // certificate.
        return fail(reason,
                    k->failed_fingerprint ? RAVU_DTLS_REASON_FINGERPRINT : RAVU_DTLS_REASON_HANDSHAKE);
    }
    // A completed handshake without a matching fingerprint still fails.
    if (!k->verified) {
        k->wipe_secrets();
        return fail(reason, RAVU_DTLS_REASON_FINGERPRINT);
    }
    mbedtls_dtls_srtp_info info{};
    mbedtls_ssl_get_dtls_srtp_negotiation_result(&k->ssl, &info);
    // Requires both the offered profile and a key export by on_export.
    if (info.chosen_dtls_srtp_profile != MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80 || !k->exported) {
        ravu_p2p_log_error("dtls handshake failed: no srtp profile negotiated\n");
        k->wipe_secrets();
        return fail(reason, RAVU_DTLS_REASON_HANDSHAKE);
    }
    if (!make_srtp(k)) {
        return fail(reason, RAVU_DTLS_REASON_HANDSHAKE);
    }
    // The TLS state is freed only after both SRTP contexts exist.
    k->release_tls();
    return RAVU_DTLS_SRTP_DONE;
}

// UINT64_MAX when done or null, now before the first step, otherwise the earlier of the limit
// deadline and the pending mbedtls delay. For example, with timer_start 2000, intermediate 1000
// and final 3000, now 2500 gives 3000 and now 3100 gives 5000, unless the limit deadline comes
// first.
uint64_t ravu_dtls_srtp_next_due_ms(const ravu_dtls_srtp_t* k, uint64_t now)
{
    if (k == nullptr || k->inbound != nullptr) {
        return UINT64_MAX;
    }
    if (!k->started) {
        return now;
    }
    uint64_t due = k->started_ms + kRavuDtlsHandshakeLimitMs;
    if (k->timer_fin != 0) {
        // The intermediate delay first while it has not passed: mbedtls may
        // look at it; a look too early costs one step.
        const uint64_t passed = now - k->timer_start;
        due = std::min(due, k->timer_start + (passed < k->timer_int ? k->timer_int : k->timer_fin));
    }
    return due;
}

// Can be true even when step later fails for the profile or the SRTP setup.
bool ravu_dtls_srtp_peer_verified(const ravu_dtls_srtp_t* k)
{
    return k != nullptr && k->verified;
}

srtp_t ravu_dtls_srtp_inbound(ravu_dtls_srtp_t* k)
{
    return k != nullptr ? k->inbound : nullptr;
}

srtp_t ravu_dtls_srtp_outbound(ravu_dtls_srtp_t* k)
{
    return k != nullptr ? k->outbound : nullptr;
}
