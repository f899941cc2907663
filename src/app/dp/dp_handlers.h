// The row handlers of the data-point table (dp NULL: a query) and the reports
// other parts of the application make through them.
#pragma once

#include <cstddef>

#include "base/types.h"
#include "device/dp/dp_report.h"

// Camera settings and fixed answers.
VOID_T handle_DP_SLEEP_MODE(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_LIGHT(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_FLIP(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_WATERMARK(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_WDR(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_NIGHT_MODE(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_ALARM_FUNCTION(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_ALARM_SENSITIVITY(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_ALARM_ZONE_ENABLE(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_ALARM_ZONE_DRAW(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_SD_STATUS_ONLY_GET(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_SD_STORAGE_ONLY_GET(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_SD_RECORD_ENABLE(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_SD_RECORD_MODE(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_SD_UMOUNT(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_SD_FORMAT(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_SD_FORMAT_STATUS_ONLY_GET(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_PTZ_CONTROL(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_PTZ_STOP(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_PTZ_CHECK(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_TRACK_ENABLE(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_HUM_FILTER(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_patrol_mode(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_patrol_switch(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_patrol_tmode(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_patrol_time(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_patrol_state(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_SET_PRESET(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_BLUB_SWITCH(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_RESERVED(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_ELECTRICITY(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_POWERMODE(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_LOWELECTRIC(const QZ_OBJ_DP_S* dp);

// The bool check: the value, -1 without one, -2 of another type or range.
INT_T check_dp_bool_invalid(const QZ_OBJ_DP_S* dp);

// Progress 0 to 100 of the SD format job: reported, and what a read of 117 gives.
VOID_T IPC_APP_report_sd_format_status(INT_T percent);
VOID_T IPC_APP_report_sd_storage(VOID_T);

// Intercom rows.
VOID_T handle_DP_DOOR_BELL(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_LOCK(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_GATE_LOCK(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_SWITCH_CHANNEL(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_DOOR1_UNLOCK(const QZ_OBJ_DP_S* dp);
VOID_T handle_DP_DOOR2_UNLOCK(const QZ_OBJ_DP_S* dp);

// DP 231's command text: switch ("cmd" 1) or rename ("cmd" 2).
VOID_T ChangeChannel(const CHAR_T* json_text);
// Reports the channel status text with cc and prints it.
VOID_T UploadChannelStatus(INT_T cc);
// Channel status with cc 0, both doorbells normal, both unlocks false.
VOID_T IPC_APP_upload_all_status(VOID_T);
// The channel status text (quotes escaped) into out; its length, or -1.
INT_T ChannelStatusText(INT_T cc, CHAR_T* out, size_t out_size);
