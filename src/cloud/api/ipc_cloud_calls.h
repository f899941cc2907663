// The camera's named cloud calls: storage, AI and face configuration, P2P
// configuration and password, storage events, presets, face reports and
// free-form calls. Each posts as the device through
// iot_httpc_common_post_no_remalloc; a caller's JSON text is copied first.
#pragma once

#include "base/types.h"

#include <cJSON.h>

OPERATE_RET httpc_ipc_oss_storage_cfg_get_v10(const CHAR_T* gw_id, const CHAR_T* param, cJSON** result);
OPERATE_RET httpc_ipc_oss_storage_cfg_get(const CHAR_T* param, cJSON** result);
OPERATE_RET httpc_ipc_p2p_cfg_get_v20(const CHAR_T* gw_id, INT_T p2p_type, cJSON** result);
OPERATE_RET httpc_ipc_p2p_cfg_get(INT_T p2p_type, cJSON** result);
OPERATE_RET httpc_ipc_p2p_passwd_update_v10(const CHAR_T* gw_id, const CHAR_T* p2p_passwd, cJSON** result);
OPERATE_RET httpc_ipc_p2p_passwd_update(const CHAR_T* p2p_passwd, cJSON** result);
// cloud_type 0 upload start, 1 upload stop, 2 event; others -2.
OPERATE_RET httpc_ipc_cloud_storage_event_notify_v10(const CHAR_T* gw_id, INT_T cloud_type,
                                                     const CHAR_T* cloud_msg, cJSON** result);
OPERATE_RET httpc_ipc_cloud_storage_event_notify(INT_T cloud_type, const CHAR_T* cloud_msg, cJSON** result);
OPERATE_RET httpc_ipc_get_self_oss_info_v10(const CHAR_T* gw_id, BOOL_T isVideoStorage, cJSON** result);
// config_type 0 "HumanDetect", 1 "Preset"; others -2.
OPERATE_RET httpc_ipc_storage_config_get_v2(const CHAR_T* gw_id, INT_T config_type, cJSON** result);
OPERATE_RET httpc_gw_ipc_preset_storage_config_get(cJSON** result);
OPERATE_RET httpc_cloud_motion_detect_doorbell_cfg_get(cJSON** result);
OPERATE_RET httpc_ipc_ai_config_get_v1(const CHAR_T* gw_id, cJSON** result);
OPERATE_RET httpc_ipc_ai_config_get_v2(const CHAR_T* gw_id, INT_T type, cJSON** result);
OPERATE_RET httpc_cloud_ai_config_get(cJSON** result);
OPERATE_RET httpc_ipc_ai_storage_config_get_v2(const CHAR_T* gw_id, cJSON** result);
OPERATE_RET httpc_cloud_ai_storage_config_get(cJSON** result);
// result must be given; it is not filled.
OPERATE_RET httpc_ipc_ai_detect_msg_report_v1(const CHAR_T* gw_id, const CHAR_T* msg, cJSON** result);
OPERATE_RET httpc_cloud_ai_detect_msg_report(const CHAR_T* msg, cJSON** result);
// preset_type 0 add, 1 delete, 2 list; others -2.
OPERATE_RET httpc_ipc_preset_set(const CHAR_T* gw_id, INT_T preset_type, const CHAR_T* preset_msg,
                                 cJSON** result);
OPERATE_RET http_gw_ipc_preset_add(const CHAR_T* message, cJSON** result);
OPERATE_RET http_gw_ipc_preset_del(const CHAR_T* message, cJSON** result);
OPERATE_RET http_gw_ipc_preset_get(const CHAR_T* message, cJSON** result);
OPERATE_RET http_gw_ipc_custom_msg(const CHAR_T* api_name, const CHAR_T* api_version, const CHAR_T* message,
                                   cJSON** result);
OPERATE_RET httpc_ipc_ai_face_storage_config_get_v3(const CHAR_T* gw_id, cJSON** result);
OPERATE_RET httpc_cloud_ai_face_storage_config_get(cJSON** result);
OPERATE_RET httpc_ipc_ai_face_all_get_v2(const CHAR_T* gw_id, cJSON** result);
OPERATE_RET httpc_ipc_ai_face_signed_report_v2(const CHAR_T* gw_id, const CHAR_T* msg, cJSON** result);
OPERATE_RET httpc_ipc_ai_new_face_report_v2(const CHAR_T* gw_id, const CHAR_T* msg, cJSON** result);
// 0 all samples, 1 signed report, 2 new stranger; any other command: 0, no request.
OPERATE_RET httpc_cloud_ai_face_api(INT_T cmd_type, const CHAR_T* msg, cJSON** result);
