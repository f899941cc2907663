// The codec version of the main MQTT channel, chosen once the broker's URLs
// are known: "2.2" (unsigned) on a TLS channel, whose link is private; on a
// plain channel "2.1", whose frames carry a signature keyed by the local key,
// unless the setting below keeps "2.2" for a cloud that cannot sign.
#pragma once

#include "device_core/gw_records.h"

#define MQ_CODEC_VERSION_SETTING "mqtt.codec_version"
#define MQ_CODEC_SIGNED "2.1"
#define MQ_CODEC_UNSIGNED "2.2"

// TRUE when the channel for these URLs runs over TLS (the broker choice of
// the channel's start: the TLS URL whenever one is given).
BOOL_T mq_channel_tls(const GW_ACTV_IF_S* ai);

// The version for these URLs and the setting.
const CHAR_T* mq_codec_version(const GW_ACTV_IF_S* ai);

// Sets di->prtl_ver to the version for ai; TRUE when that changed it (the
// caller stores the description and tells the cloud).
BOOL_T mq_codec_version_refresh(GW_DESC_IF_S* di, const GW_ACTV_IF_S* ai);
