// links: media device_core cloud base platform OpenSSL::Crypto
// One streamer media frame built in the send buffer (block, Encrypt from the
// ring node in place, the intact check, HMAC trailer) against memcpy of the
// same bytes, against bare EVP AES-128-CBC of them and against that with the
// HMAC-SHA256 trailer the wire asks for (over the 72-byte header and block and
// the last cipher block), in one run: a 640-byte audio frame, a 5 KB P-frame
// and a 22 KB I-frame.
#include "media/streamer/streamer_frame.h"
#include "../fuzz/wifi_hwl_stubs.h"
#include "media/cloud_calls/media_cloud.h"
#include "media/crypt/media_encryptor.h"
#include "media/ring/ring_buffer.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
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

// A node of the given size at the head of ring channel 0 (audio: 9).
const Ring_Buffer_Node_S* node_of(int size, bool audio)
{
    static bool ready = [] {
        static const MEDIA_CLOUD_CALLS_S kCalls = {fixed_key, no_skill};
        media_cloud_set_calls(&kCalls);
        GetEncryptorInstance();
        ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr);
        ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 0, nullptr);
        return true;
    }();
    (void)ready;
    std::vector<BYTE_T> data(static_cast<size_t>(size), 0x5A);
    const INT_T ch = audio ? E_CHANNEL_AUDIO : E_CHANNEL_VIDEO_MAIN;
    ravu_ipc_ring_buffer_append_data(ch, data.data(), static_cast<UINT_T>(size),
                                     audio ? E_AUDIO_FRAME : E_VIDEO_I_FRAME, 40000);
    return audio ? ravu_ipc_ring_buffer_get_audio_frame(ch, E_USER_TSTREAMER, FALSE)
                 : ravu_ipc_ring_buffer_get_video_frame(ch, E_USER_TSTREAMER, FALSE);
}

void BM_BuildFrame(benchmark::State& state)
{
    const bool audio = state.range(0) == 640;
    const Ring_Buffer_Node_S* node = node_of(static_cast<int>(state.range(0)), audio);
    auto link = std::make_unique<STREAMER_LINK_S>();
    std::vector<BYTE_T> send(STREAMER_DEFAULT_MAX_FRAME + STREAMER_SEND_OVERHEAD);
    link->pSendBuffer = send.data();
    link->sendBufferLen = static_cast<UINT_T>(send.size());
    link->pEncryptor = GetEncryptorInstance();
    memcpy(link->localKey, "bench-local-key1", 16);
    const STREAMER_CHANNEL_INFO_S info{2, 1280, 720, 25, 8000, 16};
    for (auto _ : state) {
        if (node == nullptr ||
            streamer_build_media_frame(link.get(), audio ? E_STREAM_AUDIO : E_STREAM_VIDEO_MAIN, node,
                                       &info) == 0) {
            state.SkipWithError("build failed");
            break;
        }
        benchmark::DoNotOptimize(send.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Memcpy(benchmark::State& state)
{
    const std::vector<BYTE_T> in(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<BYTE_T> out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Bare AES-128-CBC of the frame's bytes, and with `sign` the HMAC-SHA256
// trailer over the 72-byte header and block and the last cipher block.
void evp_cbc(benchmark::State& state, bool sign)
{
    const std::vector<BYTE_T> in(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<BYTE_T> out(in.size() + 16);
    const BYTE_T key[16] = {1};
    const BYTE_T iv[16] = {2};
    const BYTE_T mac_key[16] = {3};
    BYTE_T signed_bytes[STREAMER_HEAD_LEN + STREAMER_VIDEO_BLOCK_LEN + 16] = {4};
    BYTE_T mac[32];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        int m = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
        if (sign) {
            memcpy(signed_bytes + STREAMER_HEAD_LEN + STREAMER_VIDEO_BLOCK_LEN, out.data() + n + m - 16, 16);
            unsigned mac_len = 0;
            HMAC(EVP_sha256(), mac_key, sizeof(mac_key), signed_bytes, sizeof(signed_bytes), mac, &mac_len);
            benchmark::DoNotOptimize(mac);
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EvpCbc(benchmark::State& state)
{
    evp_cbc(state, false);
}

void BM_EvpCbcHmac(benchmark::State& state)
{
    evp_cbc(state, true);
}

} // namespace

BENCHMARK(BM_BuildFrame)->Arg(640)->Arg(5 * 1024)->Arg(22 * 1024);
BENCHMARK(BM_Memcpy)->Arg(640)->Arg(5 * 1024)->Arg(22 * 1024);
BENCHMARK(BM_EvpCbc)->Arg(640)->Arg(5 * 1024)->Arg(22 * 1024);
BENCHMARK(BM_EvpCbcHmac)->Arg(640)->Arg(5 * 1024)->Arg(22 * 1024);
