// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include "base/types.h"

// Writes the text of binlength bytes with its NUL into base64, which must hold
// 4 * ceil(binlength / 3) + 1 bytes; returns base64 (an empty text for
// binlength < 1), or NULL when base64 is NULL.
CHAR_T* ravu_base64_encode(const BYTE_T* bindata, CHAR_T* base64, INT_T binlength);

// Decodes up to the NUL and returns the number of bytes written (no NUL is
// added). ASCII whitespace is skipped; a group whose third or fourth character
// is "=" ends the text; missing padding is accepted. -1 for any other character
// outside the alphabet or a lone trailing character, -2 for a NULL argument.
// Writes at most strlen(base64) * 3 / 4 bytes.
INT_T ravu_base64_decode(const CHAR_T* base64, BYTE_T* bindata);

// The same, never writing more than bin_size bytes: -1 when the text decodes to more.
INT_T ravu_base64_decode_n(const CHAR_T* base64, BYTE_T* bindata, size_t bin_size);
