// The signed format's sequence "s" of the device's own documents on a link
// lies in a range of its own that no command may use: a document the device
// sent, sent back as a command, is told by what it carries, with no memory of
// what went out (a restart forgets that memory, this rule holds).
#pragma once

#include "base/types.h"

#include <cjson/cJSON.h>

#define CMD_GUARD_OWN_SEQ_BASE 0x40000000u

// The sequence the device sends for its serial number serno.
UINT_T cmd_guard_own_seq(UINT_T serno);
// TRUE when the document names "s" in the device's own range.
BOOL_T cmd_guard_seq_is_own(const cJSON* doc);
