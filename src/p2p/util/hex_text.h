// Hex digits and case-insensitive text helpers.
#pragma once

#include <cstdint>

// 0-9 -> '0'-'9', 10-15 -> 'a'-'f', anything else -> '0'.
char ravu_p2p_misc_hex_to_char(int value);
// '0'-'9', 'a'-'f', 'A'-'F' -> 0-15; anything else -> 0.
int ravu_p2p_misc_char_to_hex(int character);
// Two lowercase digits per byte, the separator (if given) between bytes, then a
// zero. 0, or -1 when it does not fit.
int ravu_p2p_misc_hex_to_string(char* output, int output_size, const uint8_t* bytes, int count,
                                const char* separator);
int ravu_p2p_misc_char_to_lower(int character);
// Case-insensitive compare of at most n characters, stopping after a's end.
int ravu_p2p_misc_strncicmp(const char* a, const char* b, int n);
