/*
 * Keeps each camera setting as a one-line text file under CAM_SETTINGS_DIR, one file per setting.
 * A write creates the folder and replaces the file with the text and a newline. A read takes the
 * first line, cut at 63 characters and at the line end, and returns "" when the file is missing or
 * empty. Integer settings are stored as decimal text and parsed with strtol. The two macros define
 * set/get pairs: boolean settings stored as 1 or 0, and text settings copied into a caller buffer.
 */
#include "app/dp/camera_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log/log.h"
#include "platform/device_path.h"

namespace
{

std::string SettingPath(const CHAR_T* name)
{
    // The name is appended with no separator added, the same joining the log lines print.
    return std::string(CAM_SETTINGS_DIR) + name;
}

OPERATE_RET WriteLine(const CHAR_T* name, const CHAR_T* text)
{
    const std::string path = SettingPath(name);
    // Plain file I/O: the text never passes through a shell.
    if (plat_mkdirs(CAM_SETTINGS_DIR) != 0) {
        PR_ERR("cannot make %s: %s", CAM_SETTINGS_DIR, std::strerror(errno));
        return OPRT_COM_ERROR;
    }
    // "w" truncates, so a shorter new value leaves nothing of a longer old one behind.
    FILE* f = plat_fopen(path.c_str(), "w");
    if (f == nullptr) {
        PR_ERR("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return OPRT_COM_ERROR;
    }
    const bool ok = std::fprintf(f, "%s\n", text) >= 0;
    // fclose flushes the buffered line, so a write that fails only at flush (a full disk) still
    // reports OPRT_COM_ERROR. The file is closed even when fprintf failed.
    return (std::fclose(f) == 0 && ok) ? OPRT_OK : OPRT_COM_ERROR;
}

// First line of the setting, at most 63 characters; "" when absent.
std::string ReadLine(const CHAR_T* name)
{
    FILE* f = plat_fopen(SettingPath(name).c_str(), "r");
    if (f == nullptr) {
        // Nothing stored yet is the normal first read.
        const int err = errno;
        // ENOENT is logged at notice level and any other error at error level. Either way the
        // setting reads as "".
        PR_RAW_AT(err == ENOENT ? LOG_LEVEL_NOTICE : LOG_LEVEL_ERR, "open fail: %s", std::strerror(err));
        return {};
    }
    char buf[64] = {};
    // An empty file gives "", the same as a missing one.
    if (std::fgets(buf, sizeof(buf), f) == nullptr) {
        buf[0] = '\0';
    }
    std::fclose(f);
    // Cuts at the first CR or LF: "1\r\n" becomes "1". A line longer than 63 characters keeps its
    // first 63 and the rest is never read.
    buf[std::strcspn(buf, "\r\n")] = '\0';
    return buf;
}

} // namespace

OPERATE_RET CamSettingWriteInt(const CHAR_T* name, INT_T value)
{
    char text[16];
    // 16 bytes hold any 32-bit value in decimal, the longest being "-2147483648" plus its
    // terminator.
    std::snprintf(text, sizeof(text), "%d", value);
    PR_RAW_INFO("write int exc: %s%s %d", CAM_SETTINGS_DIR, name, value);
    return WriteLine(name, text);
}

OPERATE_RET CamSettingWriteStr(const CHAR_T* name, const CHAR_T* text)
{
    PR_RAW_INFO("write STR exc: %s%s %s", CAM_SETTINGS_DIR, name, text);
    return WriteLine(name, text);
}

INT_T CamSettingReadInt(const CHAR_T* name)
{
    PR_RAW_INFO("read int exc: %s%s", CAM_SETTINGS_DIR, name);
    const std::string line = ReadLine(name);
    // strtol gives 0 for "" or text with no leading digits, so a missing setting reads as 0.
    // "12abc" reads as 12.
    const INT_T value = static_cast<INT_T>(std::strtol(line.c_str(), nullptr, 10));
    PR_RAW_INFO("readstr:%s andint:%d", line.c_str(), value);
    return value;
}

VOID_T CamSettingReadStr(const CHAR_T* name, CHAR_T* out)
{
    PR_RAW_INFO("read str exc: %s%s", CAM_SETTINGS_DIR, name);
    const std::string line = ReadLine(name);
    // out must hold CAM_SETTING_TEXT_SIZE bytes. snprintf truncates a longer line to fit and
    // always terminates it.
    std::snprintf(out, CAM_SETTING_TEXT_SIZE, "%s", line.c_str());
    PR_RAW_INFO("readstr:%s", out);
}

// Each use defines IPC_APP_set_<setting>, which writes 1 or 0, and IPC_APP_get_<setting>, which
// treats any nonzero stored number as TRUE. A missing file therefore reads as FALSE. Write
// failures are logged by WriteLine but not returned to the caller.
#define CAM_BOOL_SETTING(setting, file)                                                                      \
    VOID_T IPC_APP_set_##setting(BOOL_T on)                                                                  \
    {                                                                                                        \
        PR_RAW_INFO("set " #setting ":%d", on);                                                              \
        CamSettingWriteInt(file, on ? 1 : 0);                                                                \
    }                                                                                                        \
    BOOL_T IPC_APP_get_##setting(VOID_T)                                                                     \
    {                                                                                                        \
        const BOOL_T on = CamSettingReadInt(file) != 0 ? TRUE : FALSE;                                       \
        PR_RAW_INFO("curr " #setting ":%d", on);                                                             \
        return on;                                                                                           \
    }

CAM_BOOL_SETTING(sleep_mode, "ravu_sleep_mode")
CAM_BOOL_SETTING(light_onoff, "ravu_light_onoff")
CAM_BOOL_SETTING(flip_onoff, "ravu_flip_onoff")
CAM_BOOL_SETTING(watermark_onoff, "ravu_watermark_onoff")
CAM_BOOL_SETTING(wdr_onoff, "ravu_wdr_onoff")
CAM_BOOL_SETTING(alarm_function_onoff, "ravu_alarm_on_off")
CAM_BOOL_SETTING(alarm_zone_onoff, "alarm_zone_on_off")
CAM_BOOL_SETTING(sd_record_onoff, "ravu_sd_record_on_off")
CAM_BOOL_SETTING(blub_onoff, "ravu_blub_on_off")
#undef CAM_BOOL_SETTING

#define CAM_TEXT_SETTING(setting, file)                                                                      \
    VOID_T IPC_APP_set_##setting(const CHAR_T* text)                                                         \
    {                                                                                                        \
        PR_RAW_INFO("set " #setting ":%s", text);                                                            \
        CamSettingWriteStr(file, text);                                                                      \
    }                                                                                                        \
    VOID_T IPC_APP_get_##setting(CHAR_T* out)                                                                \
    {                                                                                                        \
        CamSettingReadStr(file, out);                                                                        \
        PR_RAW_INFO("curr " #setting ":%s", out);                                                            \
    }

CAM_TEXT_SETTING(night_mode, "ravu_night_mode")
CAM_TEXT_SETTING(alarm_sensitivity, "ravu_alarm_sen")
#undef CAM_TEXT_SETTING

VOID_T IPC_APP_set_sd_record_mode(INT_T mode)
{
    PR_RAW_INFO("set sd_record_mode:%d", mode);
    // Stored as its decimal number; an absent file reads back as 0.
    CamSettingWriteInt("ravu_sd_record_mode", mode);
}

INT_T IPC_APP_get_sd_record_mode(VOID_T)
{
    const INT_T mode = CamSettingReadInt("ravu_sd_record_mode");
    PR_RAW_INFO("curr sd_record_mode:%d", mode);
    return mode;
}
