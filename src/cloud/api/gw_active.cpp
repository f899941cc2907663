/*
 * Builds the activation body by hand and posts it through __iot_common_post under the auth key
 * instead of the device key. http_gw_active_v41 gathers identity and versions from the control
 * block, builds modules and options as already-escaped JSON string values, and fetches skill_param
 * from the skill callback. It then calls httpc_gw_active_v41, which checks the required fields,
 * escapes the remaining texts and pads the body with room for the time.
 */
#include "cloud/api/gw_active.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/cloud_api_text.h"
#include "cloud/api/ipc_skill.h"
#include "device_core/codec_version.h"
#include "device_core/dev_cntl.h"
#include "device_core/gw_cntl.h"

#include <cstring>
#include <string>

namespace
{

// A value inside a text that itself travels as a JSON string: escaped twice.
std::string inner_esc(const CHAR_T* s)
{
    // For example a"b becomes a\"b after the first pass and a\\\"b after the second.
    return cloud_json_esc(cloud_json_esc(s).c_str());
}

std::string module_entry(INT_T type, const CHAR_T* ver)
{
    // Every entry ends in a comma; the caller overwrites the last one with ']'.
    return "{\\\"type\\\":" + std::to_string(type) + ",\\\"softVer\\\":\\\"" + inner_esc(ver) +
           "\\\",\\\"online\\\":true},";
}

// Null and empty both count as unset.
bool set(const CHAR_T* s)
{
    return s != nullptr && s[0] != '\0';
}

} // namespace

OPERATE_RET httpc_gw_active_v41(const GW_ACTV_IN_PARM_V41_S* param, cJSON** result)
{
    if (param == nullptr || param->url == nullptr || param->uuid == nullptr || param->auth_key == nullptr ||
        param->pk == nullptr || param->sw_ver == nullptr || param->pv == nullptr || param->bv == nullptr ||
        param->id == nullptr) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    if (result == nullptr) {
        PR_ERR("%s is null", "result");
        return OPRT_INVALID_PARM;
    }
    const GW_ACTV_IN_PARM_V41_S& p = *param;
    std::string body = "{\"token\":\"" + cloud_json_esc(p.token) + "\",\"softVer\":\"" +
                       cloud_json_esc(p.sw_ver) + "\",\"productKey\":\"" + cloud_json_esc(p.pk) +
                       "\",\"protocolVer\":\"" + cloud_json_esc(p.pv) + "\",\"baselineVer\":\"" +
                       cloud_json_esc(p.bv) + "\"";
    // id must be non-null to pass the check above, but an empty id still leaves devId out.
    if (set(p.id)) {
        body += ",\"devId\":\"" + cloud_json_esc(p.id) + "\"";
    }
    if (set(p.hid)) {
        body += ",\"hid\":\"" + cloud_json_esc(p.hid) + "\"";
    }
    if (p.modules != nullptr) {
        // modules and skill_param are appended without escaping, because they already arrive in
        // JSON string value form.
        body += ",\"modules\":\"" + std::string(p.modules) + "\"";
    }
    if (p.feature != nullptr) {
        body += ",\"feature\":\"" + cloud_json_esc(p.feature) + "\"";
    }
    if (p.skill_param != nullptr) {
        body += ",\"skillParam\":\"" + std::string(p.skill_param) + "\"";
    }
    // A null cad_ver or cd_ver becomes an empty string, and a null options gives an empty value.
    body += ",\"cadVer\":\"" + cloud_json_esc(p.cad_ver) + "\",\"cdVer\":\"" + cloud_json_esc(p.cd_ver) +
            "\",\"options\":\"" + std::string(p.options != nullptr ? p.options : "") + "\"}";
    // Pads with NUL bytes for the time splice. splice_time measures the text with strlen, so the
    // padding counts only as room.
    body.resize(body.size() + CLOUD_API_BODY_ROOM + 12, '\0');
    // devid is null, so no devId parameter goes into the URL.
    return __iot_common_post(p.url, "ravu.device.active", "4.1", p.uuid, p.auth_key, nullptr, body.data(),
                             static_cast<UINT_T>(body.size()), nullptr, result);
}

OPERATE_RET http_gw_active_v41(cJSON** result)
{
    GW_CNTL_S* gw = get_gw_cntl();
    const GW_DESC_IF_S& gi = gw->gw_if;
    std::string modules = "[";
    // Type 9 carries the gateway's own dev_sw_ver, and is added only when abi is below GW_ENTITY.
    if (gi.abi < GW_ENTITY) {
        modules += module_entry(9, gi.dev_sw_ver);
    }
    for (UINT_T i = 0; i < gi.attr_num && i < GW_ATTR_LMT; ++i) {
        modules += module_entry(get_cloud_dev_tpye(gi.attr[i].tp), gi.attr[i].ver);
    }
    // With no entries, "[" becomes "]"; with entries, the trailing comma becomes ']'.
    modules.back() = ']';
    const std::string options = std::string("{\\\"isFK\\\":") + (is_gw_oem() ? "true" : "false") + "}";
    CHAR_T* skill_param = nullptr;
    // On failure nothing is posted.
    OPERATE_RET rc = ipc_http_active_fill_skill_param_cb(&skill_param);
    if (rc != OPRT_OK) {
        return rc;
    }
    PR_DEBUG("skill_param:%s", log_esc(skill_param).s);
    PR_DEBUG("modules:%s", log_esc(modules.c_str()).s);
    PR_DEBUG("options:%s", log_esc(options.c_str()).s);

    GW_ACTV_IN_PARM_V41_S p{};
    p.pk = gi.product_key;
    p.url = http_active_url();
    p.id = gi.id;
    p.uuid = gw->gw_base.uuid;
    p.hid = gw->serial_no;
    p.token = gw->gw_wsm.token;
    p.sw_ver = gi.sw_ver;
    // The broker's URLs are known by now: the codec version the main channel
    // will choose at its start, which follows this.
    p.pv = codec_version_main_of(&gw->gw_actv);
    p.bv = gi.bs_ver;
    p.cad_ver = CAD_VERSION;
    p.cd_ver = CD_VERSION;
    // A size below 3 means no entry was added, and a null value leaves the modules key out of the
    // body.
    p.modules = modules.size() < 3 ? nullptr : modules.c_str();
    p.auth_key = gw->gw_base.auth_key;
    p.options = options.c_str();
    p.skill_param = skill_param;
    rc = httpc_gw_active_v41(&p, result);
    // Freed only after the post has returned, since p.skill_param points into it until then.
    Free(skill_param);
    return rc;
}
