/*
 * Builds the authentication headers for an object-storage upload from a CLOUD_CONFIG_S and a POSIX
 * time. storage_sign_headers resets the output, adds Content-Type, converts the time to UTC and
 * chooses a routine by the provider string: OSS signs with HMAC-SHA1, S3 with an HMAC-SHA256 key
 * chain, and Azure copies the version out of the token. Each routine appends its fields through
 * add into a fixed array. storage_sign_head_cb runs the same path at the current time and copies
 * the fields into an HTTP session. The config's object and content_type are read here, so they
 * must be filled in before signing.
 */
#include "cloud/storage/storage_sign.h"

#include "base/crypto/base64.h"
#include "base/crypto/sha1.h"
#include "base/crypto/sha256.h"
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_calendar.h"
#include "base/time/uni_time.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr const CHAR_T* kUnsignedPayload = "UNSIGNED-PAYLOAD";
// Lowercase, sorted header names covered by the S3 signature; the order must match the lines of
// canonical_headers, or the computed signature differs from the server's.
constexpr const CHAR_T* kS3SignedHeaders =
    "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token";
constexpr std::array<const CHAR_T*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const CHAR_T*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fails without writing when all STORAGE_SIGN_HEADERS_MAX slots are taken or the value plus its
// terminator would not fit; the name is cut to its 32-byte field.
bool add(STORAGE_HEADERS_S* out, const CHAR_T* name, std::string_view value)
{
    if (out->count >= STORAGE_SIGN_HEADERS_MAX || value.size() >= STORAGE_SIGN_VALUE_LEN) {
        return false;
    }
    STORAGE_HEADER_S& f = out->fields[out->count++];
    std::snprintf(f.name, sizeof f.name, "%s", name);
    std::memcpy(f.value, value.data(), value.size());
    f.value[value.size()] = '\0';
    return true;
}

// Lowercase hex, two characters per byte, e.g. {0x0a, 0xff} gives "0aff".
std::string hex(const BYTE_T* b, size_t n)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 15];
    }
    return s;
}

using Mac256 = std::array<BYTE_T, 32>;

// Returned by value so that each result of the S3 key chain can be passed in as the next key.
Mac256 hmac256(const BYTE_T* key, size_t key_len, std::string_view msg)
{
    Mac256 out{};
    sha2_hmac(key, key_len, reinterpret_cast<const BYTE_T*>(msg.data()), msg.size(), out.data(), 0);
    return out;
}

bool sign_oss(const STORAGE_SIGN_REQ_S* req, const POSIX_TM_S& tm, STORAGE_HEADERS_S* out)
{
    const CLOUD_CONFIG_S* c = req->config;
    std::array<CHAR_T, 64> date{};
    // RFC 1123 form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT". The same text is signed and sent as
    // Date, so the two agree.
    std::snprintf(date.data(), date.size(), "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Verb, an empty Content-MD5 line, content type, date, the token header, then "/" + bucket +
    // object + subresource, where the subresource is "?append&position=N" for appends.
    const std::string to_sign = std::string(req->verb) + "\n\n" + c->content_type + "\n" + date.data() +
                                "\nx-oss-security-token:" + c->token + "\n/" + c->bucket + c->object +
                                req->subresource;
    BYTE_T mac[20] = {0};
    HMAC_SHA1(mac, reinterpret_cast<const BYTE_T*>(c->sk), std::strlen(c->sk),
              reinterpret_cast<const BYTE_T*>(to_sign.data()), to_sign.size());
    // A 20-byte MAC encodes to 28 Base64 characters, which fits in 32 with the terminator.
    std::array<CHAR_T, 32> sig{};
    ravu_base64_encode(mac, sig.data(), sizeof mac);
    const std::string auth = std::string("OSS ") + c->ak + ":" + sig.data();
    return add(out, "Date", date.data()) && add(out, "Authorization", auth) &&
           add(out, "x-oss-security-token", c->token);
}

bool sign_s3(const STORAGE_SIGN_REQ_S* req, const POSIX_TM_S& tm, STORAGE_HEADERS_S* out)
{
    const CLOUD_CONFIG_S* c = req->config;
    std::array<CHAR_T, 64> amz_date{};
    std::snprintf(amz_date.data(), amz_date.size(), "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // YYYYMMDD, the first eight characters of YYYYMMDDTHHMMSSZ.
    const std::string date_stamp(amz_date.data(), 8);
    const std::string host = std::string(c->bucket) + "." + c->endpoint;
    const std::string canonical_headers = std::string("content-type:") + c->content_type + "\nhost:" + host +
                                          "\nx-amz-content-sha256:" + kUnsignedPayload +
                                          "\nx-amz-date:" + amz_date.data() +
                                          "\nx-amz-security-token:" + c->token + "\n";
    // The body is never hashed: the payload is declared unsigned, and the query line stays empty.
    const std::string canonical_request = std::string(req->verb) + "\n" + c->object + "\n\n" +
                                          canonical_headers + "\n" + kS3SignedHeaders + "\n" +
                                          kUnsignedPayload;
    BYTE_T digest[32] = {0};
    sha2(reinterpret_cast<const BYTE_T*>(canonical_request.data()), canonical_request.size(), digest, 0);
    const std::string scope = date_stamp + "/" + c->region + "/s3/aws4_request";
    const std::string to_sign = std::string("AWS4-HMAC-SHA256\n") + amz_date.data() + "\n" + scope + "\n" +
                                hex(digest, sizeof digest);

    // The secret prefixed with "AWS4" keys the date stamp; each result then keys the region, "s3"
    // and "aws4_request" in turn.
    const std::string secret = std::string("AWS4") + c->sk;
    Mac256 k = hmac256(reinterpret_cast<const BYTE_T*>(secret.data()), secret.size(), date_stamp);
    k = hmac256(k.data(), k.size(), c->region);
    k = hmac256(k.data(), k.size(), "s3");
    k = hmac256(k.data(), k.size(), "aws4_request");
    const Mac256 sig = hmac256(k.data(), k.size(), to_sign);

    const std::string auth = std::string("AWS4-HMAC-SHA256 Credential=") + c->ak + "/" + scope +
                             ",SignedHeaders=" + kS3SignedHeaders +
                             ",Signature=" + hex(sig.data(), sig.size());
    // These four fields plus Content-Type make five of the six slots; && stops at the first field
    // that fails.
    return add(out, "x-amz-content-sha256", kUnsignedPayload) && add(out, "Authorization", auth) &&
           add(out, "x-amz-date", amz_date.data()) && add(out, "x-amz-security-token", c->token);
}

// The version is the text after "sv=" up to the next '&', capped at 31 characters; e.g.
// "?sv=X&sr=b" gives "X". A token without "sv=" adds nothing and still succeeds.
bool sign_azure(const CLOUD_CONFIG_S* c, STORAGE_HEADERS_S* out)
{
    const CHAR_T* sv = std::strstr(c->token, "sv=");
    if (sv == nullptr) {
        PR_DEBUG("TOKEN has no sv");
        return true;
    }
    sv += 3;
    const size_t len = std::min<size_t>(std::strcspn(sv, "&"), 31);
    const std::string version(sv, len);
    PR_DEBUG("SV = %s", log_esc(version.c_str()).s);
    return add(out, "x-ms-version", version) && add(out, "x-ms-blob-type", "BlockBlob");
}

} // namespace

OPERATE_RET storage_sign_headers(const STORAGE_SIGN_REQ_S* req, TIME_T now, STORAGE_HEADERS_S* out)
{
    if (req == nullptr || req->config == nullptr || req->verb == nullptr || req->subresource == nullptr ||
        out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    out->count = 0;
    const CLOUD_CONFIG_S* c = req->config;
    if (!add(out, "Content-Type", c->content_type)) {
        return OPRT_INVALID_PARM;
    }
    PR_TRACE("config->provider = %s.", log_esc(c->provider).s);
    POSIX_TM_S tm{};
    const TIME_T t = now;
    uni_gmtime_r(&t, &tm);
    bool ok = true;
    // Any other provider leaves only Content-Type and still returns OPRT_OK.
    if (std::strcmp(c->provider, "oss") == 0) {
        ok = sign_oss(req, tm, out);
    } else if (std::strcmp(c->provider, "s3") == 0) {
        ok = sign_s3(req, tm, out);
    } else if (std::strcmp(c->provider, "azure") == 0) {
        ok = sign_azure(c, out);
    }
    return ok ? OPRT_OK : OPRT_INVALID_PARM;
}

VOID_T storage_sign_head_cb(http_session_t session, VOID_T* data)
{
    const auto* req = static_cast<const STORAGE_SIGN_REQ_S*>(data);
    STORAGE_HEADERS_S headers{};
    // On failure the session gets no header from this call.
    if (storage_sign_headers(req, uni_time_get_posix(), &headers) != OPRT_OK) {
        PR_ERR("storage headers do not fit");
        return;
    }
    const http_req_t unused{}; // the session checks only that a request is named
    for (UINT_T i = 0; i < headers.count; ++i) {
        http_add_header(session, &unused, headers.fields[i].name, headers.fields[i].value);
    }
}
