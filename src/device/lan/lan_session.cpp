/*
 * The session's state machine and cryptography are built on mbedtls. A hello records both nonces
 * and computes the device's HMAC proof; a proof checks the phone's HMAC without an early exit,
 * then derives one key per direction with HKDF. Seal and open then run AES-GCM with a nonce of
 * direction and per-direction counter, and the frame's header words as additional data. Each step
 * checks the state it needs, so the order is hello, proof, then seal and open. lan_sess_clear
 * zeroes the whole struct, which puts it back in LAN_SESS_NONE, the enum's zero.
 */
#include "device/lan/lan_session.h"

#include <mbedtls/gcm.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <array>
#include <cstring>
#include <string_view>

namespace
{

// Device and phone proofs use different labels, so the proof the device sends can never pass as
// the phone's.
constexpr std::string_view kDeviceLabel = "ravu lan 4.0 device";
constexpr std::string_view kPhoneLabel = "ravu lan 4.0 phone";
constexpr std::string_view kKeysInfo = "ravu lan 4.0 keys";
// The direction word opens each nonce, so the two directions' nonces never coincide even at equal
// counters.
constexpr UINT_T kToDevice = 1;
constexpr UINT_T kToPhone = 2;

const mbedtls_md_info_t* sha256()
{
    return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
}

VOID_T put_be32(BYTE_T* p, UINT_T v)
{
    p[0] = static_cast<BYTE_T>(v >> 24);
    p[1] = static_cast<BYTE_T>(v >> 16);
    p[2] = static_cast<BYTE_T>(v >> 8);
    p[3] = static_cast<BYTE_T>(v);
}

// The message is label | Nc | Ns; with the device label of 19 bytes it is 51 bytes, within the
// 64-byte array, keyed by the 16-byte stage key.
bool proof(const LAN_SESSION_S* s, const BYTE_T* key, std::string_view label, BYTE_T out[LAN_SESS_PROOF_LEN])
{
    std::array<BYTE_T, 32 + 2 * LAN_SESS_NONCE_LEN> msg{};
    std::memcpy(msg.data(), label.data(), label.size());
    std::memcpy(msg.data() + label.size(), s->nc, LAN_SESS_NONCE_LEN);
    std::memcpy(msg.data() + label.size() + LAN_SESS_NONCE_LEN, s->ns, LAN_SESS_NONCE_LEN);
    return mbedtls_md_hmac(sha256(), key, LAN_SESS_KEY_LEN, msg.data(), label.size() + 2 * LAN_SESS_NONCE_LEN,
                           out) == 0;
}

// Equal without telling where the first difference lies.
bool same(const BYTE_T* a, const BYTE_T* b, UINT_T n)
{
    // Every byte is compared whatever the earlier ones held, so the time taken does not depend on
    // the contents.
    BYTE_T d = 0;
    for (UINT_T i = 0; i < n; ++i) {
        d |= static_cast<BYTE_T>(a[i] ^ b[i]);
    }
    return d == 0;
}

// For direction 2 and counter 1 the nonce is the bytes 00 00 00 02, then seven zero bytes and 01.
VOID_T gcm_nonce(UINT_T dir, unsigned long long ctr, BYTE_T iv[12])
{
    put_be32(iv, dir);
    put_be32(iv + 4, static_cast<UINT_T>(ctr >> 32));
    put_be32(iv + 8, static_cast<UINT_T>(ctr));
}

// The context is freed on every return path, setkey failure included; ok tells whether the 128-bit
// key was taken.
struct Gcm {
    mbedtls_gcm_context ctx;
    explicit Gcm(const BYTE_T* key) : ok(false)
    {
        mbedtls_gcm_init(&ctx);
        ok = mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key, LAN_SESS_KEY_LEN * 8) == 0;
    }
    ~Gcm() { mbedtls_gcm_free(&ctx); }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;
    bool ok;
};

} // namespace

BOOL_T lan_sess_hello(LAN_SESSION_S* s, const BYTE_T key[LAN_SESS_KEY_LEN], const BYTE_T* nc, UINT_T len,
                      const BYTE_T ns[LAN_SESS_NONCE_LEN], BYTE_T reply[LAN_SESS_HELLO_REPLY_LEN])
{
    // Only the first state and exactly 16 bytes are taken.
    if (s->state != LAN_SESS_NONE || len != LAN_SESS_NONCE_LEN) {
        return FALSE;
    }
    std::memcpy(s->nc, nc, LAN_SESS_NONCE_LEN);
    std::memcpy(s->ns, ns, LAN_SESS_NONCE_LEN);
    std::memcpy(reply, ns, LAN_SESS_NONCE_LEN);
    if (!proof(s, key, kDeviceLabel, reply + LAN_SESS_NONCE_LEN)) {
        return FALSE;
    }
    // The state advances only once the device's proof is computed.
    s->state = LAN_SESS_WAIT_PROOF;
    return TRUE;
}

BOOL_T lan_sess_proof(LAN_SESSION_S* s, const BYTE_T key[LAN_SESS_KEY_LEN], const BYTE_T* got, UINT_T len)
{
    BYTE_T want[LAN_SESS_PROOF_LEN];
    // A proof before any hello fails on the state check.
    if (s->state != LAN_SESS_WAIT_PROOF || len != LAN_SESS_PROOF_LEN || !proof(s, key, kPhoneLabel, want) ||
        !same(want, got, LAN_SESS_PROOF_LEN)) {
        return FALSE;
    }
    // The salt is Nc | Ns, 32 bytes; the 32 derived bytes split into k_in first, then k_out.
    BYTE_T salt[2 * LAN_SESS_NONCE_LEN];
    std::memcpy(salt, s->nc, LAN_SESS_NONCE_LEN);
    std::memcpy(salt + LAN_SESS_NONCE_LEN, s->ns, LAN_SESS_NONCE_LEN);
    BYTE_T okm[2 * LAN_SESS_KEY_LEN];
    if (mbedtls_hkdf(sha256(), salt, sizeof(salt), key, LAN_SESS_KEY_LEN,
                     reinterpret_cast<const unsigned char*>(kKeysInfo.data()), kKeysInfo.size(), okm,
                     sizeof(okm)) != 0) {
        return FALSE;
    }
    std::memcpy(s->k_in, okm, LAN_SESS_KEY_LEN);
    std::memcpy(s->k_out, okm + LAN_SESS_KEY_LEN, LAN_SESS_KEY_LEN);
    mbedtls_platform_zeroize(okm, sizeof(okm));
    // Both counters restart at 0 with the new keys.
    s->ctr_in = 0;
    s->ctr_out = 0;
    s->state = LAN_SESS_OPEN;
    return TRUE;
}

BOOL_T lan_sess_seal(LAN_SESSION_S* s, UINT_T fr_num, UINT_T fr_type, UINT_T ret_code, const BYTE_T* in,
                     UINT_T len, BYTE_T* out)
{
    if (s->state != LAN_SESS_OPEN) {
        return FALSE;
    }
    // Device frames bind ret_code too: 12 bytes of additional data against 8 on phone frames.
    BYTE_T aad[12];
    put_be32(aad, fr_num);
    put_be32(aad + 4, fr_type);
    put_be32(aad + 8, ret_code);
    BYTE_T iv[12];
    gcm_nonce(kToPhone, s->ctr_out, iv);
    Gcm g(s->k_out);
    // Ciphertext fills out[0, len), and the tag follows at out + len.
    if (!g.ok || mbedtls_gcm_crypt_and_tag(&g.ctx, MBEDTLS_GCM_ENCRYPT, len, iv, sizeof(iv), aad, sizeof(aad),
                                           in, out, LAN_SESS_TAG_LEN, out + len) != 0) {
        return FALSE;
    }
    // The counter advances only after a frame is sealed.
    ++s->ctr_out;
    return TRUE;
}

BOOL_T lan_sess_open(LAN_SESSION_S* s, UINT_T fr_num, UINT_T fr_type, const BYTE_T* in, UINT_T len,
                     BYTE_T* out)
{
    // A length below 16 fails, so n never wraps; exactly 16 opens to empty data.
    if (s->state != LAN_SESS_OPEN || len < LAN_SESS_TAG_LEN) {
        return FALSE;
    }
    const UINT_T n = len - LAN_SESS_TAG_LEN;
    BYTE_T aad[8];
    put_be32(aad, fr_num);
    put_be32(aad + 4, fr_type);
    BYTE_T iv[12];
    gcm_nonce(kToDevice, s->ctr_in, iv);
    Gcm g(s->k_in);
    if (!g.ok || mbedtls_gcm_auth_decrypt(&g.ctx, n, iv, sizeof(iv), aad, sizeof(aad), in + n,
                                          LAN_SESS_TAG_LEN, in, out) != 0) {
        return FALSE;
    }
    // ctr_in advances only on an authenticated frame, so a replayed or reordered frame meets the
    // wrong nonce and fails its tag.
    ++s->ctr_in;
    return TRUE;
}

VOID_T lan_sess_clear(LAN_SESSION_S* s)
{
    mbedtls_platform_zeroize(s, sizeof(*s));
}
