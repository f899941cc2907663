// Member access of the channels' handlers: a member of the wrong JSON type
// counts as missing, so no handler hands a null text on.
#pragma once

#include "base/types.h"

#include <cJSON.h>

// The text of a string member, else NULL.
const CHAR_T* mqc_json_str(const cJSON* obj, const CHAR_T* name);
// An object member, else NULL.
cJSON* mqc_json_obj(const cJSON* obj, const CHAR_T* name);
// A number member, else NULL.
const cJSON* mqc_json_num(const cJSON* obj, const CHAR_T* name);
// Logs prefix and text at error level, the secrets of text masked.
VOID_T mqc_log_masked(const CHAR_T* prefix, const CHAR_T* text);
