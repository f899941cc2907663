/*
 * Computes HMAC-SHA256 with mbed TLS over NUL-terminated strings and checks a Base64 text against
 * the result.
 */
#include "rtc/transfer/browser/qz_crypt.h"

#include "base/crypto/base64.h"
#include "base/log/log.h"

#include <mbedtls/md.h>

#include <array>
#include <cstring>

INT_T qz_crypt_hmac_sha256(const CHAR_T* buffer, const CHAR_T* secret, BYTE_T* digest)
{
    if (buffer == nullptr || secret == nullptr || digest == nullptr) {
        return -1;
    }
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    // The final 1 asks for an HMAC-capable context. The context is freed on every path after init.
    const int rc = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (rc != 0) {
        PR_ERR("mbedtls_md_setup returned -0x%04x", static_cast<unsigned>(-rc));
        mbedtls_md_free(&ctx);
        return -1;
    }
    // Each step runs only if the one before it returned 0.
    const bool ok =
        mbedtls_md_hmac_starts(&ctx, reinterpret_cast<const unsigned char*>(secret), strlen(secret)) == 0 &&
        mbedtls_md_hmac_update(&ctx, reinterpret_cast<const unsigned char*>(buffer), strlen(buffer)) == 0 &&
        mbedtls_md_hmac_finish(&ctx, digest) == 0;
    mbedtls_md_free(&ctx);
    return ok ? 0 : -1;
}

INT_T qz_crypt_hmac_sha256_base64(const CHAR_T* secret, const CHAR_T* buffer, const CHAR_T* expected,
                                  UINT_T expected_len)
{
    std::array<BYTE_T, 32> digest{};
    // A 32-byte digest gives 44 Base64 characters, so 45 leaves room for the terminating zero of
    // the zero-filled buffer.
    std::array<CHAR_T, 45> text{};
    if (expected == nullptr || qz_crypt_hmac_sha256(buffer, secret, digest.data()) != 0) {
        return -1;
    }
    ravu_base64_encode(digest.data(), text.data(), static_cast<INT_T>(digest.size()));
    INT_T ret = -1;
    // Lengths must match first. Only then is every byte compared, with differences ORed together
    // so the loop's time does not depend on where they differ.
    if (expected_len == strlen(text.data())) {
        BYTE_T diff = 0;
        for (UINT_T i = 0; i < expected_len; ++i) {
            diff |= static_cast<BYTE_T>(text[i] ^ expected[i]);
        }
        ret = diff == 0 ? 0 : -1;
    }
    // Both texts are credentials: only the result is shown.
    PR_DEBUG("ret: %d (%s : %s)", ret, "******", "******");
    return ret;
}
