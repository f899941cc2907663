/*
 * Picks the LAN codec version from the "lan.codec_version" setting, falling back to the session
 * version, and answers whether a given version signs its frames or runs sessions.
 */
#include "device_core/lan_codec_ver.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "platform/settings.h"

#include <cstring>
#include <string>

const CHAR_T* lan_codec_version(VOID_T)
{
    // Only the macro literals are returned, never v.c_str(), since v is destroyed when this call
    // returns.
    const std::string v = plat_setting("lan.codec_version", LAN_CODEC_SESSION);
    if (v == LAN_CODEC_UNSIGNED) {
        return LAN_CODEC_UNSIGNED;
    }
    if (v == LAN_CODEC_SIGNED) {
        return LAN_CODEC_SIGNED;
    }
    if (v != LAN_CODEC_SESSION) {
        PR_ERR("lan.codec_version %s unknown: %s is used", log_esc(v.c_str()).s, LAN_CODEC_SESSION);
    }
    return LAN_CODEC_SESSION;
}

// A null version counts as signing.
BOOL_T lan_codec_signed(const CHAR_T* ver)
{
    // Only a version known to be unsigned lowers the bar.
    return ver != nullptr && (std::strcmp(ver, "3.2") == 0 || std::strcmp(ver, LAN_CODEC_UNSIGNED) == 0)
               ? FALSE
               : TRUE;
}

BOOL_T lan_codec_sessions(const CHAR_T* ver)
{
    return ver != nullptr && std::strcmp(ver, LAN_CODEC_SESSION) == 0 ? TRUE : FALSE;
}
