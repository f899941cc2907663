// links: cloud device_core base platform
// The certificate API's answer: any JSON value becomes DER bytes or a refusal,
// and the bytes then go through the lookup's certificate parse.
#include "cloud/storage/storage_ca_answer.h"
#include "cloud/tls/ravu_tls.h"
#include "wifi_hwl_stubs.h"

#include <cJSON.h>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        // A bare text stands for the answer's string value.
        root = cJSON_CreateString(text.c_str());
    }
    HeapBuf<BYTE_T> der;
    UINT_T len = 0;
    if (storage_ca_der_from_answer(root, &der, &len) == OPRT_OK) {
        if (!der || len < 2) {
            std::abort();
        }
        mbedtls_x509_crt chain;
        mbedtls_x509_crt_init(&chain);
        ravu_tls_register_x509_crt_der(&chain, der.get(), len);
        mbedtls_x509_crt_free(&chain);
    }
    cJSON_Delete(root);
    return 0;
}
