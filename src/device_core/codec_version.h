// Which payload codec version each link speaks, and what that version means:
// whether its frames carry the codec's signature (keyed by the local key) and,
// on the LAN, whether it is the session version ("4.0": every frame sealed
// under keys fresh to its connection, docs/lan_protocol.md). One table holds
// the versions; the payload codec packs and parses by it too.
//
// Main MQTT: "2.2" (unsigned) on TLS, whose link is private; on a plain link
// "2.1" (signed) unless the setting "mqtt.codec_version" keeps "2.2" for a
// cloud that cannot sign. The media channel speaks the main channel's version.
// LAN: "4.0" unless the setting "lan.codec_version" keeps "3.1" (signed, no
// session) or "3.3" (unsigned) for a phone that cannot speak it; under those a
// neighbour on the path can act on a connection's authority (docs/security.md).
#pragma once

#include "device_core/gw_records.h"

typedef BYTE_T CODEC_LINK_E;
enum : CODEC_LINK_E {
    CODEC_LINK_MQTT_PLAIN = 0,
    CODEC_LINK_MQTT_TLS = 1,
    CODEC_LINK_MEDIA = 2,
    CODEC_LINK_LAN = 3,
};

#define CODEC_MQTT_SETTING "mqtt.codec_version"
#define CODEC_LAN_SETTING "lan.codec_version"

typedef struct {
    const CHAR_T* ver; // NULL: no version of the link's table
    BOOL_T signs;      // frames carry the codec's signature (format A)
    BOOL_T sessions;   // the LAN's session version
} CODEC_VER_S;

// What ver is on this link. A version the table does not hold counts as one
// that signs (no unknown text lowers the bar), with ver NULL.
CODEC_VER_S codec_version_of(CODEC_LINK_E link, const CHAR_T* ver);

// The version this run speaks on the link, from its setting. For the LAN an
// unknown value is reported (one error line a call) and the default used; the
// MQTT links leave that report to the channel's start. The media link has no
// choice of its own (ver NULL): it speaks the main channel's stored version.
CODEC_VER_S codec_version_choose(CODEC_LINK_E link);

// The main channel's link for these URLs (the TLS URL whenever one is given).
CODEC_LINK_E codec_version_main_link(const GW_ACTV_IF_S* ai);

// The version the main channel speaks with these URLs and settings; what the
// activation announces, as the channel starts right after it.
const CHAR_T* codec_version_main_of(const GW_ACTV_IF_S* ai);

// Sets di->prtl_ver to the main channel's choice for ai; TRUE when that
// changed it (the caller stores the description and tells the cloud). Called
// at the main channel's start only, so one choice holds for the whole link.
BOOL_T codec_version_main_refresh(GW_DESC_IF_S* di, const GW_ACTV_IF_S* ai);
