// The camera settings the phone app sets and reads back: one small file per
// setting in a memory folder, so every setting starts empty at boot. A value is
// stored as its decimal text and a line end; an absent file reads as 0 or "".
#pragma once

#include <cstddef>

#include "base/types.h"

#define CAM_SETTINGS_DIR "/tmp/ravu.cfgs/"
// Text values read back are at most 3 characters.
#define CAM_SETTING_TEXT_SIZE 4

// The directory is made on every write: the first write after boot is kept.
OPERATE_RET CamSettingWriteInt(const CHAR_T* name, INT_T value);
OPERATE_RET CamSettingWriteStr(const CHAR_T* name, const CHAR_T* text);
INT_T CamSettingReadInt(const CHAR_T* name);
// Fills out (CAM_SETTING_TEXT_SIZE bytes) with at most 3 characters.
VOID_T CamSettingReadStr(const CHAR_T* name, CHAR_T* out);

// The named settings.
VOID_T IPC_APP_set_sleep_mode(BOOL_T on);
BOOL_T IPC_APP_get_sleep_mode(VOID_T);
VOID_T IPC_APP_set_light_onoff(BOOL_T on);
BOOL_T IPC_APP_get_light_onoff(VOID_T);
VOID_T IPC_APP_set_flip_onoff(BOOL_T on);
BOOL_T IPC_APP_get_flip_onoff(VOID_T);
VOID_T IPC_APP_set_watermark_onoff(BOOL_T on);
BOOL_T IPC_APP_get_watermark_onoff(VOID_T);
VOID_T IPC_APP_set_wdr_onoff(BOOL_T on);
BOOL_T IPC_APP_get_wdr_onoff(VOID_T);
VOID_T IPC_APP_set_alarm_function_onoff(BOOL_T on);
BOOL_T IPC_APP_get_alarm_function_onoff(VOID_T);
VOID_T IPC_APP_set_alarm_zone_onoff(BOOL_T on);
BOOL_T IPC_APP_get_alarm_zone_onoff(VOID_T);
VOID_T IPC_APP_set_sd_record_onoff(BOOL_T on);
BOOL_T IPC_APP_get_sd_record_onoff(VOID_T);
VOID_T IPC_APP_set_blub_onoff(BOOL_T on);
BOOL_T IPC_APP_get_blub_onoff(VOID_T);
// Enum settings: the value's decimal text.
VOID_T IPC_APP_set_night_mode(const CHAR_T* text);
VOID_T IPC_APP_get_night_mode(CHAR_T* out);
VOID_T IPC_APP_set_alarm_sensitivity(const CHAR_T* text);
VOID_T IPC_APP_get_alarm_sensitivity(CHAR_T* out);
VOID_T IPC_APP_set_sd_record_mode(INT_T mode);
INT_T IPC_APP_get_sd_record_mode(VOID_T);
