// String and hex helpers.
#pragma once

#include "base/types.h"

// Compares at most n characters with 'A'-'Z' folded to lower case: the
// difference of the first differing pair, or of the n-th pair; -1 when both
// strings end together before n characters (so not a test of equality).
INT_T ravu_strncasecmp(const CHAR_T* s1, const CHAR_T* s2, size_t n);
// -1, 0 or 1 by the first differing byte.
INT_T uni_strcmp(const CHAR_T* a, const CHAR_T* b);
// Value of one hex digit; -1 for anything else.
INT_T hex_digit_value(CHAR_T c);
// Value of one hex digit; 0 for anything else.
BYTE_T asc2hex(CHAR_T c);
// Pairs of hex digits to bytes, high digit first; an odd last digit is ignored.
VOID_T ascs2hex(BYTE_T* hex, const BYTE_T* ascs, INT_T srclen);
// Upper-case hex text of n bytes, NUL-terminated (dst holds 2n + 1).
VOID_T hex2str(CHAR_T* dst, const BYTE_T* src, INT_T n);
// Index of the last ch at or before strlen - 1 - revr_index; -1 for a null
// string or revr_index >= strlen; -2 when not found.
INT_T str_revr_find_ch(const CHAR_T* str, UINT_T revr_index, CHAR_T ch);
// Bubble sort of cnt bytes, ascending when is_ascend is non-zero.
VOID_T byte_sort(BYTE_T is_ascend, BYTE_T* buf, INT_T cnt);
// Copy in a Malloc block; NULL for NULL or no memory.
CHAR_T* mm_strdup(const CHAR_T* str);
// 1 for at most 20 characters of 1 to 6 dot-separated parts of 1 to 8 digits.
INT_T is_valid_version(const CHAR_T* ver);
