/*
 * Resolves a region code against a fixed list, then reads that region's API address or broker
 * host, or one of the WeChat variant's values, from platform settings into a caller's buffer. A
 * null or unknown region falls back to AZ. Each region's default is built from its code in lower
 * case.
 */
#include "cloud/api/cloud_region.h"

#include "base/log/log.h"
#include "platform/settings.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace
{

// A match returns the table's own spelling, so a setting name is always built from the upper-case
// form.
constexpr const CHAR_T* kRegions[] = {"AY", "AZ", "EU", "UE", "WE"};

// The setting's text into out, its default when it does not fit.
OPERATE_RET copy_setting(const std::string& name, const std::string& dflt, CHAR_T* out, UINT_T len)
{
    // A missing or zero-length buffer is refused before the setting is read.
    if (out == nullptr || len == 0) {
        return OPRT_INVALID_PARM;
    }
    // Asks for a value of 1 to len-1 characters. The size check after it still refuses a value
    // that does not fit, and out is then left untouched.
    const std::string value = plat_setting_text(name, dflt, 1, len - 1, false);
    if (value.size() + 1 > len) {
        PR_ERR("region setting %s does not fit", name.c_str());
        return OPRT_INVALID_PARM;
    }
    std::memcpy(out, value.c_str(), value.size() + 1);
    return OPRT_OK;
}

std::string ascii_lower(const CHAR_T* s)
{
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

} // namespace

// For example "eu" gives "EU", while "XX" or null give "AZ".
const CHAR_T* cloud_region_code(const CHAR_T* region)
{
    for (const CHAR_T* code : kRegions) {
        if (region != nullptr && strcasecmp(region, code) == 0) {
            return code;
        }
    }
    return "AZ";
}

OPERATE_RET cloud_region_api_url(const CHAR_T* region, CHAR_T* out, UINT_T len)
{
    const CHAR_T* code = cloud_region_code(region);
    // For example region EU reads "cloud.region.EU.api", and its default is built from "eu".
    return copy_setting(std::string("cloud.region.") + code + ".api",
                        "https://a1-" + ascii_lower(code) + ".cloud.invalid/d.json", out, len);
}

OPERATE_RET cloud_region_mqtt_host(const CHAR_T* region, CHAR_T* out, UINT_T len)
{
    const CHAR_T* code = cloud_region_code(region);
    return copy_setting(std::string("cloud.region.") + code + ".mqtt",
                        "m1-" + ascii_lower(code) + ".cloud.invalid", out, len);
}

OPERATE_RET cloud_wechat_setting(const CHAR_T* what, CHAR_T* out, UINT_T len)
{
    if (what == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::string dflt;
    if (std::strcmp(what, "api") == 0) {
        dflt = "https://a1-ay.cloud.invalid/d.json";
    } else if (std::strcmp(what, "mqtt") == 0) {
        dflt = "m1-ay.cloud.invalid";
    } else if (std::strcmp(what, "time_zone") == 0) {
        dflt = "+08:00";
    } else {
        // Any other name is refused before the settings are read.
        return OPRT_INVALID_PARM;
    }
    return copy_setting(std::string("cloud.wechat.") + what, dflt, out, len);
}
