// Outside text made fit for one log line: whatever a sender put in a name,
// id, token, candidate, SSID, URL or body, the line it lands in stays one
// line of readable text. Control characters (C0, DEL, C1), the backslash and
// every byte that is not part of well-formed UTF-8 are shown as "\xNN";
// beyond LOG_ESC_MAX bytes of the text it is cut and ends in "...".
#pragma once

#include "base/types.h"

#include <cstddef>

#define LOG_ESC_MAX 256 // bytes of the text shown

typedef struct {
    CHAR_T s[LOG_ESC_MAX * 4 + 4]; // every byte escaped, "..." and the NUL
} LOG_ESC_S;

// The escaped copy, to print as log_esc(text).s within the same statement
// (NULL shows as "(null)").
LOG_ESC_S log_esc(const CHAR_T* text);
// The same for len bytes that need not end in NUL.
LOG_ESC_S log_esc_n(const CHAR_T* text, size_t len);
