// The LAN link's configuration frames: the binding token (type 12), permit
// join (type 14) and new Wi-Fi credentials (type 15).
#pragma once

#include "base/types.h"

#include <cJSON.h>

#include <cstddef>

// Handles the decrypted text of one such frame; NULL when it succeeded, else
// the error text the answer carries.
const CHAR_T* lan_cfg_frame(UINT_T fr_type, const CHAR_T* text);

// The checks every configuration document from the LAN passes on arrival
// (these frames and access-point provisioning alike), each refusal logged in
// one line. The len bytes of text: one whole JSON object, no NUL byte or
// escaped NUL, no member named twice; NULL otherwise (release with
// cJSON_Delete).
cJSON* lan_cfg_parse(const CHAR_T* text, size_t len);
// Wi-Fi credentials a station can use: an SSID of 1 to 32 bytes; no password
// (NULL or empty), or one of 8 to 63 bytes or of 64 hex digits.
BOOL_T lan_wifi_creds_usable(const CHAR_T* ssid, const CHAR_T* pw);
