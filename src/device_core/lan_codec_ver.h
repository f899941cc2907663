// The LAN link's version: "4.0" (sessions: every frame sealed under keys
// fresh to its connection, docs/lan_protocol.md) unless the setting
// "lan.codec_version" keeps "3.1" (signed commands, no session) or "3.3"
// (unsigned) for a phone that cannot speak it. Under the legacy versions a
// neighbour on the path can act on a connection's authority
// (docs/security.md).
#pragma once

#include "base/types.h"

#define LAN_CODEC_SESSION "4.0"
#define LAN_CODEC_SIGNED "3.1"
#define LAN_CODEC_UNSIGNED "3.3"

// The version this run speaks and announces; an unknown setting gives the
// session one.
const CHAR_T* lan_codec_version(VOID_T);
// FALSE for a version whose frames are not signed ("3.2", "3.3"); TRUE for
// any other, so that no unknown version counts as one that cannot sign.
BOOL_T lan_codec_signed(const CHAR_T* ver);
// TRUE for the version whose link runs sessions ("4.0").
BOOL_T lan_codec_sessions(const CHAR_T* ver);
