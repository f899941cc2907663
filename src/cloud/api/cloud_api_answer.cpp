// The answer side of a cloud API call: collect, check, decrypt, set the
// clock, unpack.
#include "cloud/api/cloud_api_answer.h"

#include "base/crypto/aes.h"
#include "base/crypto/base64.h"
#include "base/log/log.h"
#include "base/mem/pool_ptr.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/json_text.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_time.h"
#include "base/util/json_ptr.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/cloud_api_sign.h"
#include "platform/mono_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace
{

// An answer's readers take items one by one (a schedule item is refused
// alone): an escaped NUL, which the parser would end a name or text at,
// stays visible in the tree as a mark they refuse.
cJSON* parse_marked(const CHAR_T* text, size_t len)
{
    std::string copy(text, len);
    json_text_mark_escaped_nul(copy.data(), copy.size());
    return cJSON_ParseWithLength(copy.c_str(), copy.size());
}

constexpr UINT_T kChunkStep = 30720;
constexpr UINT_T kChunkRead = 2048;
// The longest round trip whose answer may set the clock either way: half of
// it, the estimate's error, stays within the clock's 5 s set tolerance.
constexpr UINT_T kAnswerRttMaxMs = 10000;

using Buffer = std::unique_ptr<BYTE_T, PoolFree>;

using Json = CjsonPtr;

// The whole body, NUL-terminated, in *out.
OPERATE_RET collect_body(HTTP_INF_H_S* h, Buffer* out)
{
    if (h->chunked) {
        UINT_T size = kChunkStep;
        Buffer buf(static_cast<BYTE_T*>(Malloc(size + 1)));
        if (!buf) {
            PR_ERR("malloc fail.%u", size);
            return OPRT_MALLOC_FAILED;
        }
        UINT_T total = 0;
        for (UINT_T chunk_num = 1;;) {
            if (total == size) {
                // Room for one byte past the most, so an answer of exactly
                // the most is told from a longer one by its end.
                if (size > CLOUD_API_ANSWER_MAX) {
                    PR_ERR("answer over %u bytes", CLOUD_API_ANSWER_MAX);
                    return OPRT_MALLOC_FAILED;
                }
                const UINT_T next = std::min(size + kChunkStep, CLOUD_API_ANSWER_MAX + 1);
                Buffer grown(static_cast<BYTE_T*>(Malloc(next + 1)));
                if (!grown) {
                    PR_ERR("malloc fail.%u", next);
                    return OPRT_MALLOC_FAILED;
                }
                std::memcpy(grown.get(), buf.get(), total);
                buf = std::move(grown);
                size = next;
                PR_TRACE("chunk_num.%u", ++chunk_num);
            }
            const INT_T n = h->recv(h->hand, buf.get() + total, std::min(kChunkRead, size - total));
            if (n < 0) {
                return OPRT_HTTPC_RECV_FAILED;
            }
            if (n == 0) {
                break;
            }
            total += static_cast<UINT_T>(n);
        }
        PR_TRACE("total_len:%u", total);
        buf.get()[total] = 0;
        *out = std::move(buf);
        return OPRT_OK;
    }
    const UINT_T len = h->content_len;
    if (len > CLOUD_API_ANSWER_MAX) {
        PR_ERR("answer of %u bytes over %u", len, CLOUD_API_ANSWER_MAX);
        return OPRT_MALLOC_FAILED;
    }
    PR_TRACE("Malloc Buffer Size:%u", len + 1);
    Buffer buf(static_cast<BYTE_T*>(Malloc(static_cast<size_t>(len) + 1)));
    if (!buf) {
        PR_ERR("malloc fail.%u", len + 1);
        return OPRT_MALLOC_FAILED;
    }
    UINT_T total = 0;
    while (total < len) {
        const INT_T n = h->recv(h->hand, buf.get() + total, len - total);
        if (n < 0) {
            return OPRT_HTTPC_RECV_FAILED;
        }
        if (n == 0) {
            return OPRT_HTTPC_CONTENT_SHORT;
        }
        total += static_cast<UINT_T>(n);
    }
    buf.get()[total] = 0;
    *out = std::move(buf);
    return OPRT_OK;
}

// Checks the envelope's signature and replaces it by the decrypted object.
OPERATE_RET decrypt(Json* obj, const CHAR_T* key)
{
    // "t" is signed as its integer text: anything else is refused before use.
    const cJSON* t = cJSON_GetObjectItem(obj->get(), "t");
    INT64_T t_value = 0;
    if (!cJSON_IsNumber(t)) {
        PR_ERR("json get t fail.");
        return OPRT_DB_JSON_TYPE;
    }
    if (!json_int_get(t, INT64_MIN, INT64_MAX, &t_value)) {
        PR_ERR("json t not an integer: %g", t->valuedouble);
        return OPRT_DB_JSON_TYPE;
    }
    const cJSON* sign = cJSON_GetObjectItem(obj->get(), "sign");
    if (!cJSON_IsString(sign)) {
        PR_ERR("json get sign fail.");
        return OPRT_DB_JSON_TYPE;
    }
    const cJSON* result = cJSON_GetObjectItem(obj->get(), "result");
    if (!cJSON_IsString(result)) {
        PR_ERR("json get result fail.");
        return OPRT_DB_JSON_TYPE;
    }
    CHAR_T t_text[24];
    std::snprintf(t_text, sizeof t_text, "%lld", static_cast<long long>(t_value));
    const std::string want =
        cloud_md5_hex(std::string("result=") + result->valuestring + "||t=" + t_text + "||" + key)
            .substr(8, 16);
    if (want != sign->valuestring) {
        // Neither value is logged: the expected one would answer a forged reply.
        PR_ERR("sign is not right: the answer's signature does not match its content");
        return OPRT_COM_ERROR;
    }
    const size_t b64_len = std::strlen(result->valuestring);
    const size_t bin_size = b64_len / 4 * 3 + 3;
    Buffer bin(static_cast<BYTE_T*>(Malloc(bin_size)));
    if (!bin) {
        return OPRT_MALLOC_FAILED;
    }
    const INT_T n = ravu_base64_decode_n(result->valuestring, bin.get(), bin_size);
    if (n <= 0) {
        PR_ERR("decode content fail. %d", n);
        return OPRT_COM_ERROR;
    }
    if (n % 16 != 0) {
        PR_ERR("decode content fail. %d", OPRT_INVALID_PARM);
        return OPRT_INVALID_PARM;
    }
    BYTE_T key16[16] = {};
    std::memcpy(key16, key, std::min<size_t>(16, std::strlen(key)));
    BYTE_T* plain = nullptr;
    UINT_T plain_len = 0;
    OPERATE_RET rc = aes128_ecb_decode(bin.get(), static_cast<UINT_T>(n), &plain, &plain_len, key16);
    if (rc != OPRT_OK) {
        PR_ERR("decode content fail. %d", rc);
        return rc;
    }
    // The pad stays after the object; the parse stops at the object's end.
    Json inner(parse_marked(reinterpret_cast<const CHAR_T*>(plain), plain_len));
    CHAR_T* shown = json_mask_secrets_n(reinterpret_cast<const CHAR_T*>(plain), plain_len);
    PR_DEBUG("Decode Rev:%s", log_esc(shown != nullptr ? shown : "").s);
    Free(shown);
    aes_free_data(plain);
    if (!inner) {
        PR_ERR("decode content fail. %d", OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    *obj = std::move(inner);
    return OPRT_OK;
}

// The cloud stamped the answer between the request's start and this read, so
// the time now lies between the stamp and the stamp plus the round trip. A
// short round trip sets the clock to its middle; a long or unknown one only
// moves a clock that is behind the stamp, so a late answer never steps the
// clock back by its delay.
void take_answer_time(TIME_T stamp, const CLOUD_API_ANSWER_CTX_S* ctx)
{
    if (ctx != nullptr && ctx->sent_tick_known) {
        const UINT_T rtt_ms = plat_tick_ms() - ctx->sent_tick_ms;
        if (rtt_ms <= kAnswerRttMaxMs) {
            PR_DEBUG("call time-set %u + %u ms round trip", stamp, rtt_ms);
            uni_time_set_posix(stamp + rtt_ms / 2000, 1);
            return;
        }
        PR_NOTICE("answer stamped %u came %u ms after its request", stamp, rtt_ms);
    }
    if (uni_time_get_posix() < stamp) {
        PR_DEBUG("call time-set %u", stamp);
        uni_time_set_posix(stamp, 1);
    }
}

OPERATE_RET map_error(const cJSON* obj)
{
    const cJSON* code = cJSON_GetObjectItem(obj, "errorCode");
    if (!cJSON_IsString(code)) {
        PR_ERR("json get errorCode fail.");
        return OPRT_DB_JSON_TYPE;
    }
    const CHAR_T* c = code->valuestring;
    PR_ERR("errorCode:%s", log_esc(c).s);
    if (strcasecmp(c, "DEV_ID_ILLEGAL") == 0) {
        return OPRT_DEV_ID_ILLEGAL;
    }
    if (strcasecmp(c, "DEVICE_HAS_RESET_FACTORY") == 0) {
        return OPRT_DEV_RESET_FACTORY;
    }
    if (strcasecmp(c, "EXPIRE") == 0) {
        const cJSON* msg = cJSON_GetObjectItem(obj, "errorMsg");
        if (!cJSON_IsString(msg)) {
            return OPRT_DB_JSON_TYPE;
        }
        PR_ERR("errorMsg:%s", log_esc(msg->valuestring).s);
        return OPRT_DEV_RESET_FACTORY;
    }
    if (strcasecmp(c, "GATEWAY_NOT_EXISTS") == 0) {
        return OPRT_GW_NOT_EXISTS;
    }
    if (strcasecmp(c, "DEVICE_ALREADY_BIND") == 0) {
        return OPRT_DEV_ALREADY_BIND;
    }
    return __httpc_gw_extra_erro_code_tranfer(c);
}

} // namespace

OPERATE_RET cloud_api_answer_decode(const CHAR_T* text, const CHAR_T* key, const CLOUD_API_ANSWER_CTX_S* ctx)
{
    Json obj(text != nullptr ? parse_marked(text, std::strlen(text)) : nullptr);
    if (!obj) {
        CHAR_T* shown = json_mask_secrets(text);
        PR_ERR("json parse fail. Rev:%s", log_esc(shown != nullptr ? shown : "").s);
        Free(shown);
        return OPRT_DB_JSON_PARSE;
    }
    const cJSON* e = cJSON_GetObjectItem(obj.get(), "e");
    if ((e != nullptr && cJSON_IsFalse(e)) || key == nullptr) {
        // Nothing authenticates an unsigned answer but the verified TLS peer.
        if (ctx == nullptr || !ctx->verified_tls) {
            PR_ERR("unsigned answer without verified TLS refused");
            return OPRT_COM_ERROR;
        }
        PR_DEBUG("response has e:false,by pass decode");
    } else {
        PR_TRACE("decode key NOT null");
        const OPERATE_RET rc = decrypt(&obj, key);
        if (rc != OPRT_OK) {
            PR_ERR("decode content fail. %d", rc);
            return rc;
        }
    }
    const cJSON* t = cJSON_GetObjectItem(obj.get(), "t");
    TIME_T now = 0;
    if (json_int_as<TIME_T>(t, 0, UINT32_MAX, &now)) {
        take_answer_time(now, ctx);
    }
    if (cJSON_IsTrue(cJSON_GetObjectItem(obj.get(), "success"))) {
        if (ctx != nullptr && ctx->pp_result != nullptr) {
            *ctx->pp_result = cJSON_DetachItemFromObject(obj.get(), "result");
        }
        return OPRT_OK;
    }
    return map_error(obj.get());
}

OPERATE_RET __httpc_gw_common_cb(HTTP_INF_H_S* hand)
{
    if (hand == nullptr || hand->recv == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Buffer body;
    OPERATE_RET rc = collect_body(hand, &body);
    if (rc != OPRT_OK) {
        PR_ERR("http rev data fail.%d", rc);
        return rc;
    }
    return cloud_api_answer_decode(reinterpret_cast<const CHAR_T*>(body.get()), hand->p_decode_key,
                                   static_cast<const CLOUD_API_ANSWER_CTX_S*>(hand->pri_data));
}
