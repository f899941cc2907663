// links: media device_core cloud base platform
// Media the device reads back (slices, messages, streamer frames): decryption
// of any bytes under a fixed key and IV, plain and through the encryptor, gives
// -1 or a plaintext no longer than the input, and writes nothing past an
// output of exactly the input's length.
//
// Input: a mode byte (bit 0: through the encryptor; bit 1: sealed), then the
// bytes. Sealed, the bytes (cut to whole blocks) are the plaintext with its
// pad as the fuzzer wrote it, encrypted here under the same key and IV, so
// that every pad check is reached: a sound pad must give back exactly the
// text before it, any other -1.
#include "base/crypto/aes.h"
#include "media/cloud_calls/media_cloud.h"
#include "media/crypt/media_encryptor.h"
#include "wifi_hwl_stubs.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

const uint8_t kKey[16] = {'f', 'u', 'z', 'z', '-', 'm', 'e', 'd', 'i', 'a', '-', 'k', 'e', 'y', '-', '0'};
const uint8_t kIv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// The text a sound PKCS#7 pad leaves, or -1.
long unpadded(const std::vector<uint8_t>& plain)
{
    if (plain.empty()) {
        return -1;
    }
    const uint8_t pad = plain.back();
    if (pad < 1 || pad > 16 || pad > plain.size()) {
        return -1;
    }
    for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
        if (plain[i] != pad) {
            return -1;
        }
    }
    return static_cast<long>(plain.size() - pad);
}

// The encryptor's key comes from this answer; nothing is stored.
OPERATE_RET fixed_key(cJSON** result)
{
    *result = cJSON_CreateObject();
    cJSON_AddStringToObject(*result, "encryptKey", "fuzz-media-key-0");
    return 0;
}

OPERATE_RET no_skill(const CHAR_T*, const CHAR_T*)
{
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const MEDIA_CLOUD_CALLS_S kCalls = {fixed_key, no_skill};
    static ENCRYPTOR_S* const enc = [] {
        media_cloud_set_calls(&kCalls);
        return GetEncryptorInstance();
    }();
    if (size < 1 || size > 8192) {
        return 0;
    }
    const bool via_encryptor = (data[0] & 1) != 0;
    const bool sealed = (data[0] & 2) != 0;
    std::vector<uint8_t> in(data + 1, data + size);
    std::vector<uint8_t> plain;
    if (sealed) {
        in.resize(in.size() / 16 * 16);
        plain = in;
        uint8_t iv[16];
        memcpy(iv, kIv, sizeof iv);
        if (!in.empty() && aes128_cbc_encode_raw(plain.data(), static_cast<UINT_T>(plain.size()), kKey, iv,
                                                 in.data()) != OPRT_OK) {
            std::abort();
        }
    }
    const auto len = static_cast<UINT_T>(in.size());
    std::vector<uint8_t> out(in.empty() ? 1 : in.size());
    const uint8_t none = 0;
    const uint8_t* src = in.empty() ? &none : in.data();
    UINT_T got = 0xFFFFFFFFu;
    const OPERATE_RET rc = via_encryptor ? enc->Decrypt(src, len, out.data(), &got, kIv)
                                         : OpensslAES_CBC128_decrypt(src, len, out.data(), &got, kKey, kIv);
    if (rc == 0 ? (got > len || len - got > 16 || len - got == 0) : rc != -1) {
        std::abort();
    }
    if (sealed) {
        const long want = unpadded(plain);
        if (want < 0
                ? rc != -1
                : rc != 0 || got != static_cast<UINT_T>(want) || memcmp(out.data(), plain.data(), got) != 0) {
            std::abort();
        }
    }
    return 0;
}
