// links: media device_core cloud base platform
// Media the device reads back (slices, messages, streamer frames): decryption
// of any bytes under a fixed key and IV, plain and through the encryptor, gives
// -1 or a plaintext no longer than the input, and writes nothing past an
// output of exactly the input's length.
#include "media/cloud_calls/media_cloud.h"
#include "media/crypt/media_encryptor.h"
#include "wifi_hwl_stubs.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{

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
    const std::vector<uint8_t> in(data + 1, data + size);
    const auto len = static_cast<UINT_T>(in.size());
    std::vector<uint8_t> out(in.empty() ? 1 : in.size());
    const uint8_t key[16] = {'f', 'u', 'z', 'z', '-', 'm', 'e', 'd', 'i', 'a', '-', 'k', 'e', 'y', '-', '0'};
    const uint8_t iv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    const uint8_t none = 0;
    const uint8_t* src = in.empty() ? &none : in.data();
    UINT_T plain = 0xFFFFFFFFu;
    const OPERATE_RET rc = via_encryptor ? enc->Decrypt(src, len, out.data(), &plain, iv)
                                         : OpensslAES_CBC128_decrypt(src, len, out.data(), &plain, key, iv);
    if (rc == 0 ? (plain > len || len - plain > 16 || len - plain == 0) : rc != -1) {
        std::abort();
    }
    return 0;
}
