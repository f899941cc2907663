/*
 * Asks the cloud for the device's service addresses and time zone, and copies them into the
 * activation record. http_gw_get_cloud_url picks the request by activation state:
 * httpc_gw_get_urlcfg_v41 under the auth key before activation, and httpc_gw_region_cfg_get_v10
 * under the device key after it. gw_cloud_url_copy then checks the answer and writes gw_actv.
 * wechat_gw_set_cloud_url fills the same record from settings instead. Each path gathers or checks
 * its values before storing any, so a failure leaves the record as it was.
 */
#include "cloud/api/gw_url_cfg.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/cloud_api_text.h"
#include "cloud/api/cloud_region.h"
#include "cloud/tls/ravu_tls.h"
#include "device_core/gw_cntl.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Pairs a member name of the lookup answer with the GW_ACTV_IF_S array it fills. kAddrs lists the
// six addresses in the order gw_cloud_url_copy checks and stores them.
struct AddrMember {
    const CHAR_T* name;
    CHAR_T (GW_ACTV_IF_S::*field)[GW_URL_LEN + 1];
};

constexpr AddrMember kAddrs[] = {
    {"httpUrl", &GW_ACTV_IF_S::http_url},         {"httpsUrl", &GW_ACTV_IF_S::https_url},
    {"httpsPSKUrl", &GW_ACTV_IF_S::httpsPSK_url}, {"mqttsUrl", &GW_ACTV_IF_S::mq_tls_url},
    {"mqttUrl", &GW_ACTV_IF_S::mq_proto_url},     {"mediaMqttUrl", &GW_ACTV_IF_S::mq_meida_url},
};

// True only when every character is an ASCII letter or digit; an empty string passes.
bool alnum_text(const CHAR_T* s)
{
    for (const CHAR_T* p = s; *p != '\0'; ++p) {
        const CHAR_T c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Returns the string value of the named member, or null when it is absent, is not a string or is
// longer than max characters.
const CHAR_T* short_string(const cJSON* o, const CHAR_T* name, size_t max)
{
    const cJSON* v = cJSON_GetObjectItem(o, name);
    if (!cJSON_IsString(v) || std::strlen(v->valuestring) > max) {
        return nullptr;
    }
    return v->valuestring;
}

} // namespace

OPERATE_RET httpc_gw_get_urlcfg_v41(const CHAR_T* url, const CHAR_T* uuid, const CHAR_T* auth_key,
                                    const CHAR_T* token, const CHAR_T* region, cJSON** result)
{
    if (url == nullptr || uuid == nullptr || auth_key == nullptr || token == nullptr || region == nullptr ||
        result == nullptr) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    // Token and region are escaped before they go into the JSON text passed as the other argument.
    const std::string other =
        "{\"token\":\"" + cloud_json_esc(token) + "\",\"region\":\"" + cloud_json_esc(region) + "\"}";
    return __iot_common_post(url, "ravu.device.config.get", "4.1", uuid, auth_key, nullptr, nullptr, 0,
                             other.c_str(), result);
}

OPERATE_RET httpc_gw_region_cfg_get_v10(const CHAR_T* url, const CHAR_T* active_key, const CHAR_T* gw_id,
                                        const CHAR_T* region, cJSON** result)
{
    if (url == nullptr || active_key == nullptr || gw_id == nullptr || region == nullptr ||
        result == nullptr) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    std::string body = "{\"region\":\"" + cloud_json_esc(region) + "\", \"env\":\"prod\"}";
    // The body is passed as a writable buffer of its padded size, with CLOUD_API_BODY_ROOM + 12
    // zero bytes after the JSON text.
    body.resize(body.size() + CLOUD_API_BODY_ROOM + 12, '\0');
    return __iot_common_post(url, "ravu.device.region.config.get", "1.0", nullptr, active_key, gw_id,
                             body.data(), static_cast<UINT_T>(body.size()), nullptr, result);
}

OPERATE_RET gw_cloud_url_copy(const cJSON* result, BOOL_T actived, GW_ACTV_IF_S* actv)
{
    if (actv == nullptr || !cJSON_IsObject(result)) {
        PR_ERR("get url config fail. elements not enough");
        return OPRT_INVALID_PARM;
    }
    // All six addresses are checked before any is written, so a missing or overlong one leaves
    // actv unchanged.
    const CHAR_T* addrs[6] = {};
    for (size_t i = 0; i < 6; ++i) {
        addrs[i] = short_string(result, kAddrs[i].name, GW_URL_LEN);
        if (addrs[i] == nullptr) {
            PR_ERR("get url config fail. elements not enough");
            return OPRT_INVALID_PARM;
        }
    }
    // stdTimeZone may be absent. If it is present, it must be a string of at most GW_TIME_ZONE_LEN
    // characters, or the whole copy fails.
    const cJSON* tz = cJSON_GetObjectItem(result, "stdTimeZone");
    const CHAR_T* tz_text = short_string(result, "stdTimeZone", GW_TIME_ZONE_LEN);
    if (tz != nullptr && tz_text == nullptr) {
        PR_ERR("get url config fail. elements not enough");
        return OPRT_INVALID_PARM;
    }
    for (size_t i = 0; i < 6; ++i) {
        // The lengths were checked above, so each copy fits without truncation.
        std::snprintf(actv->*kAddrs[i].field, GW_URL_LEN + 1, "%s", addrs[i]);
    }
    if (tz_text != nullptr) {
        std::snprintf(actv->time_zone, sizeof actv->time_zone, "%s", tz_text);
    }
    PR_DEBUG("httpUrl:%s", log_esc(actv->http_url).s);
    PR_DEBUG("httpsUrl:%s", log_esc(actv->https_url).s);
    PR_DEBUG("httpsPSKUrl:%s", log_esc(actv->httpsPSK_url).s);
    PR_DEBUG("mqttsUrl:%s", log_esc(actv->mq_tls_url).s);
    PR_DEBUG("mqttUrl:%s", log_esc(actv->mq_proto_url).s);
    PR_DEBUG("mediaMqttUrl:%s", log_esc(actv->mq_meida_url).s);
    // Only before activation. The field is cleared first, so it stays empty when dstIntervals is
    // absent or prints to GW_SUMMER_TM_ZONE_LEN characters or more. The printed text is freed
    // either way.
    if (!actived) {
        actv->summer_time_zone[0] = '\0';
        const cJSON* dst = cJSON_GetObjectItem(result, "dstIntervals");
        if (dst != nullptr) {
            CHAR_T* text = cJSON_PrintUnformatted(dst);
            if (text != nullptr && std::strlen(text) < GW_SUMMER_TM_ZONE_LEN + 1) {
                std::snprintf(actv->summer_time_zone, sizeof actv->summer_time_zone, "%s", text);
            }
            cJSON_free(text);
        }
    }
    return OPRT_OK;
}

OPERATE_RET http_gw_get_cloud_url(VOID_T)
{
    GW_CNTL_S* gw = get_gw_cntl();
    const GW_WORK_STAT_MAG_S& wsm = gw->gw_wsm;
    // Token and region must be letters and digits before they are used in the request.
    if (!alnum_text(wsm.token) || !alnum_text(wsm.region)) {
        PR_ERR("token or region invalid");
        return OPRT_INVALID_PARM;
    }
    CHAR_T url[CLOUD_REGION_URL_LEN + 1];
    OPERATE_RET rc = cloud_region_api_url(wsm.region, url, sizeof url);
    if (rc != OPRT_OK) {
        return rc;
    }
    ravu_tls_set_load_cert(TRUE);
    cJSON* result = nullptr;
    // The activation state chooses the request and the key it goes under, and later whether the
    // summer time zone is replaced.
    const BOOL_T actived = wsm.stat >= GW_ACTIVED ? TRUE : FALSE;
    if (!actived) {
        rc = httpc_gw_get_urlcfg_v41(url, gw->gw_base.uuid, gw->gw_base.auth_key, wsm.token, wsm.region,
                                     &result);
    } else {
        rc = httpc_gw_region_cfg_get_v10(url, gw->gw_actv.key, gw->gw_if.id, wsm.region, &result);
        // When an activated device's lookup is answered with a wrong API version, the device falls
        // back to region defaults. EU and AY keep their own region, and every other code uses AZ.
        // Only https_url and mq_tls_url are replaced, and only when both defaults resolve.
        if (rc == OPRT_API_VERSION_WRONG) {
            PR_WARN("API NOT ONLINE. USE Default.. Region:%s", log_esc(wsm.region).s);
            const CHAR_T* code = cloud_region_code(wsm.region);
            const CHAR_T* fallback =
                (std::strcmp(code, "AY") == 0 || std::strcmp(code, "EU") == 0) ? code : "AZ";
            CHAR_T api[GW_URL_LEN + 1];
            CHAR_T mqtt[GW_URL_LEN + 1];
            rc = cloud_region_api_url(fallback, api, sizeof api);
            if (rc == OPRT_OK) {
                rc = cloud_region_mqtt_host(fallback, mqtt, sizeof mqtt);
            }
            if (rc != OPRT_OK) {
                return rc;
            }
            // api and mqtt are GW_URL_LEN + 1 bytes each, and the whole arrays are copied.
            std::memcpy(gw->gw_actv.https_url, api, sizeof api);
            std::memcpy(gw->gw_actv.mq_tls_url, mqtt, sizeof mqtt);
            return OPRT_OK;
        }
    }
    if (rc != OPRT_OK) {
        PR_ERR("%s error:%d", actived ? "httpc_gw_region_cfg_get_v10" : "httpc_gw_get_urlcfg_v41", rc);
        return rc;
    }
    // The answer is copied into gw_actv and then freed; a failed copy leaves gw_actv unchanged.
    rc = gw_cloud_url_copy(result, actived, &gw->gw_actv);
    cJSON_Delete(result);
    return rc;
}

OPERATE_RET wechat_gw_set_cloud_url(VOID_T)
{
    GW_ACTV_IF_S& actv = get_gw_cntl()->gw_actv;
    // The settings are read into a copy, which replaces actv only when all three reads succeed.
    GW_ACTV_IF_S next = actv;
    OPERATE_RET rc = cloud_wechat_setting("api", next.http_url, sizeof next.http_url);
    if (rc == OPRT_OK) {
        rc = cloud_wechat_setting("mqtt", next.mq_proto_url, sizeof next.mq_proto_url);
    }
    if (rc == OPRT_OK) {
        rc = cloud_wechat_setting("time_zone", next.time_zone, sizeof next.time_zone);
    }
    if (rc == OPRT_OK) {
        actv = next;
    }
    return rc;
}
