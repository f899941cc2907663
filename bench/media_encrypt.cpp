// links: media device_core cloud base platform OpenSSL::Crypto
// The encryptor's Encrypt (copy, PKCS#7 pad, IV draw, key copy under the
// lock, EVP AES-128-CBC) against bare EVP AES-128-CBC over the same bytes:
// 2 KB, an I-frame of the 720p stream (22 KB) and 64 KB.
#include "../fuzz/wifi_hwl_stubs.h"
#include "media/cloud_calls/media_cloud.h"
#include "media/crypt/media_encryptor.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

namespace
{

OPERATE_RET fixed_key(cJSON** result)
{
    *result = cJSON_CreateObject();
    cJSON_AddStringToObject(*result, "encryptKey", "bench-media-key!");
    return 0;
}

OPERATE_RET no_skill(const CHAR_T*, const CHAR_T*)
{
    return -1;
}

ENCRYPTOR_S* encryptor()
{
    static const MEDIA_CLOUD_CALLS_S kCalls = {fixed_key, no_skill};
    static ENCRYPTOR_S* const enc = [] {
        media_cloud_set_calls(&kCalls);
        return GetEncryptorInstance();
    }();
    return enc;
}

void BM_Encrypt(benchmark::State& state)
{
    ENCRYPTOR_S* enc = encryptor();
    const std::vector<BYTE_T> in(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<BYTE_T> out(in.size() + 16);
    std::array<BYTE_T, 16> iv{};
    UINT_T len = 0;
    for (auto _ : state) {
        if (enc->Encrypt(in.data(), static_cast<UINT_T>(in.size()), out.data(), &len, iv.data()) != 0) {
            state.SkipWithError("Encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same cipher bare: one context per call, as a caller without the encryptor would do.
void BM_BareEvp(benchmark::State& state)
{
    const std::vector<BYTE_T> in((static_cast<size_t>(state.range(0)) / 16 + 1) * 16, 0x5A);
    std::vector<BYTE_T> out(in.size());
    const std::array<BYTE_T, 16> key = {'b', 'e', 'n', 'c', 'h', '-', 'm', 'e',
                                        'd', 'i', 'a', '-', 'k', 'e', 'y', '!'};
    const std::array<BYTE_T, 16> iv = {};
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        int tail = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Encrypt)->Arg(2048)->Arg(22 * 1024)->Arg(64 * 1024);
BENCHMARK(BM_BareEvp)->Arg(2048)->Arg(22 * 1024)->Arg(64 * 1024);

} // namespace
