// The LAN link's codec version: "3.1" (the signed format) unless the setting
// "lan.codec_version" keeps "3.3" for a phone that cannot sign. Under "3.3"
// a neighbour can move cipher blocks between frames (docs/security.md).
#pragma once

#include "base/types.h"

#define LAN_CODEC_SIGNED "3.1"
#define LAN_CODEC_UNSIGNED "3.3"

// The version this run speaks and announces; an unknown setting gives the
// signed one.
const CHAR_T* lan_codec_version(VOID_T);
// FALSE for a version whose frames are not signed ("3.2", "3.3"); TRUE for
// any other, so that no unknown version counts as one that cannot sign.
BOOL_T lan_codec_signed(const CHAR_T* ver);
