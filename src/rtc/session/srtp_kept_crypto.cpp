/*
 * Replaces the SRTP library's AES-128 counter-mode cipher and HMAC-SHA1 auth types with ones
 * backed by OpenSSL contexts that are created at allocation and only reset per packet. Each box
 * puts the library's struct first and sets that struct's state to the box itself, so both the
 * state pointer given to the hooks and the struct pointer given to dealloc lead back to the box.
 * Keys are set once by the init hooks. After that, icm_set_iv reloads only the counter and
 * hmac_start restarts only the MAC. ravu_srtp_use_kept_crypto installs both types.
 */
#include "rtc/session/srtp_kept_crypto.h"

#include "p2p/p2p_log.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <srtp2/auth.h>
#include <srtp2/cipher.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace
{

constexpr int kAesKey = 16;
constexpr int kSalt = 14;
constexpr int kKeyWithSalt = kAesKey + kSalt;
constexpr int kBlock = 16;
// The counter's low 16 bits number a packet's blocks (RFC 3711, 4.1.1).
constexpr unsigned kMaxBlocks = 1u << 16;
constexpr int kSha1Size = 20;

// AES-128 in counter mode, the counter block being the salt XOR the
// library's per-packet IV.
struct IcmBox {
    srtp_cipher_t cipher; // first: the library holds a pointer to it
    // Created in icm_alloc and keyed once in icm_init; each packet only reloads its counter.
    EVP_CIPHER_CTX* ctx;
    std::array<uint8_t, kBlock> salt; // the 14-byte salt, its last two bytes zero
};
// Standard layout puts cipher at the box's address, which lets icm_dealloc turn the library's
// srtp_cipher_t pointer back into the box.
static_assert(std::is_standard_layout<IcmBox>::value, "the box is reached from its first member");

struct HmacBox {
    srtp_auth_t auth; // first: the library holds a pointer to it
    // Created from a fetched HMAC and keyed once in hmac_init.
    EVP_MAC_CTX* ctx;
};
static_assert(std::is_standard_layout<HmacBox>::value, "the box is reached from its first member");

IcmBox* icm_of(void* state)
{
    // state is the box itself, set in icm_alloc.
    return static_cast<IcmBox*>(state);
}

HmacBox* hmac_of(void* state)
{
    return static_cast<HmacBox*>(state);
}

srtp_err_status_t icm_dealloc(srtp_cipher_t* c)
{
    if (c == nullptr) {
        return srtp_err_status_bad_param;
    }
    // Taking ownership frees the box on every return, after the context is freed and the salt
    // wiped.
    std::unique_ptr<IcmBox> box(reinterpret_cast<IcmBox*>(c));
    EVP_CIPHER_CTX_free(box->ctx);
    OPENSSL_cleanse(box->salt.data(), box->salt.size());
    return srtp_err_status_ok;
}

srtp_err_status_t icm_init(void* state, const uint8_t* key)
{
    IcmBox* b = icm_of(state);
    // key holds 30 bytes: 16 of AES key, then 14 of salt. The salt goes into a zeroed 16-byte
    // block, so its last two bytes stay zero.
    b->salt.fill(0);
    std::memcpy(b->salt.data(), key + kAesKey, kSalt);
    // No IV yet; the counter is loaded per packet by icm_set_iv.
    return EVP_EncryptInit_ex(b->ctx, EVP_aes_128_ctr(), nullptr, key, nullptr) == 1
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}

srtp_err_status_t icm_set_iv(void* state, uint8_t* iv, srtp_cipher_direction_t)
{
    IcmBox* b = icm_of(state);
    std::array<uint8_t, kBlock> counter;
    // The IV must be 16 bytes. Because the salt's last two bytes are zero, the IV's last two bytes
    // reach the counter unchanged.
    for (int i = 0; i < kBlock; ++i) {
        counter[static_cast<size_t>(i)] = static_cast<uint8_t>(b->salt[static_cast<size_t>(i)] ^ iv[i]);
    }
    // The key stays; only the counter restarts.
    return EVP_EncryptInit_ex(b->ctx, nullptr, nullptr, nullptr, counter.data()) == 1 ? srtp_err_status_ok
                                                                                      : srtp_err_status_fail;
}

// Encryption and decryption are the same keystream XOR.
srtp_err_status_t icm_crypt(void* state, uint8_t* buf, unsigned int* len)
{
    if (*len > kMaxBlocks * kBlock) {
        return srtp_err_status_terminus; // the block counter would wrap
    }
    if (*len == 0) {
        return srtp_err_status_ok;
    }
    // Works in place, with buf as both input and output. Counter mode must return exactly len
    // bytes.
    int out = 0;
    return EVP_EncryptUpdate(icm_of(state)->ctx, buf, &out, buf, static_cast<int>(*len)) == 1 &&
                   static_cast<unsigned>(out) == *len
               ? srtp_err_status_ok
               : srtp_err_status_cipher_fail;
}

// Declared ahead because kIcm names it and it names kIcm.
srtp_err_status_t icm_alloc(srtp_cipher_t** c, int key_len, int tag_len);

// RFC 3711, B.2: the session key and salt, a zero index and 32 zero bytes,
// and the keystream.
const std::array<uint8_t, kKeyWithSalt> kIcmKey = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
    0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
std::array<uint8_t, kBlock> kIcmIndex = {}; // not const only because the test case's type says so
const std::array<uint8_t, 32> kIcmPlain = {};
const std::array<uint8_t, 32> kIcmStream = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1,
                                            0x6d, 0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02,
                                            0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
// With a zero input, the expected output is the keystream itself.
const srtp_cipher_test_case_t kIcmTest = {kKeyWithSalt,
                                          kIcmKey.data(),
                                          kIcmIndex.data(),
                                          kIcmPlain.size(),
                                          kIcmPlain.data(),
                                          kIcmStream.size(),
                                          kIcmStream.data(),
                                          0,
                                          nullptr,
                                          0,
                                          nullptr};

// The two null slots are the AEAD hooks for extra data and tags, which plain counter mode lacks.
// Encrypt and decrypt share icm_crypt.
const srtp_cipher_type_t kIcm = {icm_alloc,  icm_dealloc,     icm_init,
                                 nullptr,    icm_crypt,       icm_crypt,
                                 icm_set_iv, nullptr,         "AES-128 counter mode (kept context)",
                                 &kIcmTest,  SRTP_AES_ICM_128};

srtp_err_status_t icm_alloc(srtp_cipher_t** c, int key_len, int)
{
    // Only a 30-byte key with salt is taken; the tag length is ignored.
    if (key_len != kKeyWithSalt) {
        return srtp_err_status_bad_param;
    }
    auto box = std::make_unique<IcmBox>();
    box->ctx = EVP_CIPHER_CTX_new();
    if (box->ctx == nullptr) {
        return srtp_err_status_alloc_fail;
    }
    box->cipher.type = &kIcm;
    box->cipher.state = box.get();
    box->cipher.key_len = key_len;
    box->cipher.algorithm = SRTP_AES_ICM_128;
    *c = &box.release()->cipher;
    return srtp_err_status_ok;
}

srtp_err_status_t hmac_dealloc(srtp_auth_t* a)
{
    if (a == nullptr) {
        return srtp_err_status_bad_param;
    }
    std::unique_ptr<HmacBox> box(reinterpret_cast<HmacBox*>(a));
    EVP_MAC_CTX_free(box->ctx); // cleanses the key
    return srtp_err_status_ok;
}

srtp_err_status_t hmac_init(void* state, const uint8_t* key, int key_len)
{
    // A mutable buffer because the parameter builder takes a non-const string; a length of 0 lets
    // it measure the string.
    std::array<char, 5> digest = {'S', 'H', 'A', '1', '\0'};
    const std::array<OSSL_PARAM, 2> params = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_end()};
    // The key is set only here, and later restarts reuse it.
    return EVP_MAC_init(hmac_of(state)->ctx, key, static_cast<size_t>(key_len), params.data()) == 1
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}

// A new tag under the same key: the keyed inner state is copied, not rebuilt.
srtp_err_status_t hmac_start(void* state)
{
    return EVP_MAC_init(hmac_of(state)->ctx, nullptr, 0, nullptr) == 1 ? srtp_err_status_ok
                                                                       : srtp_err_status_auth_fail;
}

srtp_err_status_t hmac_update(void* state, const uint8_t* buf, int len)
{
    // Rejected before the cast, where a negative length would become huge.
    if (len < 0) {
        return srtp_err_status_bad_param;
    }
    return EVP_MAC_update(hmac_of(state)->ctx, buf, static_cast<size_t>(len)) == 1
               ? srtp_err_status_ok
               : srtp_err_status_auth_fail;
}

srtp_err_status_t hmac_compute(void* state, const uint8_t* buf, int len, int tag_len, uint8_t* tag)
{
    // Tags of 0 to 20 bytes are accepted. The full 20-byte MAC is made and its first tag_len bytes
    // kept, for example 10 bytes for an 80-bit tag.
    if (tag_len < 0 || tag_len > kSha1Size) {
        return srtp_err_status_bad_param;
    }
    if (hmac_update(state, buf, len) != srtp_err_status_ok) {
        return srtp_err_status_auth_fail;
    }
    std::array<uint8_t, kSha1Size> md;
    size_t n = 0;
    // Final ends this MAC, so the next packet needs hmac_start first.
    if (EVP_MAC_final(hmac_of(state)->ctx, md.data(), &n, md.size()) != 1 || n != md.size()) {
        return srtp_err_status_auth_fail;
    }
    std::memcpy(tag, md.data(), static_cast<size_t>(tag_len));
    return srtp_err_status_ok;
}

// Declared ahead for the same reason as icm_alloc: kHmac and hmac_alloc name each other.
srtp_err_status_t hmac_alloc(srtp_auth_t** a, int key_len, int out_len);

// RFC 2202, test case 1.
const std::array<uint8_t, kSha1Size> kHmacKey = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                                 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const std::array<uint8_t, 8> kHmacData = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const std::array<uint8_t, kSha1Size> kHmacTag = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                                 0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const srtp_auth_test_case_t kHmacTest = {kSha1Size, kHmacKey.data(), kHmacData.size(), kHmacData.data(),
                                         kSha1Size, kHmacTag.data(), nullptr};

const srtp_auth_type_t kHmac = {
    hmac_alloc, hmac_dealloc,  hmac_init, hmac_compute, hmac_update, hmac_start, "HMAC-SHA1 (kept context)",
    &kHmacTest, SRTP_HMAC_SHA1};

srtp_err_status_t hmac_alloc(srtp_auth_t** a, int key_len, int out_len)
{
    // Key and tag are each at most 20 bytes, the SHA-1 output size.
    if (key_len < 0 || key_len > kSha1Size || out_len < 0 || out_len > kSha1Size) {
        return srtp_err_status_bad_param;
    }
    // Fetched for each allocation from the default library context.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (mac == nullptr) {
        return srtp_err_status_alloc_fail;
    }
    auto box = std::make_unique<HmacBox>();
    box->ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac); // the context holds its own reference
    if (box->ctx == nullptr) {
        return srtp_err_status_alloc_fail;
    }
    box->auth.type = &kHmac;
    box->auth.state = box.get();
    box->auth.out_len = out_len;
    box->auth.key_len = key_len;
    // No keystream prefix ahead of the tag.
    box->auth.prefix_len = 0;
    *a = &box.release()->auth;
    return srtp_err_status_ok;
}

} // namespace

int ravu_srtp_use_kept_crypto(void)
{
    // The auth type is tried only after the cipher was taken; otherwise its code is reported as a
    // plain failure.
    const srtp_err_status_t cipher = srtp_replace_cipher_type(&kIcm, SRTP_AES_ICM_128);
    const srtp_err_status_t auth =
        cipher == srtp_err_status_ok ? srtp_replace_auth_type(&kHmac, SRTP_HMAC_SHA1) : srtp_err_status_fail;
    if (cipher != srtp_err_status_ok || auth != srtp_err_status_ok) {
        ravu_p2p_log_error("srtp kept crypto not taken: cipher %d, auth %d\n", static_cast<int>(cipher),
                           static_cast<int>(auth));
        return -1;
    }
    return 0;
}
