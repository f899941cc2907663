/*
 * Writes the version text with its terminating zero byte, failing if the open, the full write or
 * the close fails.
 */
#include "app/config/fw_conf.h"

#include "app/config/firmware_version.h"
#include "platform/device_path.h"

#include <cstdio>

OPERATE_RET SetFwVersion(VOID_T)
{
    FILE* f = plat_fopen(FW_CONF_PATH, "wb");
    if (f == nullptr) {
        return OPRT_COM_ERROR;
    }
    const bool ok = std::fwrite(kDevSwVersion, 1, sizeof(kDevSwVersion), f) == sizeof(kDevSwVersion);
    return (std::fclose(f) == 0 && ok) ? OPRT_OK : OPRT_COM_ERROR;
}
