/*
 * Converts between nibbles and hex digits, formats byte arrays as lowercase hex text with an
 * optional one-character separator, and compares text case-insensitively over a bounded length.
 */
#include "p2p/util/hex_text.h"

char ravu_p2p_misc_hex_to_char(int value)
{
    if (value >= 0 && value <= 9) {
        return static_cast<char>('0' + value);
    }
    if (value >= 10 && value <= 15) {
        return static_cast<char>('a' + value - 10);
    }
    // Out-of-range values, negative ones included, print as '0' rather than failing.
    return '0';
}

int ravu_p2p_misc_char_to_hex(int character)
{
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return 0;
}

int ravu_p2p_misc_hex_to_string(char* output, int output_size, const uint8_t* bytes, int count,
                                const char* separator)
{
    if (output == nullptr || output_size < 1) {
        return -1;
    }
    if (count < 1) {
        output[0] = '\0';
        return 0;
    }
    if (bytes == nullptr) {
        return -1;
    }
    // Each byte takes two digits plus a separator, except the last; example: 3 bytes with ":" need
    // 3 * 3 - 1 + 1 = 9 bytes ("ab:cd:ef" and the zero), without a separator 2 * 3 + 1 = 7. long
    // long keeps the product from overflowing int.
    const long long per_byte = separator != nullptr ? 3 : 2;
    const long long need = per_byte * count - (separator != nullptr ? 1 : 0) + 1;
    if (need > output_size) {
        return -1;
    }
    char* out = output;
    for (int i = 0; i < count; ++i) {
        // Only the separator's first character is written.
        if (i > 0 && separator != nullptr) {
            *out++ = *separator;
        }
        *out++ = ravu_p2p_misc_hex_to_char(bytes[i] >> 4);
        *out++ = ravu_p2p_misc_hex_to_char(bytes[i] & 0x0F);
    }
    *out = '\0';
    return 0;
}

int ravu_p2p_misc_char_to_lower(int character)
{
    return character >= 'A' && character <= 'Z' ? character - 'A' + 'a' : character;
}

int ravu_p2p_misc_strncicmp(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; ++i) {
        // Casting to unsigned char keeps bytes above 127 positive; the loop stops at the first
        // difference, or when both texts end together (ca == 0 after equality), returning the
        // difference's sign.
        const int ca = ravu_p2p_misc_char_to_lower(static_cast<unsigned char>(a[i]));
        const int cb = ravu_p2p_misc_char_to_lower(static_cast<unsigned char>(b[i]));
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
    return 0;
}
