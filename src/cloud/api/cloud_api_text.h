// Helpers of the named calls: JSON string escaping and a body posted under
// the device key, in a buffer sized from its text.
#pragma once

#include "base/types.h"

#include <cJSON.h>
#include <string>

// s as the inside of a JSON string (quotes, backslashes and control
// characters escaped); "" for NULL.
std::string cloud_json_esc(const CHAR_T* s);

// Posts `body` (NULL: the time alone) to http_url() as the device devid
// (NULL: gw_if.id) under gw_actv.key. cert_mode selects certificate mode
// first, as the SDK's wrappers do.
OPERATE_RET cloud_post_device(const CHAR_T* devid, const CHAR_T* api, const CHAR_T* ver,
                              const std::string* body, cJSON** result, BOOL_T cert_mode);
