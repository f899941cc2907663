/*
 * Holds one process-wide CTR-DRBG. tls_random_init seeds it exactly once, even when several
 * threads call it at the same time. Sessions then pass tls_random with tls_random_ctx as their
 * f_rng pair.
 */
#include "cloud/tls/tls_random.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mutex>

namespace
{

constexpr unsigned char kPersonal[] = "ravu_tls_drbg";

// Lives for the whole process: sessions may draw from it at any time.
struct TlsRandom {
    std::once_flag once;
    int seed_ret = 0;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};
TlsRandom s_rng;

} // namespace

int tls_random_init()
{
    // A failed seed is not retried: every later call returns the same stored code.
    std::call_once(s_rng.once, [] {
        mbedtls_entropy_init(&s_rng.entropy);
        mbedtls_ctr_drbg_init(&s_rng.drbg);
        s_rng.seed_ret = mbedtls_ctr_drbg_seed(&s_rng.drbg, mbedtls_entropy_func, &s_rng.entropy, kPersonal,
                                               sizeof kPersonal - 1);
    });
    return s_rng.seed_ret;
}

int tls_random(void* ctx, unsigned char* out, size_t len)
{
    return mbedtls_ctr_drbg_random(ctx, out, len);
}

void* tls_random_ctx()
{
    return &s_rng.drbg;
}
