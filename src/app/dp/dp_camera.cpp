// The camera-setting rows: settings kept in the settings store and reported
// back, fixed answers for hardware this bridge does not have, and echoes.
#include <atomic>
#include <cstdio>

#include "app/controller/controller_hooks.h"
#include "app/dp/camera_settings.h"
#include "app/dp/dp_handlers.h"
#include "app/dp/dp_report_util.h"
#include "app/sd/sd_format.h"
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "media/hooks/media_app_hooks.h"
#include "media/stream_storage/stream_storage.h"

namespace
{

constexpr INT_T kBatteryPercent = 80;

// Write modes of the SD recorder.
constexpr INT_T kWriteModeEvent = 1;
constexpr INT_T kWriteModeAll = 2;

std::atomic<INT_T> s_format_percent{0};

using BoolSet = VOID_T (*)(BOOL_T);
using BoolGet = BOOL_T (*)(VOID_T);

// A bool setting row: a valid command is stored; the stored value is reported
// (a query reports it without the check's complaint).
void BoolSettingRow(const QZ_OBJ_DP_S* dp, BYTE_T dp_id, BoolSet set, BoolGet get)
{
    if (dp != nullptr) {
        const INT_T v = check_dp_bool_invalid(dp);
        if (v == 0 || v == 1) {
            set(v == 1 ? TRUE : FALSE);
        }
    }
    AppReportBool(dp_id, get());
}

bool IsEnum(const QZ_OBJ_DP_S* dp)
{
    if (dp != nullptr && dp->type == PROP_ENUM) {
        return true;
    }
    PR_RAW_ERR("Error!! type invalid %d", dp != nullptr ? dp->type : -1);
    return false;
}

using TextSet = VOID_T (*)(const CHAR_T*);
using TextGet = VOID_T (*)(CHAR_T*);

void EnumSettingRow(const QZ_OBJ_DP_S* dp, BYTE_T dp_id, TextSet set, TextGet get)
{
    if (dp != nullptr) {
        if (!IsEnum(dp)) {
            return;
        }
        CHAR_T text[12];
        std::snprintf(text, sizeof(text), "%u", dp->value.dp_enum);
        set(text);
    }
    CHAR_T stored[CAM_SETTING_TEXT_SIZE] = {};
    get(stored);
    AppReportEnumText(dp_id, stored);
}

// An echo of the bool check: only a valid command is reported back.
void BoolEcho(const QZ_OBJ_DP_S* dp, BYTE_T dp_id, const char* label)
{
    if (dp == nullptr) {
        return;
    }
    const INT_T v = check_dp_bool_invalid(dp);
    PR_RAW_INFO("%s %d", label, v);
    if (v == 0 || v == 1) {
        AppReportBool(dp_id, v == 1 ? TRUE : FALSE);
    }
}

void EnumEcho(const QZ_OBJ_DP_S* dp, BYTE_T dp_id, const char* label)
{
    if (dp == nullptr || !IsEnum(dp)) {
        return;
    }
    PR_RAW_INFO("%s %u", label, dp->value.dp_enum);
    AppReportEnum(dp_id, dp->value.dp_enum);
}

} // namespace

INT_T check_dp_bool_invalid(const QZ_OBJ_DP_S* dp)
{
    if (dp == nullptr) {
        PR_RAW_ERR("error! input is null");
        return -1;
    }
    if (dp->type != PROP_BOOL) {
        PR_RAW_ERR("error! input is not bool %d", dp->type);
        return -2;
    }
    if (dp->value.dp_bool != 0 && dp->value.dp_bool != 1) {
        PR_RAW_ERR("Error!! type invalid %d", dp->value.dp_bool);
        return -2;
    }
    return dp->value.dp_bool;
}

VOID_T handle_DP_SLEEP_MODE(const QZ_OBJ_DP_S* dp)
{
    BoolSettingRow(dp, 105, IPC_APP_set_sleep_mode, IPC_APP_get_sleep_mode);
}

VOID_T handle_DP_LIGHT(const QZ_OBJ_DP_S* dp)
{
    BoolSettingRow(dp, 101, IPC_APP_set_light_onoff, IPC_APP_get_light_onoff);
}

VOID_T handle_DP_FLIP(const QZ_OBJ_DP_S* dp)
{
    BoolSettingRow(dp, 103, IPC_APP_set_flip_onoff, IPC_APP_get_flip_onoff);
}

VOID_T handle_DP_WATERMARK(const QZ_OBJ_DP_S* dp)
{
    BoolSettingRow(dp, 104, IPC_APP_set_watermark_onoff, IPC_APP_get_watermark_onoff);
}

VOID_T handle_DP_WDR(const QZ_OBJ_DP_S* dp)
{
    BoolSettingRow(dp, 107, IPC_APP_set_wdr_onoff, IPC_APP_get_wdr_onoff);
}

VOID_T handle_DP_ALARM_FUNCTION(const QZ_OBJ_DP_S* dp)
{
    BoolSettingRow(dp, 134, IPC_APP_set_alarm_function_onoff, IPC_APP_get_alarm_function_onoff);
}

VOID_T handle_DP_ALARM_ZONE_ENABLE(const QZ_OBJ_DP_S* dp)
{
    BoolSettingRow(dp, 168, IPC_APP_set_alarm_zone_onoff, IPC_APP_get_alarm_zone_onoff);
}

VOID_T handle_DP_SD_RECORD_ENABLE(const QZ_OBJ_DP_S* dp)
{
    const BOOL_T was = IPC_APP_get_sd_record_onoff();
    BoolSettingRow(dp, 150, IPC_APP_set_sd_record_onoff, IPC_APP_get_sd_record_onoff);
    // The switch acts at once: off closes the running recording as a card
    // removal does, on starts it in the stored mode. Only on a change, since
    // starting a running recording again would split its event.
    if (IPC_APP_get_sd_record_onoff() != was) {
        CtrlHookSdSetWriteMode(ravu_ipc_sd_get_mode_config());
    }
}

VOID_T handle_DP_BLUB_SWITCH(const QZ_OBJ_DP_S* dp)
{
    BoolSettingRow(dp, 138, IPC_APP_set_blub_onoff, IPC_APP_get_blub_onoff);
}

VOID_T handle_DP_NIGHT_MODE(const QZ_OBJ_DP_S* dp)
{
    EnumSettingRow(dp, 108, IPC_APP_set_night_mode, IPC_APP_get_night_mode);
}

VOID_T handle_DP_ALARM_SENSITIVITY(const QZ_OBJ_DP_S* dp)
{
    EnumSettingRow(dp, 106, IPC_APP_set_alarm_sensitivity, IPC_APP_get_alarm_sensitivity);
}

VOID_T handle_DP_SD_RECORD_MODE(const QZ_OBJ_DP_S* dp)
{
    if (dp != nullptr) {
        if (!IsEnum(dp)) {
            return;
        }
        INT_T mode = kWriteModeAll;
        if (dp->value.dp_enum == 0) {
            mode = kWriteModeEvent;
        } else if (dp->value.dp_enum != 1) {
            PR_RAW_ERR("Error, should not happen");
        }
        IPC_APP_set_sd_record_mode(static_cast<INT_T>(dp->value.dp_enum));
        // The mode alone while recording is switched off: it applies when the
        // switch (data point 150) turns recording on.
        if (IPC_APP_get_sd_record_onoff()) {
            CtrlHookSdSetWriteMode(mode);
        }
    }
    AppReportEnum(151, static_cast<UINT_T>(IPC_APP_get_sd_record_mode()));
}

// The card's state as the phone should see it: what the disk monitor last
// reported (a card short of space reads abnormal), or before its first
// report what the card hooks find now.
VOID_T handle_DP_SD_STATUS_ONLY_GET(const QZ_OBJ_DP_S*)
{
    INT_T status = ravu_ipc_ss_get_sd_status();
    if (status < 0) {
        status = ravu_ipc_sd_get_status();
    }
    PR_RAW_INFO("curr sd_status:%d", status);
    AppReportValue(110, status);
}

// The card's own figures in KB; none without a usable card (the mount point
// alone would give the device's own file system's).
VOID_T IPC_APP_report_sd_storage(VOID_T)
{
    UINT_T total = 0;
    UINT_T used = 0;
    UINT_T free_kb = 0;
    if (ravu_ipc_sd_get_status() == SD_STATUS_NORMAL) {
        ravu_ipc_sd_get_capacity(&total, &used, &free_kb);
    }
    CHAR_T text[40];
    std::snprintf(text, sizeof(text), "%u|%u|%u", total, used, free_kb);
    PR_RAW_INFO("curr sd total:%u used:%u empty:%u", total, used, free_kb);
    AppReportStr(109, text);
}

VOID_T handle_DP_SD_STORAGE_ONLY_GET(const QZ_OBJ_DP_S*)
{
    IPC_APP_report_sd_storage();
}

VOID_T handle_DP_SD_UMOUNT(const QZ_OBJ_DP_S*)
{
    PR_RAW_INFO("unmount result:%d", 1);
    AppReportBool(112, TRUE);
}

VOID_T handle_DP_SD_FORMAT(const QZ_OBJ_DP_S* dp)
{
    if (dp == nullptr) {
        return;
    }
    PR_RAW_NOTICE("start to format sd_card");
    CtrlHookSdFormatStart();
    AppReportBool(111, TRUE);
}

VOID_T handle_DP_SD_FORMAT_STATUS_ONLY_GET(const QZ_OBJ_DP_S*)
{
    AppReportValue(117, s_format_percent.load());
}

VOID_T IPC_APP_report_sd_format_status(INT_T percent)
{
    s_format_percent = percent;
    AppReportValue(117, percent);
}

VOID_T handle_DP_ALARM_ZONE_DRAW(const QZ_OBJ_DP_S* dp)
{
    if (dp == nullptr) {
        PR_RAW_ERR("Error!! type invalid");
        return;
    }
    PR_RAW_INFO("[%s][%d] alarm zone[%s]", __func__, __LINE__, "");
    AppReportStr(169, "");
}

VOID_T handle_DP_PTZ_CONTROL(const QZ_OBJ_DP_S* dp)
{
    if (dp == nullptr || !IsEnum(dp)) {
        return;
    }
    if (dp->value.dp_enum > 7) {
        PR_RAW_ERR("Error!! type invalid %d", static_cast<INT_T>(dp->value.dp_enum));
        return;
    }
    // The app's directions 0 to 7 are the motor's 1 to 7 and 0.
    const UINT_T dir = (dp->value.dp_enum + 1) % 8;
    CHAR_T text[4];
    std::snprintf(text, sizeof(text), "%u", dir);
    PR_RAW_INFO("ptz start move:%s", text);
    AppReportEnumText(119, text);
}

VOID_T handle_DP_PTZ_STOP(const QZ_OBJ_DP_S*)
{
    PR_RAW_INFO("ptz stop move");
    AppReportBool(116, TRUE);
}

VOID_T handle_DP_PTZ_CHECK(const QZ_OBJ_DP_S*)
{
    PR_RAW_INFO("ptz check");
    AppReportBool(132, TRUE);
}

VOID_T handle_DP_TRACK_ENABLE(const QZ_OBJ_DP_S* dp)
{
    BoolEcho(dp, 161, "track_enable");
}

VOID_T handle_DP_HUM_FILTER(const QZ_OBJ_DP_S* dp)
{
    BoolEcho(dp, 170, "filter_enable");
}

VOID_T handle_DP_patrol_switch(const QZ_OBJ_DP_S* dp)
{
    BoolEcho(dp, 174, "patrol_switch");
}

VOID_T handle_DP_patrol_mode(const QZ_OBJ_DP_S* dp)
{
    EnumEcho(dp, 175, "patrol_mode");
}

VOID_T handle_DP_patrol_tmode(const QZ_OBJ_DP_S* dp)
{
    EnumEcho(dp, 176, "patrol_tmode");
}

VOID_T handle_DP_patrol_time(const QZ_OBJ_DP_S* dp)
{
    if (dp != nullptr && dp->type == PROP_STR && dp->value.dp_str != nullptr) {
        PR_RAW_INFO("---%s---", log_esc(dp->value.dp_str).s);
    }
}

VOID_T handle_DP_SET_PRESET(const QZ_OBJ_DP_S*) {}

VOID_T handle_DP_patrol_state(const QZ_OBJ_DP_S*)
{
    PR_RAW_INFO("---get_patrol_state:%d", 0);
    AppReportEnumText(179, "0");
}

VOID_T handle_DP_RESERVED(const QZ_OBJ_DP_S*)
{
    PR_RAW_ERR("error! not implememt yet.");
}

VOID_T handle_DP_ELECTRICITY(const QZ_OBJ_DP_S*)
{
    PR_RAW_INFO("current battery percent:%d", kBatteryPercent);
    AppReportValue(145, kBatteryPercent);
}

VOID_T handle_DP_POWERMODE(const QZ_OBJ_DP_S*)
{
    PR_RAW_INFO("current power mode:%s", "1");
    AppReportEnumText(146, "1");
}

VOID_T handle_DP_LOWELECTRIC(const QZ_OBJ_DP_S* dp)
{
    if (dp == nullptr) {
        return;
    }
    if (dp->type != PROP_VALUE) {
        PR_RAW_ERR("Error!! type invalid %d", dp->type);
        return;
    }
    AppReportValue(147, dp->value.dp_value);
}
