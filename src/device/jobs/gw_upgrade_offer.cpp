/*
 * Checks a firmware offer from a cloud reply and copies it into FW_UG_S only when every required
 * member is present and fits its field. text_fits and decimal_u32 each check one member, against
 * the size of the field it will fill or against the 32-bit range. gw_upgrade_offer_parse builds
 * the result in a local copy and writes it to *fw only at the end, so a refused offer leaves the
 * caller's record as it was.
 */
#include "device/jobs/gw_upgrade_offer.h"

#include "base/log/log.h"
#include "base/outside_text/json_int.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

// A text member that fits a field of cap bytes (terminator included).
bool text_fits(const cJSON* result, const char* name, size_t cap, std::string_view* out)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(result, name);
    if (!cJSON_IsString(m)) {
        return false;
    }
    const std::string_view v(m->valuestring);
    // The field keeps one byte for the terminator: a 20-character version fills sw_ver[21]
    // exactly, and a 21-character one is refused.
    if (v.size() >= cap) {
        PR_ERR("%s too long %u", name, static_cast<UINT_T>(v.size()));
        return false;
    }
    *out = v;
    return true;
}

bool decimal_u32(const cJSON* m, UINT_T* out)
{
    if (!cJSON_IsString(m)) {
        return false;
    }
    const std::string_view v(m->valuestring);
    // Eleven or more digits can't fit 32 bits. A ten-digit value such as "9999999999" can, so the
    // 64-bit sum below catches it. An empty text, a sign or a space is refused.
    if (v.empty() || v.size() > 10) {
        return false;
    }
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > UINT32_MAX) {
        return false;
    }
    *out = static_cast<UINT_T>(n);
    return true;
}

void copy(CHAR_T* dst, size_t cap, std::string_view v)
{
    // The precision limits the read to v's own length, since a string_view need not end at a
    // terminator.
    std::snprintf(dst, cap, "%.*s", static_cast<int>(v.size()), v.data());
}

} // namespace

OPERATE_RET gw_upgrade_offer_parse(const cJSON* result, BOOL_T need_type, FW_UG_S* fw, INT_T* cloud_tp)
{
    if (fw == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Work on a copy so that a failure part-way leaves *fw untouched.
    FW_UG_S out = *fw;
    std::string_view url;
    std::string_view https_url;
    std::string_view hmac;
    std::string_view version;
    UINT_T size = 0;
    INT_T tp = 0;
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(result, "type");
    // If "httpsUrl" is present but is not a string that fits, the whole offer is refused; it does
    // not fall back to "url".
    const bool has_https = cJSON_GetObjectItemCaseSensitive(result, "httpsUrl") != nullptr;
    if (!cJSON_IsObject(result) || !text_fits(result, "url", sizeof out.fw_url, &url) ||
        !text_fits(result, "hmac", sizeof out.fw_hmac, &hmac) ||
        !text_fits(result, "version", sizeof out.sw_ver, &version) ||
        !decimal_u32(cJSON_GetObjectItemCaseSensitive(result, "size"), &size) ||
        (has_https && !text_fits(result, "httpsUrl", sizeof out.fw_url, &https_url)) ||
        (need_type && !json_int_as<INT_T>(type, INT32_MIN, INT32_MAX, &tp))) {
        return OPRT_INVALID_PARM;
    }
    copy(out.fw_hmac, sizeof out.fw_hmac, hmac);
    copy(out.sw_ver, sizeof out.sw_ver, version);
    copy(out.fw_url, sizeof out.fw_url, url);
    if (has_https) {
        PR_DEBUG("TLS MODE:%d set to https url", 4);
        // "httpsUrl" overwrites the "url" copied just above.
        copy(out.fw_url, sizeof out.fw_url, https_url);
    }
    out.file_size = size;
    // cloud_tp is optional even when the type is required and checked.
    if (need_type && cloud_tp != nullptr) {
        *cloud_tp = tp;
    }
    *fw = out;
    return OPRT_OK;
}
