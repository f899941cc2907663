/*
 * Derives the MQTT codec version from the activation URLs and a setting, and copies it into the
 * description record when it differs.
 */
#include "device_core/mq_codec_version.h"

#include "platform/settings.h"

#include <cstdio>
#include <cstring>

BOOL_T mq_channel_tls(const GW_ACTV_IF_S* ai)
{
    return ai->mq_tls_url[0] != '\0' ? TRUE : FALSE;
}

const CHAR_T* mq_codec_version(const GW_ACTV_IF_S* ai)
{
    if (mq_channel_tls(ai)) {
        return MQ_CODEC_UNSIGNED;
    }
    return plat_setting(MQ_CODEC_VERSION_SETTING, MQ_CODEC_SIGNED) == MQ_CODEC_UNSIGNED ? MQ_CODEC_UNSIGNED
                                                                                        : MQ_CODEC_SIGNED;
}

// Copies with snprintf, cutting to prtl_ver's size; returns FALSE when the version is already
// equal, so nothing needs storing.
BOOL_T mq_codec_version_refresh(GW_DESC_IF_S* di, const GW_ACTV_IF_S* ai)
{
    const CHAR_T* ver = mq_codec_version(ai);
    if (std::strcmp(di->prtl_ver, ver) == 0) {
        return FALSE;
    }
    std::snprintf(di->prtl_ver, sizeof di->prtl_ver, "%s", ver);
    return TRUE;
}
