// The random source of every TLS session: one CTR-DRBG seeded from mbedtls's
// entropy collector (the kernel's generator), shared by all sessions. mbedtls
// locks the DRBG itself (threading support is built in), so any thread may draw.
#pragma once

#include <cstddef>

// Seeds the generator on first use; 0 or the mbedtls code of the failed seed.
int tls_random_init();

// mbedtls f_rng: fills out with len bytes; the generator must be seeded.
int tls_random(void* ctx, unsigned char* out, size_t len);

// The context to pass with tls_random.
void* tls_random_ctx();
