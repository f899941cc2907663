/*
 * Builds the text around notification uploads: the JSON message body with its files list, the
 * "padding" extra members and random hex content keys. It also builds presigned GET URLs for the
 * configured storage provider: an S3 SigV4 query signature, an OSS HMAC-SHA1 signature, or the
 * stored Azure token appended as is. Both signing paths expire after kExpires seconds, and
 * printf_text together with url_encode assemble every string.
 */
#include "media/notify/notify_text.h"

#include "base/crypto/base64.h"
#include "base/crypto/sha1.h"
#include "base/crypto/sha256.h"
#include "cloud/api/cloud_api_text.h"
#include "cloud/storage/cloud_storage.h"
#include "platform/secure_random.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

// Seconds a presigned URL stays valid. The S3 X-Amz-Expires and the OSS expiry time both use it.
constexpr INT_T kExpires = 60;
// Indexed by the text key, so NOTIFY_TEXT_KEY_POWER and NOTIFY_TEXT_KEY_TEMPERATURE must equal 0
// and 1 in that order.
constexpr const char* kTextKeyWords[] = {"power", "temperature"};
// A value is read only up to 15 characters, even if it has no terminator.
constexpr size_t kTextValueMax = 15;

std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    // The first pass only measures the length. It consumes ap, which is why the second pass uses
    // the copy made by va_copy.
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    // A formatting error or an empty result both give an empty string.
    if (n > 0) {
        // One extra byte for the terminator that vsnprintf writes, which is trimmed off
        // afterwards.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// Percent-encoding of a whole text; false when it does not fit the limit.
bool url_encode(const char* src, UINT_T max_src, std::string* out)
{
    // Each byte expands to at most three characters, such as %2F, plus one for the terminator.
    std::string buf(3 * std::strlen(src) + 1, '\0');
    if (aos_url_encode(buf.data(), src, max_src) != 0) {
        return false;
    }
    // Trims the buffer to the encoded text's actual length.
    buf.resize(std::strlen(buf.c_str()));
    *out = std::move(buf);
    return true;
}

std::string hex_lower(const BYTE_T* data, size_t len)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        // High nibble first, so byte 0x3a becomes "3a".
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

using Digest = std::array<BYTE_T, 32>;

Digest hmac256(const BYTE_T* key, size_t key_len, const std::string& msg)
{
    Digest out{};
    sha2_hmac(key, key_len, reinterpret_cast<const BYTE_T*>(msg.data()), msg.size(), out.data(), 0);
    return out;
}

void s3_dates(const POSIX_TM_S& tm, std::string* date_time, std::string* date)
{
    *date = printf_text("%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    *date_time = printf_text("%sT%02d%02d%02dZ", date->c_str(), tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string s3_url(const CLOUD_CONFIG_S* c, TIME_T now, const std::string& token)
{
    POSIX_TM_S tm{};
    // The same tm is used for the signature and the X-Amz-Date field, so the signed time matches
    // the sent time.
    uni_gmtime_r(&now, &tm);
    // Holds the 64 hex characters of the signature plus the terminator.
    std::array<CHAR_T, 65> sig{};
    // A signing failure leaves the URL empty.
    if (cloud_calculate_s3_signature_for_url(tm, const_cast<CLOUD_CONFIG_S*>(c), const_cast<CHAR_T*>("GET"),
                                             const_cast<CHAR_T*>("1.0"), sig.data()) != OPRT_OK) {
        return "";
    }
    std::string date_time;
    std::string date;
    s3_dates(tm, &date_time, &date);
    // The slashes are already encoded as %2F here, matching the encoded credential that was
    // signed.
    const std::string credential =
        printf_text("%s%%2F%s%%2F%s%%2Fs3%%2Faws4_request", c->ak, date.c_str(), c->region);
    return printf_text("https://%s.%s%s?X-Amz-Security-Token=%s&X-Amz-Algorithm=AWS4-HMAC-SHA256"
                       "&X-Amz-Credential=%s&X-Amz-Date=%s&X-Amz-Expires=%d&X-Amz-SignedHeaders=host"
                       "&bucket=%s&v=1.0&X-Amz-Signature=%s",
                       c->bucket, c->endpoint, c->object, token.c_str(), credential.c_str(),
                       date_time.c_str(), kExpires, c->bucket, sig.data());
}

std::string oss_url(const CLOUD_CONFIG_S* c, TIME_T now, const std::string& token)
{
    const long long expiry = static_cast<long long>(now) + kExpires;
    const std::string to_sign =
        printf_text("GET\n\n\n%lld\n/%s%s?security-token=%s", expiry, c->bucket, c->object, c->token);
    std::array<BYTE_T, 20> mac{};
    HMAC_SHA1(mac.data(), reinterpret_cast<const BYTE_T*>(c->sk), std::strlen(c->sk),
              reinterpret_cast<const BYTE_T*>(to_sign.data()), to_sign.size());
    // 20 MAC bytes encode to 28 base64 characters, which fits 32 with the terminator.
    std::array<CHAR_T, 32> b64{};
    ravu_base64_encode(mac.data(), b64.data(), static_cast<INT_T>(mac.size()));
    std::string signature;
    if (!url_encode(b64.data(), 40, &signature)) {
        return "";
    }
    return printf_text("https://%s.%s%s?Expires=%lld&OSSAccessKeyId=%s&Signature=%s&v=1.0&bucket=%s"
                       "&security-token=%s",
                       c->bucket, c->endpoint, c->object, expiry, c->ak, signature.c_str(), c->bucket,
                       token.c_str());
}

void append_files(const NOTIFICATION_MESSAGE* m, std::string* out)
{
    *out += "[";
    for (INT_T i = 0; i < m->count; ++i) {
        const auto& u = m->unit[i];
        if (i > 0) {
            *out += ",";
        }
        *out += "[\"" + cloud_json_esc(std::string(u.info, strnlen(u.info, sizeof u.info)).c_str()) +
                "\",\"" + cloud_json_esc(std::string(u.key, strnlen(u.key, sizeof u.key)).c_str()) + "\"]";
    }
    *out += "]";
}

} // namespace

std::string notify_message_text(const NOTIFICATION_MESSAGE* message, const NOTIFY_GENERIC_TEXT_S* generic)
{
    if (message == nullptr) {
        return "";
    }
    const std::string bucket(message->bucket, strnlen(message->bucket, sizeof message->bucket));
    // Keys come out in this order: v, bucket, any extra members, cmd/type/with, then files.
    std::string out = "{\"v\":\"3.0\",\"bucket\":\"" + cloud_json_esc(bucket.c_str()) + "\",";
    if (generic != nullptr) {
        if (generic->extra_data != nullptr && generic->extra_data[0] != '\0') {
            // Inserted without escaping, so it must already be comma-free JSON members, such as
            // the text from notify_text_extra.
            out += generic->extra_data;
            out += ",";
        }
        out += "\"cmd\":\"" + cloud_json_esc(generic->cmd) + "\",\"type\":\"" +
               cloud_json_esc(generic->type) + "\",\"with\":\"" + cloud_json_esc(generic->with) + "\",";
    }
    out += "\"files\":";
    append_files(message, &out);
    out += "}";
    return out;
}

OPERATE_RET cloud_calculate_s3_signature_for_url(POSIX_TM_S tm, CLOUD_CONFIG_S* config, CHAR_T* http_verb,
                                                 CHAR_T* version, CHAR_T* signature)
{
    // A null argument is rejected before anything is written to signature.
    if (config == nullptr || http_verb == nullptr || version == nullptr || signature == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::string date_time;
    std::string date;
    s3_dates(tm, &date_time, &date);
    const std::string credential =
        printf_text("%s/%s/%s/s3/aws4_request", config->ak, date.c_str(), config->region);
    std::string enc_credential;
    std::string enc_token;
    if (!url_encode(credential.c_str(), static_cast<UINT_T>(credential.size()), &enc_credential) ||
        !url_encode(config->token, CLOUD_CFG_TOKEN_LEN, &enc_token)) {
        return OPRT_INVALID_PARM;
    }
    // The parameters are listed in sorted name order, as the SigV4 canonical query string
    // requires.
    const std::string query = printf_text(
        "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=%s&X-Amz-Date=%s&X-Amz-Expires=%d"
        "&X-Amz-Security-Token=%s&X-Amz-SignedHeaders=host&bucket=%s&v=%s",
        enc_credential.c_str(), date_time.c_str(), kExpires, enc_token.c_str(), config->bucket, version);
    const std::string canonical =
        printf_text("%s\n%s\n%s\nhost:%s.%s\n\nhost\nUNSIGNED-PAYLOAD", http_verb, config->object,
                    query.c_str(), config->bucket, config->endpoint);
    Digest hash{};
    sha2(reinterpret_cast<const BYTE_T*>(canonical.data()), canonical.size(), hash.data(), 0);
    const std::string to_sign =
        printf_text("AWS4-HMAC-SHA256\n%s\n%s/%s/s3/aws4_request\n%s", date_time.c_str(), date.c_str(),
                    config->region, hex_lower(hash.data(), 32).c_str());
    // The SigV4 key chain starts from "AWS4" prefixed to sk, then folds in the date, region,
    // service and terminator.
    const std::string first_key = std::string("AWS4") + config->sk;
    Digest k = hmac256(reinterpret_cast<const BYTE_T*>(first_key.data()), first_key.size(), date);
    k = hmac256(k.data(), k.size(), config->region);
    k = hmac256(k.data(), k.size(), "s3");
    k = hmac256(k.data(), k.size(), "aws4_request");
    const Digest sig = hmac256(k.data(), k.size(), to_sign);
    const std::string hex = hex_lower(sig.data(), sig.size());
    // Writes 65 bytes, so the caller's buffer must hold at least that many.
    std::memcpy(signature, hex.c_str(), hex.size() + 1);
    return OPRT_OK;
}

std::string notify_presigned_url(const CLOUD_CONFIG_S* config, TIME_T now)
{
    if (config == nullptr) {
        return "";
    }
    std::string token;
    // An empty URL means the token could not be encoded within CLOUD_CFG_TOKEN_LEN.
    if (!url_encode(config->token, CLOUD_CFG_TOKEN_LEN, &token)) {
        return "";
    }
    if (std::strcmp(config->provider, "s3") == 0) {
        return s3_url(config, now, token);
    }
    if (std::strcmp(config->provider, "azure") == 0) {
        // The stored shared-access token follows the object path as it is.
        return printf_text("https://%s%s/%s%s%s&v=1.0&bucket=%s&typath=%s", config->ak, config->endpoint,
                           config->bucket, config->object, config->token, config->bucket, config->object);
    }
    // Any provider other than "s3" or "azure" falls back to the OSS form.
    return oss_url(config, now, token);
}

std::string notify_url_for_log(const std::string& url)
{
    const size_t q = url.find('?');
    // Drops the query, with its token and signature, and keeps only the part before '?'.
    return q == std::string::npos ? url : url.substr(0, q);
}

std::string notify_text_extra(const CHAR_T* extra_data, const NOTIFY_TEXT_T* text)
{
    std::string out;
    // For example, extra "\"a\":1" with power "80" gives "\"a\":1,\"padding\":{\"power\":\"80\"}".
    if (extra_data != nullptr && extra_data[0] != '\0') {
        out = extra_data;
        out += ",";
    }
    out += "\"padding\":{";
    bool first = true;
    const INT_T n = text == nullptr ? 0 : text->text_cnt;
    for (INT_T i = 0; i < n; ++i) {
        const TEXT_KV_T& kv = text->text[i];
        // The key is read as the number the caller stored, which may lie outside the enumeration.
        INT_T key = 0;
        static_assert(sizeof key == sizeof kv.key, "key width");
        std::memcpy(&key, &kv.key, sizeof key);
        // Unknown keys are skipped and do not affect comma placement.
        if (key != NOTIFY_TEXT_KEY_POWER && key != NOTIFY_TEXT_KEY_TEMPERATURE) {
            continue;
        }
        const std::string value(kv.value, strnlen(kv.value, kTextValueMax));
        out += first ? "" : ",";
        out += std::string("\"") + kTextKeyWords[key] + "\":\"" + cloud_json_esc(value.c_str()) + "\"";
        first = false;
    }
    out += "}";
    return out;
}

OPERATE_RET notify_content_key(CHAR_T key[NOTIFY_CONTENT_KEY_LEN + 1])
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<BYTE_T, NOTIFY_CONTENT_KEY_LEN> raw{};
    // On failure the key buffer is left untouched.
    if (plat_random_bytes(raw.data(), raw.size()) != 0) {
        return OPRT_COM_ERROR;
    }
    // 256 is a multiple of 16: the low four bits are uniform.
    for (size_t i = 0; i < raw.size(); ++i) {
        key[i] = kDigits[raw[i] & 15];
    }
    // The terminator uses the extra byte in the caller's array.
    key[NOTIFY_CONTENT_KEY_LEN] = '\0';
    return OPRT_OK;
}
