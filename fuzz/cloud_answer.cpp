// links: cloud device_core base platform
// An answer of the cloud API, read by the answer callback through a fake
// handle whose reads return the input. The first byte picks the mode: bit 0
// wraps the rest as a correctly signed and encrypted "result" (so the input
// reaches the inner JSON), bit 1 delivers it chunked, bit 2 marks the request
// as made over verified TLS; its upper bits set the read size.
#include "base/crypto/aes.h"
#include "base/crypto/base64.h"
#include "base/crypto/md5.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "cloud/api/cloud_api_answer.h"

#include <algorithm>
#include <cJSON.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr const char* kKey = "FuzzKey012345678";

struct Feed {
    std::string data;
    size_t at = 0;
    UINT_T piece = 1;
};

INT_T feed_recv(VOID_T* hand, BYTE_T* buf, UINT_T len)
{
    auto* f = static_cast<Feed*>(hand);
    const size_t n = std::min<size_t>({len, f->piece, f->data.size() - f->at});
    std::memcpy(buf, f->data.data() + f->at, n);
    f->at += n;
    return static_cast<INT_T>(n);
}

std::string wrap(const uint8_t* data, size_t size)
{
    BYTE_T* ct = nullptr;
    UINT_T ct_len = 0;
    if (size == 0 || aes128_ecb_encode(data, static_cast<UINT_T>(size), &ct, &ct_len,
                                       reinterpret_cast<const BYTE_T*>(kKey)) != OPRT_OK) {
        return "{}";
    }
    std::string b64(ct_len / 3 * 4 + 8, '\0');
    ravu_base64_encode(ct, b64.data(), static_cast<INT_T>(ct_len));
    aes_free_data(ct);
    b64.resize(std::strlen(b64.c_str()));
    const std::string signed_text = "result=" + b64 + "||t=1700000000||" + kKey;
    UNI_MD5_CTX_S md5;
    BYTE_T d[16];
    uni_md5_init(&md5);
    uni_md5_update(&md5, reinterpret_cast<const BYTE_T*>(signed_text.data()), signed_text.size());
    uni_md5_final(&md5, d);
    char sign[17];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(sign + 2 * i, 3, "%02x", d[4 + i]);
    }
    return R"({"result":")" + b64 + R"(","t":1700000000,"sign":")" + sign + "\"}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr);
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 200000) {
        return 0;
    }
    const uint8_t mode = data[0];
    Feed f;
    f.data = (mode & 1) != 0 ? wrap(data + 1, size - 1)
                             : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    f.piece = 1U + (mode >> 3) * 97U;
    cJSON* result = nullptr;
    CLOUD_API_ANSWER_CTX_S ctx{&result, (mode & 4) != 0 ? TRUE : FALSE, 0, FALSE};
    HTTP_INF_H_S h{};
    h.chunked = (mode & 2) != 0 ? TRUE : FALSE;
    h.content_len = static_cast<UINT_T>(f.data.size());
    h.hand = &f;
    h.recv = feed_recv;
    h.pri_data = &ctx;
    h.status_code = 200;
    h.p_decode_key = kKey;
    (void)__httpc_gw_common_cb(&h);
    cJSON_Delete(result);
    return 0;
}
