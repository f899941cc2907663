// The request side of a cloud API call: sorted, signed URL parameters and the
// encrypted "data=" body.
#include "base/crypto/aes.h"
#include "base/log/log.h"
#include "base/mem/pool_ptr.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_time.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/cloud_api_answer.h"
#include "cloud/api/cloud_api_sign.h"
#include "cloud/httpc/http_url_h.h"
#include "cloud/tls/ravu_tls.h"
#include "platform/mono_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mbedtls/ssl.h>
#include <memory>
#include <string>

namespace
{

// Capacity handed to create_http_url_h; signed_url adds at most seven parameters.
constexpr USHORT_T kUrlParams = 10;

using MallocPtr = std::unique_ptr<CHAR_T, PoolFree>;

// Deleter for the unique_ptr, so the URL builder is released on every return path of signed_url.
struct UrlFree {
    void operator()(HTTP_URL_H_S* hu) const { del_http_url_h(hu); }
};

// A value that goes into the URL unencoded must not change the request line
// or the signed text.
bool url_value_ok(const CHAR_T* v)
{
    // Rejects space, control bytes, DEL, '&', '#' and '%', each of which would end or split a
    // parameter, cut off the URL or start an escape. For example "a b" fails at the space, while
    // bytes of 0x80 and above pass.
    for (const CHAR_T* p = v; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F || c == '&' || c == '#' || c == '%') {
            return false;
        }
    }
    return true;
}

// Splices ,"t":T} over the closing brace of the caller's object ({"t":T} for
// an empty one). -2 when the text has no closing brace or too little room.
OPERATE_RET splice_time(CHAR_T* body, UINT_T total, const CHAR_T* t)
{
    const size_t len = std::strlen(body);
    // total is the whole buffer size. The first test keeps total - len from wrapping when total <
    // len, and the second demands CLOUD_API_BODY_ROOM free bytes past the text.
    if (total < len || total - len < CLOUD_API_BODY_ROOM) {
        PR_ERR("left size too small.%u %zu", total, len);
        return OPRT_INVALID_PARM;
    }
    // The last '}' is taken as the object's end, so the splice writes from there and anything
    // after it is replaced.
    CHAR_T* close = std::strrchr(body, '}');
    if (close == nullptr) {
        PR_ERR("post data is no JSON object");
        return OPRT_INVALID_PARM;
    }
    const CHAR_T* prev = close;
    // Whitespace before the brace is skipped so that "{ }" still counts as empty. With t "12345",
    // "{ }" becomes "{ \"t\":12345}" and "{\"a\":1}" becomes "{\"a\":1,\"t\":12345}".
    while (prev > body && (prev[-1] == ' ' || prev[-1] == '\t' || prev[-1] == '\r' || prev[-1] == '\n')) {
        --prev;
    }
    const bool empty = prev > body && prev[-1] == '{';
    // Room is counted from the brace to the buffer end, so snprintf truncates instead of writing
    // past the buffer.
    const size_t room = total - static_cast<size_t>(close - body);
    std::snprintf(close, room, empty ? "\"t\":%s}" : ",\"t\":%s}", t);
    return OPRT_OK;
}

// The URL as logged: the value of "other" with its secrets masked.
std::string url_for_log(const std::string& url, const CHAR_T* other)
{
    if (other == nullptr) {
        return url;
    }
    // Only the first occurrence of other's text is replaced. If the masking call gives null, stars
    // are shown instead so the secrets still stay out of the log.
    const size_t at = url.find(other);
    if (at == std::string::npos) {
        return url;
    }
    CHAR_T* masked = json_mask_secrets(other);
    std::string shown =
        url.substr(0, at) + (masked != nullptr ? masked : "******") + url.substr(at + std::strlen(other));
    Free(masked);
    return shown;
}

// The parameters of one call; null ones stay out of the URL.
struct CallParams {
    const CHAR_T* api_name;
    const CHAR_T* api_ver;
    const CHAR_T* uuid;
    const CHAR_T* devid;
    const CHAR_T* other;
    const CHAR_T* t;
};

// The full URL: the parameters sorted by key, then "sign=" over them and the
// key.
OPERATE_RET signed_url(const CHAR_T* url, const CallParams& cp, const CHAR_T* aes_key, std::string* full)
{
    std::unique_ptr<HTTP_URL_H_S, UrlFree> hu(create_http_url_h(HTTP_URL_DEFAULT_LEN, kUrlParams));
    if (!hu) {
        PR_ERR("create_http_url_h error");
        return OPRT_HTTP_URL_H_CREATE_FAILED;
    }
    OPERATE_RET rc = fill_url_head(hu.get(), url);
    if (rc != OPRT_OK) {
        PR_ERR("set url fail.ret:%d %s", rc, log_esc(url).s);
        return rc;
    }
    // Null values are skipped, so for example a null devid leaves devId out of both the URL and
    // the signature. "et" is always sent as "1".
    const std::pair<const CHAR_T*, const CHAR_T*> params[] = {
        {"a", cp.api_name}, {"devId", cp.devid}, {"et", "1"},      {"other", cp.other},
        {"t", cp.t},        {"uuid", cp.uuid},   {"v", cp.api_ver}};
    for (const auto& p : params) {
        if (p.second != nullptr) {
            rc = fill_url_param(hu.get(), p.first, p.second);
            if (rc != OPRT_OK) {
                PR_ERR("Make Full URL Fail.");
                return rc;
            }
        }
    }
    HTTP_PARAM_H_S* ph = hu->param_h;
    // Sorted by key alone, in byte order.
    auto key_of = [](const CHAR_T* kv) { return std::string_view(kv, std::strcspn(kv, "=")); };
    // The signed text below is joined in this sorted order, so any change to the ordering changes
    // the sign value.
    std::sort(ph->pos, ph->pos + ph->cnt,
              [&](const CHAR_T* a, const CHAR_T* b) { return key_of(a) < key_of(b); });

    // Each parameter adds "k=v||" to the signed text and "k=v&" to the URL, and the key is
    // appended to the signed text only. For example a=x and t=5 sign "a=x||t=5||" followed by the
    // key, and give the URL "...a=x&t=5&sign=" followed by 32 hex digits.
    std::string signed_text;
    full->assign(hu->buf, hu->head_size);
    for (BYTE_T i = 0; i < ph->cnt; ++i) {
        signed_text += ph->pos[i];
        signed_text += "||";
        *full += ph->pos[i];
        *full += '&';
    }
    // The key is checked only after the parameters are filled in, but before it is hashed in; a
    // null key refuses the call.
    if (aes_key == nullptr) {
        PR_ERR("AES Post Data Fail.");
        return OPRT_INVALID_PARM;
    }
    *full += "sign=" + cloud_md5_hex(signed_text + aes_key);
    return OPRT_OK;
}

// "data=" and the body encrypted with the key, in upper-case hex.
OPERATE_RET encrypted_body(const CHAR_T* body, const CHAR_T* aes_key, MallocPtr* post, size_t* post_len)
{
    const UINT_T body_len = static_cast<UINT_T>(std::strlen(body));
    if (body_len == 0) {
        PR_ERR("AES Post Data Fail.");
        return OPRT_INVALID_PARM;
    }
    // The key goes into a zero-filled 16-byte block: a shorter key is padded with zeros and only
    // the first 16 bytes of a longer one are used.
    BYTE_T key16[16] = {};
    std::memcpy(key16, aes_key, std::min<size_t>(16, std::strlen(aes_key)));
    BYTE_T* cipher = nullptr;
    UINT_T cipher_len = 0;
    const OPERATE_RET rc =
        aes128_ecb_encode(reinterpret_cast<const BYTE_T*>(body), body_len, &cipher, &cipher_len, key16);
    if (rc != OPRT_OK) {
        PR_ERR("AES Post Data Fail.");
        return rc;
    }
    *post_len = 5 + static_cast<size_t>(cipher_len) * 2;
    post->reset(static_cast<CHAR_T*>(Malloc(*post_len + 10)));
    if (!*post) {
        aes_free_data(cipher);
        return OPRT_MALLOC_FAILED;
    }
    static const char kHexUpper[] = "0123456789ABCDEF";
    CHAR_T* out = post->get();
    std::memcpy(out, "data=", 5);
    for (UINT_T i = 0; i < cipher_len; ++i) {
        // Each byte is written high nibble first in upper case, so 0xA7 becomes "A7".
        out[5 + 2 * i] = kHexUpper[cipher[i] >> 4];
        out[6 + 2 * i] = kHexUpper[cipher[i] & 15];
    }
    out[*post_len] = '\0';
    aes_free_data(cipher);
    return OPRT_OK;
}

// Posts the encrypted body; the answer is read by __httpc_gw_common_cb. A
// failed call leaves no result.
OPERATE_RET send_post(const std::string& full, const CHAR_T* url, const CHAR_T* other, const MallocPtr& post,
                      size_t post_len, const CHAR_T* aes_key, cJSON** pp_result)
{
    PR_DEBUG("Post URL: %s", log_esc(url_for_log(full, other).c_str()).s);
    // The send tick is taken before the post so that the callback can measure the round trip;
    // sent_tick_known is set to match.
    CLOUD_API_ANSWER_CTX_S ctx{pp_result, FALSE, plat_tick_ms(), TRUE};
    ctx.verified_tls =
        (std::strncmp(url, "https://", 8) == 0 && ravu_tls_get_ssl_verify() == MBEDTLS_SSL_VERIFY_REQUIRED)
            ? TRUE
            : FALSE;
    // The result is cleared first, so a call whose callback stores nothing leaves it null.
    if (pp_result != nullptr) {
        *pp_result = nullptr;
    }
    const OPERATE_RET rc =
        http_inf_client_post(full.c_str(), __httpc_gw_common_cb, reinterpret_cast<const BYTE_T*>(post.get()),
                             static_cast<UINT_T>(post_len), nullptr, nullptr, aes_key, &ctx);
    if (rc != OPRT_OK) {
        PR_ERR("Post Data Return Fail.%d", rc);
        // On failure, any result the callback already stored is deleted, so the caller never
        // receives one together with an error.
        if (pp_result != nullptr && *pp_result != nullptr) {
            cJSON_Delete(*pp_result);
            *pp_result = nullptr;
        }
    }
    return rc;
}

} // namespace

// Order: check the values, take the time, sign the URL, splice the time into the body, log it
// masked, encrypt it, then post. Any failing step returns its code before anything is sent.
OPERATE_RET __iot_common_post(const CHAR_T* url, const CHAR_T* api_name, const CHAR_T* api_ver,
                              const CHAR_T* uuid, const CHAR_T* aes_key, const CHAR_T* devid,
                              CHAR_T* post_data, UINT_T data_total_len, const CHAR_T* p_head_other,
                              cJSON** pp_result)
{
    if (url == nullptr || api_name == nullptr) {
        PR_ERR("Make Full URL Fail.");
        return OPRT_INVALID_PARM;
    }
    // url and aes_key are not screened here; the screened values all become URL parameters.
    for (const CHAR_T* v : {api_name, api_ver, uuid, devid, p_head_other}) {
        if (v != nullptr && !url_value_ok(v)) {
            PR_ERR("url value refused");
            return OPRT_INVALID_PARM;
        }
    }
    // The POSIX seconds in decimal. The same text goes into both the signed URL and the body.
    CHAR_T t[16];
    std::snprintf(t, sizeof t, "%u", static_cast<UINT_T>(uni_time_get_posix()));
    std::string full;
    OPERATE_RET rc = signed_url(url, {api_name, api_ver, uuid, devid, p_head_other, t}, aes_key, &full);
    if (rc != OPRT_OK) {
        return rc;
    }

    // The body: the caller's object with the time spliced in, or the time alone.
    CHAR_T own_body[32];
    CHAR_T* body = own_body;
    if (post_data != nullptr) {
        rc = splice_time(post_data, data_total_len, t);
        if (rc != OPRT_OK) {
            return rc;
        }
        // The caller's buffer now carries the spliced time, and that buffer is what gets
        // encrypted.
        body = post_data;
    } else {
        std::snprintf(own_body, sizeof own_body, "{\"t\":%s}", t);
    }
    {
        // The body is logged only after its secrets are masked.
        CHAR_T* shown = json_mask_secrets(body);
        PR_DEBUG("Post Data: %s", log_esc(shown != nullptr ? shown : "").s);
        Free(shown);
    }
    MallocPtr post;
    size_t post_len = 0;
    rc = encrypted_body(body, aes_key, &post, &post_len);
    if (rc != OPRT_OK) {
        return rc;
    }
    return send_post(full, url, p_head_other, post, post_len, aes_key, pp_result);
}
