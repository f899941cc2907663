/*
 * Wraps the camera's cloud APIs as fixed name and version pairs with small JSON bodies, and most
 * of them post through the two ipc_post overloads into cloud_post_device. Each function that takes
 * a gw_id rejects a null one through cloud_null_arg before building anything. The shorter wrappers
 * fill in own_id() and, where needed, a fixed type number. The table-driven calls check the type
 * range before indexing their API tables. Caller text is either posted whole as the body or passed
 * through cloud_json_esc where it lands inside a JSON string.
 */
#include "cloud/api/ipc_cloud_calls.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "cloud/api/cloud_api_text.h"
#include "cloud/api/cloud_null_arg.h"
#include "cloud/api/gw_cloud_calls.h"
#include "device_core/gw_cntl.h"

#include <string>

namespace
{

// A null body goes on as a null string pointer rather than an empty string. Any other C string is
// wrapped in a std::string first, because cloud_post_device takes a std::string pointer.
OPERATE_RET ipc_post(const CHAR_T* gw_id, const CHAR_T* api, const CHAR_T* ver, const CHAR_T* body,
                     cJSON** result)
{
    if (body == nullptr) {
        return cloud_post_device(gw_id, api, ver, nullptr, result, TRUE);
    }
    const std::string text(body);
    return cloud_post_device(gw_id, api, ver, &text, result, TRUE);
}

// This overload serves callers that build their body by concatenation, so the temporary they build
// lives until the post returns.
OPERATE_RET ipc_post(const CHAR_T* gw_id, const CHAR_T* api, const CHAR_T* ver, const std::string& body,
                     cJSON** result)
{
    return cloud_post_device(gw_id, api, ver, &body, result, TRUE);
}

// The id in get_gw_cntl()->gw_if is what every wrapper without a gw_id argument posts under.
const CHAR_T* own_id()
{
    return get_gw_cntl()->gw_if.id;
}

} // namespace

OPERATE_RET httpc_ipc_oss_storage_cfg_get_v10(const CHAR_T* gw_id, const CHAR_T* param, cJSON** result)
{
    if (gw_id == nullptr) {
        return cloud_null_arg("gw_id");
    }
    // param is the whole request body. A null param gives a post without a body.
    return ipc_post(gw_id, "ravu.device.ipc.storage.config.get", "1.0", param, result);
}

OPERATE_RET httpc_ipc_oss_storage_cfg_get(const CHAR_T* param, cJSON** result)
{
    return httpc_ipc_oss_storage_cfg_get_v10(own_id(), param, result);
}

OPERATE_RET httpc_ipc_p2p_cfg_get_v20(const CHAR_T* gw_id, INT_T p2p_type, cJSON** result)
{
    if (gw_id == nullptr) {
        return cloud_null_arg("gw_id");
    }
    // p2p_type is written as a bare JSON number, for example 3 gives {"type":3}.
    return ipc_post(gw_id, "ravu.device.ipc.p2p.config.get", "2.0",
                    "{\"type\":" + std::to_string(p2p_type) + "}", result);
}

OPERATE_RET httpc_ipc_p2p_cfg_get(INT_T p2p_type, cJSON** result)
{
    return httpc_ipc_p2p_cfg_get_v20(own_id(), p2p_type, result);
}

OPERATE_RET httpc_ipc_p2p_passwd_update_v10(const CHAR_T* gw_id, const CHAR_T* p2p_passwd, cJSON** result)
{
    if (gw_id == nullptr || p2p_passwd == nullptr) {
        return cloud_null_arg(gw_id == nullptr ? "gw_id" : "p2p_passwd");
    }
    // The password goes through cloud_json_esc because it sits between quotes inside the JSON
    // string.
    return ipc_post(gw_id, "ravu.device.ipc.password.update", "1.0",
                    "{\"password\":\"" + cloud_json_esc(p2p_passwd) + "\"}", result);
}

OPERATE_RET httpc_ipc_p2p_passwd_update(const CHAR_T* p2p_passwd, cJSON** result)
{
    return httpc_ipc_p2p_passwd_update_v10(own_id(), p2p_passwd, result);
}

OPERATE_RET httpc_ipc_cloud_storage_event_notify_v10(const CHAR_T* gw_id, INT_T cloud_type,
                                                     const CHAR_T* cloud_msg, cJSON** result)
{
    // The index is the cloud_type: 1 selects ...upload.stop. All three use version 1.0.
    static const CHAR_T* const kApis[] = {"ravu.device.ipc.media.storage.notify.upload.start",
                                          "ravu.device.ipc.media.storage.notify.upload.stop",
                                          "ravu.device.ipc.media.storage.report.event"};
    if (gw_id == nullptr || cloud_msg == nullptr) {
        return cloud_null_arg(gw_id == nullptr ? "gw_id" : "cloud_msg");
    }
    // The range is checked before indexing, since kApis has exactly three entries.
    if (cloud_type < 0 || cloud_type > 2) {
        PR_ERR("cloud storage event type %d invalid", cloud_type);
        return OPRT_INVALID_PARM;
    }
    return ipc_post(gw_id, kApis[cloud_type], "1.0", cloud_msg, result);
}

OPERATE_RET httpc_ipc_cloud_storage_event_notify(INT_T cloud_type, const CHAR_T* cloud_msg, cJSON** result)
{
    return httpc_ipc_cloud_storage_event_notify_v10(own_id(), cloud_type, cloud_msg, result);
}

OPERATE_RET httpc_ipc_get_self_oss_info_v10(const CHAR_T* gw_id, BOOL_T isVideoStorage, cJSON** result)
{
    if (gw_id == nullptr) {
        return cloud_null_arg("gw_id");
    }
    // The flag is sent as the quoted string "true" or "false", not a JSON boolean. TRUE gives
    // {"withVideoDataStorage":"true"}.
    return ipc_post(gw_id, "ravu.device.storage.config.get", "1.0",
                    std::string("{\"withVideoDataStorage\":\"") + (isVideoStorage ? "true" : "false") + "\"}",
                    result);
}

OPERATE_RET httpc_ipc_storage_config_get_v2(const CHAR_T* gw_id, INT_T config_type, cJSON** result)
{
    if (gw_id == nullptr) {
        return cloud_null_arg("gw_id");
    }
    if (config_type != 0 && config_type != 1) {
        PR_ERR("storage config type %d invalid", config_type);
        return OPRT_INVALID_PARM;
    }
    // This is the same API name as the other storage config calls, told apart by version and
    // "type". Here 0 gives "HumanDetect" and 1 gives "Preset".
    return ipc_post(gw_id, "ravu.device.storage.config.get", "2.0",
                    std::string("{\"type\":\"") + (config_type == 0 ? "HumanDetect" : "Preset") + "\"}",
                    result);
}

OPERATE_RET httpc_gw_ipc_preset_storage_config_get(cJSON** result)
{
    // Fixed type 1 selects the "Preset" storage configuration.
    return httpc_ipc_storage_config_get_v2(own_id(), 1, result);
}

OPERATE_RET httpc_cloud_motion_detect_doorbell_cfg_get(cJSON** result)
{
    // This delegates to httpc_cloud_storage_cfg_get with type 0 and posts nothing itself.
    return httpc_cloud_storage_cfg_get(result, 0);
}

OPERATE_RET httpc_ipc_ai_config_get_v1(const CHAR_T* gw_id, cJSON** result)
{
    if (gw_id == nullptr) {
        return cloud_null_arg("gw_id");
    }
    // nullptr picks the C-string overload, so version 1.0 is posted without a body.
    return ipc_post(gw_id, "ravu.device.ai.config.get", "1.0", nullptr, result);
}

OPERATE_RET httpc_ipc_ai_config_get_v2(const CHAR_T* gw_id, INT_T type, cJSON** result)
{
    if (gw_id == nullptr) {
        return cloud_null_arg("gw_id");
    }
    // Version 2.0 adds a numeric "type". httpc_cloud_ai_config_get always asks for type 1.
    return ipc_post(gw_id, "ravu.device.ai.config.get", "2.0", "{\"type\":" + std::to_string(type) + "}",
                    result);
}

OPERATE_RET httpc_cloud_ai_config_get(cJSON** result)
{
    return httpc_ipc_ai_config_get_v2(own_id(), 1, result);
}

OPERATE_RET httpc_ipc_ai_storage_config_get_v2(const CHAR_T* gw_id, cJSON** result)
{
    if (gw_id == nullptr) {
        return cloud_null_arg("gw_id");
    }
    // The AI storage configuration differs from the human-detect one only in its fixed
    // "type":"Ai".
    return ipc_post(gw_id, "ravu.device.storage.config.get", "2.0", "{\"type\":\"Ai\"}", result);
}

OPERATE_RET httpc_cloud_ai_storage_config_get(cJSON** result)
{
    return httpc_ipc_ai_storage_config_get_v2(own_id(), result);
}

OPERATE_RET httpc_ipc_ai_detect_msg_report_v1(const CHAR_T* gw_id, const CHAR_T* msg, cJSON** result)
{
    // result is checked for null like the other arguments, but the post below passes nullptr
    // instead of it.
    if (gw_id == nullptr || msg == nullptr || result == nullptr) {
        return cloud_null_arg(gw_id == nullptr ? "gw_id" : (msg == nullptr ? "msg" : "result"));
    }
    return ipc_post(gw_id, "ravu.device.ai.detect.result.report", "1.0", msg, nullptr);
}

OPERATE_RET httpc_cloud_ai_detect_msg_report(const CHAR_T* msg, cJSON** result)
{
    return httpc_ipc_ai_detect_msg_report_v1(own_id(), msg, result);
}

OPERATE_RET httpc_ipc_preset_set(const CHAR_T* gw_id, INT_T preset_type, const CHAR_T* preset_msg,
                                 cJSON** result)
{
    // Each row holds the API name and its version. Only add uses 2.0. The row index is the
    // preset_type.
    static const CHAR_T* const kApis[][2] = {{"ravu.device.ipc.memory.point.add", "2.0"},
                                             {"ravu.device.ipc.memory.point.delete", "1.0"},
                                             {"ravu.device.ipc.memory.point.list", "1.0"}};
    if (gw_id == nullptr || preset_msg == nullptr) {
        return cloud_null_arg(gw_id == nullptr ? "gw_id" : "preset_msg");
    }
    if (preset_type < 0 || preset_type > 2) {
        PR_ERR("preset type %d invalid", preset_type);
        return OPRT_INVALID_PARM;
    }
    // The message is logged through log_esc, because it is caller text.
    PR_DEBUG("interface %s, message %s", kApis[preset_type][0], log_esc(preset_msg).s);
    return ipc_post(gw_id, kApis[preset_type][0], kApis[preset_type][1], preset_msg, result);
}

OPERATE_RET http_gw_ipc_preset_add(const CHAR_T* message, cJSON** result)
{
    return httpc_ipc_preset_set(own_id(), 0, message, result);
}

OPERATE_RET http_gw_ipc_preset_del(const CHAR_T* message, cJSON** result)
{
    return httpc_ipc_preset_set(own_id(), 1, message, result);
}

OPERATE_RET http_gw_ipc_preset_get(const CHAR_T* message, cJSON** result)
{
    return httpc_ipc_preset_set(own_id(), 2, message, result);
}

OPERATE_RET http_gw_ipc_custom_msg(const CHAR_T* api_name, const CHAR_T* api_version, const CHAR_T* message,
                                   cJSON** result)
{
    // This uses its own null check and code instead of cloud_null_arg, and always posts under
    // own_id().
    if (api_name == nullptr || api_version == nullptr || message == nullptr) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    return ipc_post(own_id(), api_name, api_version, message, result);
}

OPERATE_RET httpc_ipc_ai_face_storage_config_get_v3(const CHAR_T* gw_id, cJSON** result)
{
    if (gw_id == nullptr) {
        return cloud_null_arg("gw_id");
    }
    // Face storage uses version 3.0 of the shared storage config API.
    return ipc_post(gw_id, "ravu.device.storage.config.get", "3.0", "{\"type\":\"FaceDetect\"}", result);
}

OPERATE_RET httpc_cloud_ai_face_storage_config_get(cJSON** result)
{
    return httpc_ipc_ai_face_storage_config_get_v3(own_id(), result);
}

OPERATE_RET httpc_ipc_ai_face_all_get_v2(const CHAR_T* gw_id, cJSON** result)
{
    if (gw_id == nullptr) {
        return cloud_null_arg("gw_id");
    }
    // The body carries the gw_id again as "devId", escaped, next to a fixed "v":2. For gw_id abc
    // the body is {"v":2,"devId":"abc"}.
    return ipc_post(gw_id, "ravu.device.ai.face.aquaintance.sample.get", "2.0",
                    "{\"v\":2,\"devId\":\"" + cloud_json_esc(gw_id) + "\"}", result);
}

OPERATE_RET httpc_ipc_ai_face_signed_report_v2(const CHAR_T* gw_id, const CHAR_T* msg, cJSON** /*result*/)
{
    if (gw_id == nullptr || msg == nullptr) {
        return cloud_null_arg(gw_id == nullptr ? "gw_id" : "msg");
    }
    // The caller's result pointer is ignored and the answer is not handed back.
    return ipc_post(gw_id, "ravu.device.ai.face.report", "2.0", msg, nullptr);
}

OPERATE_RET httpc_ipc_ai_new_face_report_v2(const CHAR_T* gw_id, const CHAR_T* msg, cJSON** result)
{
    if (gw_id == nullptr || msg == nullptr) {
        return cloud_null_arg(gw_id == nullptr ? "gw_id" : "msg");
    }
    return ipc_post(gw_id, "ravu.device.ai.face.new.stranger.report", "2.0", msg, result);
}

OPERATE_RET httpc_cloud_ai_face_api(INT_T cmd_type, const CHAR_T* msg, cJSON** result)
{
    // Command 0 ignores msg. Commands 1 and 2 pass msg on and fail through cloud_null_arg when it
    // is null.
    switch (cmd_type) {
    case 0:
        return httpc_ipc_ai_face_all_get_v2(own_id(), result);
    case 1:
        return httpc_ipc_ai_face_signed_report_v2(own_id(), msg, result);
    case 2:
        return httpc_ipc_ai_new_face_report_v2(own_id(), msg, result);
    default:
        return OPRT_OK;
    }
}
