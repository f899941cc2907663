#include "app/config/device_conf.h"

#include "app/config/config_ini.h"
#include "base/log/log.h"
#include "platform/settings.h"

#include <cstdio>
#include <string>

namespace
{

constexpr char kDefaultUuid[] = "ravu5c09e1b7d4a2f836";
constexpr char kDefaultAuthKey[] = "Qw7Rt2Lm9Zx4Vb6Np1Hs8Kd3Fg5Jc0Ae";

// True when the value came from the file.
bool read_or_default(const char* key, const char* setting, const char* designed, CHAR_T* out, size_t size,
                     bool secret)
{
    if (GetProfileString(DEVICE_CONF_PATH, DEVICE_CONF_SECTION, key, out, size) == 0) {
        return true;
    }
    std::snprintf(out, size, "%s", plat_setting_text(setting, designed, 1, size - 1, secret).c_str());
    return false;
}

} // namespace

VOID_T ReadDeviceCredentials(CHAR_T uuid[DEVICE_UUID_SIZE], CHAR_T auth_key[DEVICE_AUTHKEY_SIZE])
{
    read_or_default("UUID", "uuid", kDefaultUuid, uuid, DEVICE_UUID_SIZE, false);
    PR_RAW_NOTICE("UUID is %s", uuid);
    read_or_default("AUTHKEY", "authkey", kDefaultAuthKey, auth_key, DEVICE_AUTHKEY_SIZE, true);
    // The key itself is a secret: the line only says that there is one.
    PR_RAW_NOTICE("AUTHKEY is %s", "******");
}
