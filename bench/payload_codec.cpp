// links: device_core base platform
// Pack plus parse of a 200-byte data-point object in format B on MQTT, against
// the bare work it cannot avoid, measured in the same run: AES-128-ECB of the
// same plain text both ways (mbedtls) and CRC-32 of the frame on both sides.
#include "device_core/payload_codec.h"
#include "../fuzz/wifi_hwl_stubs.h"
#include "base/crypto/crc32.h"
#include "base/mem/mem_pool.h"
#include "device_core/gw_cntl.h"

#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr const char* kKey = "0123456789abcdef";

// A data-point report of 200 characters.
std::string dp_object()
{
    std::string s = R"({"devId":"bench0123456789abcd","dps":{"239":true,"241":false,"231":")";
    s += std::string(200 - s.size() - 3, 'c');
    s += "\"}}";
    return s;
}

void setup()
{
    GW_CNTL_S* gw = get_gw_cntl();
    strcpy(gw->gw_if.prtl_ver, "2.2");
    strcpy(gw->gw_actv.local_key, kKey);
}

void BM_PackParseFormatB(benchmark::State& state)
{
    setup();
    const std::string data = dp_object();
    for (auto _ : state) {
        BYTE_T* frame = nullptr;
        UINT_T len = 0;
        pack_data_with_cmd(DP_CMD_MQ, data.c_str(), 4, 1, &frame, &len);
        CHAR_T* text = nullptr;
        parse_data_with_cmd(DP_CMD_MQ, frame, len, &text);
        benchmark::DoNotOptimize(text);
        Free(text);
        Free(frame);
    }
}
BENCHMARK(BM_PackParseFormatB);

void BM_BareAesEcbAndCrc(benchmark::State& state)
{
    // The plain text pack builds for this object, padded to whole blocks.
    std::string plain = R"({"protocol":4,"t":1700000000,"data":)" + dp_object() + "}";
    const size_t padded = (plain.size() / 16 + 1) * 16;
    plain.resize(padded, static_cast<char>(padded - plain.size()));
    std::vector<unsigned char> frame(15 + padded);
    std::vector<unsigned char> back(padded);
    for (auto _ : state) {
        mbedtls_aes_context enc;
        mbedtls_aes_init(&enc);
        mbedtls_aes_setkey_enc(&enc, reinterpret_cast<const unsigned char*>(kKey), 128);
        for (size_t i = 0; i < padded; i += 16) {
            mbedtls_aes_crypt_ecb(&enc, MBEDTLS_AES_ENCRYPT,
                                  reinterpret_cast<const unsigned char*>(&plain[i]), &frame[15 + i]);
        }
        mbedtls_aes_free(&enc);
        benchmark::DoNotOptimize(
            hash_crc32i_total(frame.data() + 7, static_cast<USHORT_T>(frame.size() - 7)));
        benchmark::DoNotOptimize(
            hash_crc32i_total(frame.data() + 7, static_cast<USHORT_T>(frame.size() - 7)));
        mbedtls_aes_context dec;
        mbedtls_aes_init(&dec);
        mbedtls_aes_setkey_dec(&dec, reinterpret_cast<const unsigned char*>(kKey), 128);
        for (size_t i = 0; i < padded; i += 16) {
            mbedtls_aes_crypt_ecb(&dec, MBEDTLS_AES_DECRYPT, &frame[15 + i], &back[i]);
        }
        mbedtls_aes_free(&dec);
        benchmark::DoNotOptimize(back.data());
    }
}
BENCHMARK(BM_BareAesEcbAndCrc);

} // namespace
