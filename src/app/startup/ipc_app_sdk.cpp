/*
 * Fills one process-wide identity record and hands it, with the application's callbacks, to the
 * camera SDK. Before the SDK starts, it also wires the upgrade, SD-format and server-time modules
 * to SDK functions. IPC_APP_Init_SDK has to run first: IPC_APP_Get_Mgr_Info returns that record,
 * and the enable functions copy the media description that init sets up through
 * IPC_APP_Set_Media_Info. The other entry points forward to SDK services, casting plain integers
 * to the SDK's enum types.
 */
#include "app/startup/ipc_app_sdk.h"

#include "app/config/device_conf.h"
#include "app/dp/dp_table.h"
#include "app/media/media_handoff.h"
#include "app/media/sdk_aes_ops.h"
#include "app/media/sdk_status.h"
#include "app/sd/sd_format.h"
#include "app/serial/server_time.h"
#include "app/startup/intercom_startup.h"
#include "app/system/device_reset.h"
#include "app/system/upgrade.h"
#include "base/log/log.h"
#include "media/cloud_storage/ravu_ipc_cloud_storage.h"
#include "media/facade/ravu_ipc_sdk.h"
#include "media/notify/ai_detect_storage.h"
#include "media/notify/ravu_ipc_notify.h"
#include "media/skill/ipc_skill.h"
#include "media/stream_storage/ss_playback.h"
#include "media/stream_storage/stream_storage.h"
#include "media/video_msg/ravu_ipc_video_msg.h"
#include "platform/device_path.h"
#include "platform/settings.h"
#include "platform/sys_clock.h"

#include <string>
#include <sys/time.h>

#include <cstdio>
#include <cstring>

namespace
{

// The single record. It lives for the whole program, so the pointer IPC_APP_Get_Mgr_Info hands out
// stays valid, and every init overwrites it in place.
IPC_MGR_INFO_S s_mgr_info;

// snprintf with "%s" always NUL-terminates and cuts the text to N-1 characters; a null text gives
// an empty string. For example, a 20-character text copied into the 17-byte product_key keeps its
// first 16 characters.
template <size_t N> void copy_text(CHAR_T (&out)[N], const char* text)
{
    std::snprintf(out, N, "%s", text != nullptr ? text : "");
}

// Adapter for the SDK's reset callback type: the enum is passed on as a plain int.
VOID_T gw_reset_cb(GW_RESET_TYPE_E type)
{
    IPC_APP_Gw_Reset_Forward(static_cast<INT_T>(type));
}

// The clock source of the controller's time frame.
const SERVER_TIME_SOURCE_S kTimeSource = {ravu_ipc_get_service_time, ravu_ipc_check_in_dls};

// The upgrade and the card format reach the SDK and the recorder through these.
const UPGRADE_SDK_OPS_S kUpgradeOps = {ravu_ipc_upgrade_sdk, ravu_ipc_upgrade_progress_report};
const UPGRADE_MEMORY_OPS_S kUpgradeMemoryOps = {ravu_ipc_upgrade_offer_stored, ravu_ipc_upgrade_image_dir};
const SD_FORMAT_OPS_S kSdFormatOps = {ravu_ipc_ss_pb_stop_all, ravu_ipc_ss_delete_all_files};

} // namespace

// Before IPC_APP_Init_SDK runs, every field is zero or empty.
const IPC_MGR_INFO_S* IPC_APP_Get_Mgr_Info(VOID_T)
{
    return &s_mgr_info;
}

OPERATE_RET IPC_APP_Init_SDK(INT_T start_mode, const CHAR_T* token)
{
    // Zeroing first clears any field the steps below do not fill; p2p_id, for one, is never set
    // here and stays empty.
    s_mgr_info = IPC_MGR_INFO_S{};
    copy_text(s_mgr_info.storage_path, IPC_STORAGE_PATH);
    copy_text(s_mgr_info.upgrade_file_path, IPC_UPGRADE_FILE_PATH);
    copy_text(s_mgr_info.sd_base_path, IPC_SD_BASE_PATH);
    // The bounds passed are 1 and sizeof product_key - 1, which is 16, so a value the setting
    // accepts fits the buffer whole.
    copy_text(s_mgr_info.product_key, plat_setting_text(IPC_PRODUCT_KEY_SETTING, IPC_PRODUCT_KEY_DEFAULT, 1,
                                                        sizeof s_mgr_info.product_key - 1, false)
                                          .c_str());
    // Writes uuid and auth_key straight into the record, so it must come before env copies them.
    ReadDeviceCredentials(s_mgr_info.uuid, s_mgr_info.auth_key);
    copy_text(s_mgr_info.dev_sw_version, IPC_SW_VERSION);
    s_mgr_info.max_p2p_user = IPC_MAX_P2P_USER;

    IPC_APP_Set_Media_Info();
    RAVU_APP_Init_Ring_Buffer();
    IPC_APP_Notify_LED_Sound_Status_CB(IPC_BOOTUP_FINISH);

    // env is copied from the record rather than from the constants, so the SDK and
    // IPC_APP_Get_Mgr_Info see the same, possibly truncated, text.
    RAVU_IPC_ENV_VAR_S env{};
    copy_text(env.storage_path, s_mgr_info.storage_path);
    copy_text(env.product_key, s_mgr_info.product_key);
    copy_text(env.uuid, s_mgr_info.uuid);
    copy_text(env.auth_key, s_mgr_info.auth_key);
    copy_text(env.dev_sw_version, s_mgr_info.dev_sw_version);
    copy_text(env.dev_serial_num, IPC_SERIAL_NUM);
    // Callbacks the SDK calls into the application: DP commands and queries, network status,
    // upgrade offers, reset through gw_reset_cb, and restart.
    env.dev_obj_dp_cb = IPC_APP_handle_dp_cmd_objs;
    env.dev_dp_query_cb = IPC_APP_handle_dp_query_objs;
    env.status_changed_cb = __IPC_APP_Get_Net_Status_cb;
    env.gw_ug_cb = IPC_APP_Upgrade_Inform_cb;
    env.gw_rst_cb = gw_reset_cb;
    env.gw_restart_cb = IPC_APP_Restart_Process_CB;
    env.mem_save_mode = FALSE;

    // The SDK keeps its store and log sequences there.
    plat_mkdirs(s_mgr_info.storage_path);
    // Runs before the upgrade hooks are installed and before the SDK starts. An image without the
    // marker is deleted; a marked image stays in place for flashing.
    UpgradeRemovePartialImage();
    // The upgrade, format and clock hooks are all installed before ravu_ipc_init_sdk, so callbacks
    // that arrive right after start find them set.
    UpgradeSetSdkOps(&kUpgradeOps);
    UpgradeSetMemoryOps(&kUpgradeMemoryOps);
    // A failed download starts the stopped services again instead of a reboot.
    UpgradeSetResume(IntercomServicesResume);
    SdFormatSetOps(&kSdFormatOps);
    SetServerTimeSource(&kTimeSource);
    // A failed init does not skip the start, and neither failure changes the result: both are only
    // logged, and OPRT_OK is returned.
    OPERATE_RET ret = ravu_ipc_init_sdk(&env);
    if (ret != OPRT_OK) {
        PR_ERR("ravu_ipc_init_sdk failed: %d", ret);
    }
    ret = ravu_ipc_start_sdk(static_cast<WIFI_INIT_MODE_E>(start_mode), token);
    if (ret != OPRT_OK) {
        PR_ERR("ravu_ipc_start_sdk failed: %d", ret);
    }
    // The log folder path is relative, so it depends on the process's working directory.
    ravu_ipc_set_log_attr(0, "./ravulog");
    return OPRT_OK;
}

OPERATE_RET IPC_APP_Sync_Utc_Time(VOID_T)
{
    TIME_T time_utc = 0;
    INT_T time_zone = 0;
    // If the query fails, the board clock is left as it was and no time is sent.
    const OPERATE_RET ret = ravu_ipc_get_service_time_force(&time_utc, &time_zone);
    if (ret != OPRT_OK) {
        PR_ERR("get service time failed: %d", ret);
        return ret;
    }
    // The zone value is added as is to the UTC seconds. For example, time_utc 1000 with time_zone
    // 3600 sets 4600.
    SetBoardClock(static_cast<INT64_T>(time_utc) + time_zone);
    SendServerTime();
    return OPRT_OK;
}

INT_T RAVU_APP_Init_Stream_Storage(const CHAR_T* path)
{
    // The recorder works on the card's folder as a file path: a device path
    // must be resolved first, or on the host it names a folder that is not there.
    const std::string card = plat_device_path(path);
    const OPERATE_RET ret =
        ravu_ipc_ss_init(card.c_str(), IPC_APP_Get_Media_Info(), IPC_SD_MAX_EVENTS_PER_DAY, nullptr);
    if (ret != OPRT_OK) {
        PR_ERR("stream storage init failed: %d", ret);
        // Returns -1 rather than the SDK's code, so callers see only success or failure.
        return -1;
    }
    return 0;
}

INT_T RAVU_APP_Enable_CloudStorage(VOID_T)
{
    // A local copy is passed, so the SDK cannot change the shared description through this
    // pointer.
    IPC_MEDIA_INFO_S media = *IPC_APP_Get_Media_Info();
    const OPERATE_RET ret = ravu_ipc_cloud_storage_init(&media, RAVU_APP_Aes_Hw_Cbc_Func());
    if (ret != OPRT_OK) {
        PR_ERR("cloud storage init failed: %d", ret);
    }
    // Returns 0 even when init fails, so a caller cannot tell the difference; only the log shows
    // it.
    return 0;
}

INT_T RAVU_APP_Enable_DOORBELL(VOID_T)
{
    IPC_MEDIA_INFO_S media = *IPC_APP_Get_Media_Info();
    const OPERATE_RET ret = ravu_ipc_video_msg_init(&media, MSG_BOTH, 10);
    if (ret != OPRT_OK) {
        PR_ERR("video message init failed: %d", ret);
    }
    return 0;
}

INT_T RAVU_APP_Enable_AI_Detect(VOID_T)
{
    IPC_MEDIA_INFO_S media = *IPC_APP_Get_Media_Info();
    const OPERATE_RET ret = ravu_ipc_ai_detect_storage_init(&media);
    if (ret != OPRT_OK) {
        PR_ERR("ai detect init failed: %d", ret);
    }
    return 0;
}

OPERATE_RET IPC_APP_Upload_Skills(VOID_T)
{
    return ravu_ipc_upload_skills();
}

OPERATE_RET IPC_APP_Dp_Report(const CHAR_T* dev_id, BYTE_T dp_id, DP_PROP_TP_E type, VOID_T* value,
                              UINT_T cnt)
{
    return ravu_ipc_dp_report(dev_id, dp_id, type, value, cnt);
}

OPERATE_RET IPC_APP_Notify_Door_Bell(INT_T kind, const CHAR_T* picture, UINT_T size, INT_T content_type)
{
    // The const_cast exists only because the SDK takes a non-const pointer.
    return ravu_ipc_notify_door_bell_press_generic(static_cast<DOORBELL_TYPE_E>(kind),
                                                   const_cast<CHAR_T*>(picture), size,
                                                   static_cast<NOTIFICATION_CONTENT_TYPE_E>(content_type));
}

OPERATE_RET IPC_APP_Sd_Set_Write_Mode(INT_T mode)
{
    // No range check is made: any int becomes a write mode.
    return ravu_ipc_ss_set_write_mode(static_cast<STREAM_STORAGE_WRITE_MODE_E>(mode));
}
