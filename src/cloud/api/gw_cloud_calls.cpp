/*
 * Wraps the device's named cloud calls. Each one builds a small JSON body by hand, quoting caller
 * texts through q, and posts it under the gateway id and device key with cloud_post_device. Most
 * calls that take a result pointer refuse a null one through cloud_null_arg before anything is
 * sent; a few calls post in certificate mode. Some callers' texts go in unescaped, either as the
 * whole body or as a ready-made string value.
 */
#include "cloud/api/gw_cloud_calls.h"

#include "base/log/log.h"
#include "base/sys/system.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/cloud_api_text.h"
#include "cloud/api/cloud_null_arg.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_cntl.h"

#include <string>

namespace
{

using std::to_string;

// A null s gives "\"\"", because cloud_json_esc returns an empty string for null.
std::string q(const CHAR_T* s)
{
    return "\"" + cloud_json_esc(s) + "\"";
}

const CHAR_T* gw_id()
{
    return get_gw_cntl()->gw_if.id;
}

// Calls whose answer is not kept leave result null.
OPERATE_RET post(const CHAR_T* api, const CHAR_T* ver, const std::string& body, cJSON** result = nullptr)
{
    return cloud_post_device(nullptr, api, ver, &body, result, FALSE);
}

// With no body, only the time is posted.
OPERATE_RET post_empty(const CHAR_T* api, const CHAR_T* ver, cJSON** result, BOOL_T cert_mode = FALSE)
{
    return cloud_post_device(nullptr, api, ver, nullptr, result, cert_mode);
}

// Same form as an activation module entry but without "online". The trailing comma is left for the
// caller to replace with ']'.
std::string version_entry(INT_T type, const CHAR_T* ver)
{
    return "{\\\"type\\\":" + to_string(type) + ",\\\"softVer\\\":\\\"" +
           cloud_json_esc(cloud_json_esc(ver).c_str()) + "\\\"},";
}

} // namespace

OPERATE_RET http_gw_get_timer_content(INT_T offset, INT_T limit, cJSON** result)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    // offset and limit are sent as quoted strings, not as JSON numbers.
    return post("ravu.device.timer.get", "4.0",
                "{\"devId\":" + q(gw_id()) + ",\"offset\":\"" + to_string(offset) + "\",\"limit\":\"" +
                    to_string(limit) + "\"}",
                result);
}

OPERATE_RET http_gw_get_timer_cnt(INT_T lastFetchTime, cJSON** result)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    return post("ravu.device.timer.count", "4.0",
                "{\"devId\":" + q(gw_id()) + ",\"lastFetchTime\":\"" + to_string(lastFetchTime) + "\"}",
                result);
}

OPERATE_RET http_gw_reset(VOID_T)
{
    // The answer is not kept; only the return code reaches the caller.
    return post_empty("ravu.device.reset", "4.0", nullptr);
}

OPERATE_RET http_gw_chk_upgd_info_v42(INT_T tp, cJSON** result)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    return post("ravu.device.upgrade.get", "4.2", "{\"type\":" + to_string(tp) + "}", result);
}

OPERATE_RET http_gw_update_upgrade_status_v41(INT_T tp, INT_T status)
{
    return post("ravu.device.upgrade.status.update", "4.1",
                "{\"type\":" + to_string(tp) + ",\"upgradeStatus\":" + to_string(status) + "}");
}

OPERATE_RET http_gw_update_version_v41(VOID_T)
{
    const GW_DESC_IF_S& gi = get_gw_cntl()->gw_if;
    // Versions travel as a string value inside the body, so each text is escaped twice.
    auto inner = [](const CHAR_T* s) { return cloud_json_esc(cloud_json_esc(s).c_str()); };
    // CAD_VERSION and CD_VERSION are joined as adjacent literals, so they must be string literals,
    // and they are not escaped.
    std::string versions =
        "[{\\\"type\\\":0,\\\"protocolVer\\\":\\\"" + inner(gi.prtl_ver) + "\\\",\\\"baselineVer\\\":\\\"" +
        inner(gi.bs_ver) + "\\\",\\\"softVer\\\":\\\"" + inner(gi.sw_ver) +
        "\\\",\\\"cadVer\\\":\\\"" CAD_VERSION "\\\",\\\"cdVer\\\":\\\"" CD_VERSION "\\\"},";
    if (gi.abi < GW_ENTITY) {
        versions += version_entry(9, gi.dev_sw_ver);
    }
    for (UINT_T i = 0; i < gi.attr_num && i < GW_ATTR_LMT; ++i) {
        versions += version_entry(get_cloud_dev_tpye(gi.attr[i].tp), gi.attr[i].ver);
    }
    // The type 0 entry is always present, so the last character is always a comma for ']' to
    // replace.
    versions.back() = ']';
    const OPERATE_RET rc = post("ravu.device.versions.update", "4.1", "{\"versions\":\"" + versions + "\"}");
    if (rc != OPRT_OK) {
        PR_ERR("httpc_gw_update_if_v41 err:%d", rc);
    }
    return rc;
}

OPERATE_RET http_dev_chk_upgd_info_v42(const CHAR_T* dev_id, INT_T tp, cJSON** result)
{
    if (dev_id == nullptr || result == nullptr) {
        return cloud_null_arg(dev_id == nullptr ? "dev_id" : "result");
    }
    return post("ravu.device.upgrade.get", "4.2",
                "{\"subId\":" + q(dev_id) + ",\"type\":" + to_string(tp) + "}", result);
}

OPERATE_RET http_dev_update_upgd_stat_v41(const CHAR_T* dev_id, INT_T tp, INT_T status)
{
    if (dev_id == nullptr) {
        return cloud_null_arg("dev_id");
    }
    return post("ravu.device.upgrade.status.update", "4.1",
                "{\"subId\":" + q(dev_id) + ",\"upgradeStatus\":" + to_string(status) +
                    ",\"type\":" + to_string(tp) + "}");
}

OPERATE_RET http_device_update_versions_v41(const CHAR_T* dev_id, const CHAR_T* ver, INT_T tp,
                                            const GW_ATTACH_ATTR_T* attr, UINT_T attr_num)
{
    if (dev_id == nullptr || ver == nullptr || (attr == nullptr && attr_num != 0)) {
        return cloud_null_arg("dev_id");
    }
    // Attribute entries come first and the device's own type and version come last. With attr_num
    // 0 the body is {"subId":"x", "versions":[{"type":tp,"softVer":"v"}]}.
    std::string body = "{\"subId\":" + q(dev_id) + ", \"versions\":[";
    for (UINT_T i = 0; i < attr_num; ++i) {
        body += "{\"type\":" + to_string(get_cloud_dev_tpye(attr[i].tp)) + ",\"softVer\":" + q(attr[i].ver) +
                "},";
    }
    body += "{\"type\":" + to_string(tp) + ",\"softVer\":" + q(ver) + "},";
    // The trailing comma becomes ']' before the object is closed.
    body.back() = ']';
    body += "}";
    return post("ravu.device.versions.update", "4.1", body);
}

OPERATE_RET http_dynamic_cfg_get(cJSON** result)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    return post_empty("ravu.device.dynamic.config.get", "1.0", result);
}

OPERATE_RET http_dynamic_cfg_ack(const CHAR_T* ackid)
{
    if (ackid == nullptr) {
        return cloud_null_arg("ackid");
    }
    return post("ravu.device.dynamic.config.ack", "1.0", "{\"ackId\":" + q(ackid) + "}");
}

OPERATE_RET http_put_rst_log(VOID_T)
{
    // api_ver is null, so no "v" parameter goes into the URL.
    return post("vorn.online.debug.log", nullptr, "{\"data\":" + q(system_get_rst_info()) + "}");
}

OPERATE_RET http_get_self_fm_ug_info(const CHAR_T* sub_id, cJSON** result)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    // A null sub_id is sent as JSON null, not as an empty string.
    return post("ravu.device.upgrade.silent.get", "4.2",
                std::string("{\"subId\":") + (sub_id != nullptr ? q(sub_id) : "null") + "}", result);
}

OPERATE_RET http_device_update_skill(const CHAR_T* dev_id, const CHAR_T* skill)
{
    if (skill == nullptr) {
        return cloud_null_arg("skill");
    }
    std::string body = "{";
    if (dev_id != nullptr) {
        body += "\"subId\":" + q(dev_id) + ",";
    }
    // skill is inserted unescaped as a string value, so the caller must pass it already in escaped
    // form.
    body += "\"skill\":\"" + std::string(skill) + "\"}";
    return post("ravu.device.skill.update", "1.0", body);
}

OPERATE_RET httpc_get_self_oss_info_v10(BOOL_T isVideoStorage, cJSON** result)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    // The flag is sent as the quoted string "true" or "false".
    return post("ravu.device.storage.config.get", "1.0",
                std::string("{\"withVideoDataStorage\":\"") + (isVideoStorage ? "true" : "false") + "\"}",
                result);
}

OPERATE_RET httpc_cloud_storage_cfg_get(cJSON** result, INT_T withvideostorage)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    // Only 1 selects MediaStor; any other value selects Motion.
    return post("ravu.device.storage.config.get", "3.0",
                std::string("{\"type\":\"") + (withvideostorage == 1 ? "MediaStor" : "Motion") + "\"}",
                result);
}

OPERATE_RET http_upload_timer_log(const CHAR_T* timer_info)
{
    if (timer_info == nullptr) {
        return cloud_null_arg("timer_info");
    }
    // timer_info is the whole body, so it needs a closing brace for the time splice, or the post
    // fails.
    return post("ravu.device.timer.log.upload", "1.0", timer_info);
}

OPERATE_RET http_put_cloud_config(const CHAR_T* data)
{
    if (data == nullptr) {
        return cloud_null_arg("data");
    }
    return post("ravu.device.construction.config.upload", "1.0", data);
}

OPERATE_RET iot_put_cloud_config(const CHAR_T* data)
{
    return http_put_cloud_config(data);
}

OPERATE_RET http_gw_get_delete_status(INT_T* status)
{
    if (status == nullptr) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    // The outcome rests on the return code alone: OK gives 0, OPRT_GW_NOT_EXISTS gives 1 and
    // OPRT_DEV_RESET_FACTORY gives 2. Any other error is returned with *status left untouched.
    const OPERATE_RET rc = post_empty("ravu.device.delete.status.get", "1.0", nullptr);
    if (rc == OPRT_OK) {
        *status = 0;
    } else if (rc == OPRT_DEV_RESET_FACTORY) {
        *status = 2;
    } else if (rc == OPRT_GW_NOT_EXISTS) {
        *status = 1;
    } else {
        PR_ERR("httpc_gw_delete_status_get_v10 error:%d", rc);
        return rc;
    }
    PR_DEBUG("delete status:%d", *status);
    return OPRT_OK;
}

OPERATE_RET http_gw_property_save(const CHAR_T* data)
{
    if (data == nullptr) {
        return cloud_null_arg("data");
    }
    return post("ravu.device.property.save", "1.0", data);
}

OPERATE_RET httpc_iot_certificate_get_v10(cJSON** result, const CHAR_T* domain)
{
    if (result == nullptr || domain == nullptr) {
        return cloud_null_arg(result == nullptr ? "result" : "domain");
    }
    const std::string body = "{\"domain\":" + q(domain) + "}";
    // Posted in certificate mode.
    return cloud_post_device(nullptr, "ravu.device.domain.certificate.get", "1.0", &body, result, TRUE);
}

OPERATE_RET httpc_iot_cloud_storage_encrypt_key_get(cJSON** result)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    // Posted in certificate mode with no body beyond the time.
    return post_empty("ravu.device.ipc.storage.secret.get", "1.0", result, TRUE);
}

OPERATE_RET http_get_dev_token_create(cJSON** result)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    // Posted in certificate mode; the caller owns the result.
    return post_empty("ravu.device.token.create", "1.0", result, TRUE);
}

OPERATE_RET httpc_restriction_cfg_get(cJSON** result)
{
    if (result == nullptr) {
        return cloud_null_arg("result");
    }
    // Posted in certificate mode; a null result was refused above.
    return post_empty("ravu.device.restriction.config.get", "1.0", result, TRUE);
}
