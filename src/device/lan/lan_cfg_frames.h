// The LAN link's configuration frames: the binding token (type 12), permit
// join (type 14) and new Wi-Fi credentials (type 15).
#pragma once

#include "base/types.h"

// Handles the decrypted text of one such frame; NULL when it succeeded, else
// the error text the answer carries.
const CHAR_T* lan_cfg_frame(UINT_T fr_type, const CHAR_T* text);
