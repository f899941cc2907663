// The camera's capability ("skill") text that activation and the skill
// update send. It travels as a JSON string value, so each inner quote has a
// backslash before it.
#pragma once

#include "base/types.h"

#include <cJSON.h>

// Appends the skill text to the NUL-terminated text in buf (len bytes in
// all); -2 when it does not fit (buf unchanged).
OPERATE_RET ipc_http_fill_skills_cb(CHAR_T* buf, UINT_T len);
// *text = {\"type\":4,\"skill\":<skill text>} in a new Malloc buffer (Free it).
OPERATE_RET ipc_http_active_fill_skill_param_cb(CHAR_T** text);
