/*
 * Computes HMAC-SHA1 over data that may arrive in pieces. Init folds the key XOR 0x36 into the
 * inner SHA-1 and keeps the key XOR 0x5C for later. Update feeds the inner hash, and final hashes
 * the outer pad followed by the inner digest. Calls must run as init, any number of updates, then
 * one final. Final wipes the stored pad, so a context needs a new init before reuse; the one-shot
 * call runs all three steps.
 */
#include "p2p/digest/hmac_sha1.h"

#include <array>
#include <cstring>
#include <mbedtls/platform_util.h>

namespace
{
constexpr size_t kBlock = 64;
constexpr size_t kDigest = 20;
} // namespace

void ravu_p2p_hmac_sha1_init(ravu_p2p_hmac_sha1_context* ctx, const void* key, size_t key_length)
{
    // The key is zero-padded to 64 bytes, so an empty key gives an all-zero block before the pads
    // are applied.
    std::array<uint8_t, kBlock> k{};
    if (key_length > kBlock) {
        ravu_p2p_sha1_context h;
        ravu_p2p_sha1_init(&h);
        ravu_p2p_sha1_update(&h, key, key_length);
        ravu_p2p_sha1_final(&h, k.data());
    } else if (key_length > 0) {
        memcpy(k.data(), key, key_length);
    }
    std::array<uint8_t, kBlock> k_ipad{};
    for (size_t i = 0; i < kBlock; ++i) {
        k_ipad[i] = static_cast<uint8_t>(k[i] ^ 0x36u);
        ctx->k_opad[i] = static_cast<uint8_t>(k[i] ^ 0x5Cu);
    }
    ravu_p2p_sha1_init(&ctx->sha1);
    ravu_p2p_sha1_update(&ctx->sha1, k_ipad.data(), k_ipad.size());
    // Both the padded key and the inner pad are wiped from the stack; only k_opad stays in the
    // context, for final.
    mbedtls_platform_zeroize(k.data(), k.size());
    mbedtls_platform_zeroize(k_ipad.data(), k_ipad.size());
}

void ravu_p2p_hmac_sha1_update(ravu_p2p_hmac_sha1_context* ctx, const void* data, size_t length)
{
    ravu_p2p_sha1_update(&ctx->sha1, data, length);
}

void ravu_p2p_hmac_sha1_final(ravu_p2p_hmac_sha1_context* ctx, uint8_t mac[20])
{
    std::array<uint8_t, kDigest> inner{};
    ravu_p2p_sha1_final(&ctx->sha1, inner.data());
    // The same SHA-1 context is restarted for the outer hash once the inner digest has been taken
    // out of it.
    ravu_p2p_sha1_init(&ctx->sha1);
    ravu_p2p_sha1_update(&ctx->sha1, ctx->k_opad, sizeof(ctx->k_opad));
    ravu_p2p_sha1_update(&ctx->sha1, inner.data(), inner.size());
    ravu_p2p_sha1_final(&ctx->sha1, mac);
    mbedtls_platform_zeroize(ctx->k_opad, sizeof(ctx->k_opad));
}

void ravu_p2p_hmac_sha1(const void* data, size_t length, const void* key, size_t key_length, uint8_t mac[20])
{
    ravu_p2p_hmac_sha1_context ctx;
    ravu_p2p_hmac_sha1_init(&ctx, key, key_length);
    ravu_p2p_hmac_sha1_update(&ctx, data, length);
    ravu_p2p_hmac_sha1_final(&ctx, mac);
}
