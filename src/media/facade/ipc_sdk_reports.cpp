// The custom MQTT reports: the live-view warning (305) and the P2P start-up
// notice (303).
#include "media/facade/ravu_ipc_sdk.h"

#include "base/log/log.h"

#include <cJSON.h>

#include <string>

namespace
{

// Protocol numbers handed to ravu_ipc_send_custom_mqtt_msg.
constexpr UINT_T kProtoLivingMsg = 305;
constexpr UINT_T kProtoP2pMsg = 303;

// Takes ownership of root and always frees it; yields an empty string when root is null or
// printing fails.
std::string printed(cJSON* root)
{
    char* text = root != nullptr ? cJSON_PrintUnformatted(root) : nullptr;
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

} // namespace

OPERATE_RET ravu_ipc_report_living_msg(UINT_T error_code, UINT_T force, UINT_T timeout)
{
    // The device id comes from the core's record, escaped by cJSON.
    cJSON* root = cJSON_CreateObject();
    // Builds for example {"type":"echo_chrome_warn","devId":"<id>","error_code":7} for protocol
    // 305.
    cJSON_AddStringToObject(root, "type", "echo_chrome_warn");
    cJSON_AddStringToObject(root, "devId", get_gw_cntl()->gw_if.id);
    cJSON_AddNumberToObject(root, "error_code", error_code);
    const std::string text = printed(root);
    const OPERATE_RET op_ret = ravu_ipc_send_custom_mqtt_msg(kProtoLivingMsg, text.c_str());
    // A failed send is only logged; this call answers OPRT_OK either way.
    if (op_ret != OPRT_OK) {
        PR_ERR("report fail, %d %s %d %s", op_ret, text.c_str(), static_cast<int>(force),
               std::to_string(timeout).c_str());
    }
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_report_p2p_msg(VOID_T)
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "startup_notify");
    const std::string text = printed(root);
    // Empty text means the object could not be built or printed; only then is OPRT_COM_ERROR
    // returned, before any send, while a failed send below is logged and still answers OPRT_OK.
    if (text.empty()) {
        PR_ERR("failed");
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("report p2p buff %s", text.c_str());
    const OPERATE_RET op_ret = ravu_ipc_send_custom_mqtt_msg(kProtoP2pMsg, text.c_str());
    if (op_ret != OPRT_OK) {
        PR_ERR("report fail, %d  %s", op_ret, text.c_str());
    }
    return OPRT_OK;
}
