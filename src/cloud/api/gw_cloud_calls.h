// The device's named cloud calls: schedules, reset, upgrades and versions,
// dynamic configuration, logs, skills, storage and restriction configuration,
// certificates, the storage secret and the provisioning token. Each builds a
// small body and posts it as the device (gw_if.id, gw_actv.key) to
// http_url(). Texts that travel as JSON string values (the skill text) go in
// as they are; every other text is escaped.
#pragma once

#include "base/types.h"
#include "device_core/gw_records.h"

#include <cJSON.h>

OPERATE_RET http_gw_get_timer_content(INT_T offset, INT_T limit, cJSON** result);
OPERATE_RET http_gw_get_timer_cnt(INT_T lastFetchTime, cJSON** result);
OPERATE_RET http_gw_reset(VOID_T);
OPERATE_RET http_gw_chk_upgd_info_v42(INT_T tp, cJSON** result);
OPERATE_RET http_gw_update_upgrade_status_v41(INT_T tp, INT_T status);
OPERATE_RET http_gw_update_version_v41(VOID_T);
OPERATE_RET http_dev_chk_upgd_info_v42(const CHAR_T* dev_id, INT_T tp, cJSON** result);
OPERATE_RET http_dev_update_upgd_stat_v41(const CHAR_T* dev_id, INT_T tp, INT_T status);
OPERATE_RET http_device_update_versions_v41(const CHAR_T* dev_id, const CHAR_T* ver, INT_T tp,
                                            const GW_ATTACH_ATTR_T* attr, UINT_T attr_num);
OPERATE_RET http_dynamic_cfg_get(cJSON** result);
OPERATE_RET http_dynamic_cfg_ack(const CHAR_T* ackid);
OPERATE_RET http_put_rst_log(VOID_T);
// sub_id NULL: {"subId":null}.
OPERATE_RET http_get_self_fm_ug_info(const CHAR_T* sub_id, cJSON** result);
// dev_id NULL: the device itself. skill is already in JSON string value form.
OPERATE_RET http_device_update_skill(const CHAR_T* dev_id, const CHAR_T* skill);
OPERATE_RET httpc_get_self_oss_info_v10(BOOL_T isVideoStorage, cJSON** result);
// withvideostorage 1: "MediaStor", else "Motion".
OPERATE_RET httpc_cloud_storage_cfg_get(cJSON** result, INT_T withvideostorage);
OPERATE_RET http_upload_timer_log(const CHAR_T* timer_info);
OPERATE_RET http_put_cloud_config(const CHAR_T* data);
OPERATE_RET iot_put_cloud_config(const CHAR_T* data);
// *status: 0 present, 1 unknown to the cloud, 2 reset or expired (each
// returns 0); other codes are returned.
OPERATE_RET http_gw_get_delete_status(INT_T* status);
OPERATE_RET http_gw_property_save(const CHAR_T* data);
OPERATE_RET httpc_iot_certificate_get_v10(cJSON** result, const CHAR_T* domain);
OPERATE_RET httpc_iot_cloud_storage_encrypt_key_get(cJSON** result);
OPERATE_RET http_get_dev_token_create(cJSON** result);
OPERATE_RET httpc_restriction_cfg_get(cJSON** result);
