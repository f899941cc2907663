/*
 * Stateless helpers over C strings and byte buffers; the hex readers build on hex_digit_value, and
 * the only memory handed out is mm_strdup's Malloc copy.
 */
#include "base/util/str_util.h"

#include "base/mem/mem_pool.h"

#include <cstring>
#include <string_view>

namespace
{

unsigned fold(CHAR_T c)
{
    const auto u = static_cast<unsigned char>(c);
    // Only ASCII 'A'-'Z' are folded; bytes above 127 are compared as unsigned values, unchanged.
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

} // namespace

INT_T ravu_strncasecmp(const CHAR_T* s1, const CHAR_T* s2, size_t n)
{
    if (s1 == s2) {
        return 0;
    }
    if (s1 == nullptr || s2 == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < n; ++i) {
        const unsigned c1 = fold(s1[i]);
        const unsigned c2 = fold(s2[i]);
        // Stopping at i + 1 == n gives the n-th pair's difference: for "abc" and "ABD", n 2
        // returns 0 and n 3 returns 'c' - 'd' = -1.
        if (c1 != c2 || i + 1 == n) {
            return static_cast<INT_T>(c1) - static_cast<INT_T>(c2);
        }
        // For "ab" and "AB" with n 5, the NUL pair at index 2 lands here and gives -1.
        if (c1 == 0) {
            return -1;
        }
    }
    return 0;
}

INT_T uni_strcmp(const CHAR_T* a, const CHAR_T* b)
{
    if (a == nullptr || b == nullptr) {
        // A null string sorts before any non-null one; two nulls compare equal.
        return (a == b) ? 0 : (a == nullptr ? -1 : 1);
    }
    const int r = std::strcmp(a, b);
    // Clamps strcmp's result to -1, 0 or 1.
    return (r > 0) - (r < 0);
}

INT_T hex_digit_value(CHAR_T c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

BYTE_T asc2hex(CHAR_T c)
{
    const INT_T v = hex_digit_value(c);
    return static_cast<BYTE_T>(v < 0 ? 0 : v);
}

VOID_T ascs2hex(BYTE_T* hex, const BYTE_T* ascs, INT_T srclen)
{
    if (hex == nullptr || ascs == nullptr) {
        return;
    }
    // The bound reads whole pairs only: srclen 5 fills hex[0] and hex[1] and ignores ascs[4].
    for (INT_T i = 0; i + 1 < srclen; i += 2) {
        hex[i / 2] = static_cast<BYTE_T>((asc2hex(static_cast<CHAR_T>(ascs[i])) << 4) |
                                         asc2hex(static_cast<CHAR_T>(ascs[i + 1])));
    }
}

VOID_T hex2str(CHAR_T* dst, const BYTE_T* src, INT_T n)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (dst == nullptr) {
        return;
    }
    INT_T i = 0;
    // A null src writes just the terminator at dst[0].
    for (; src != nullptr && i < n; ++i) {
        dst[2 * i] = kDigits[src[i] >> 4];
        dst[2 * i + 1] = kDigits[src[i] & 0x0F];
    }
    dst[2 * i] = '\0';
}

INT_T str_revr_find_ch(const CHAR_T* str, UINT_T revr_index, CHAR_T ch)
{
    if (str == nullptr) {
        return -1;
    }
    const size_t len = std::strlen(str);
    if (revr_index >= len) {
        return -1;
    }
    // The scan begins at len - 1 - revr_index and walks down to 0: for "a/b/c", '/' and revr_index
    // 2 it begins at 'b' (index 2) and returns 1.
    for (size_t i = len - revr_index; i-- > 0;) {
        if (str[i] == ch) {
            return static_cast<INT_T>(i);
        }
    }
    return -2;
}

VOID_T byte_sort(BYTE_T is_ascend, BYTE_T* buf, INT_T cnt)
{
    if (buf == nullptr || cnt < 2) {
        return;
    }
    // Each pass carries the largest (or smallest) remaining byte to the end, so the sorted tail
    // grows by one and the inner bound shrinks by one.
    for (INT_T pass = 0; pass < cnt - 1; ++pass) {
        for (INT_T j = 0; j < cnt - 1 - pass; ++j) {
            const bool swap = is_ascend ? buf[j] > buf[j + 1] : buf[j] < buf[j + 1];
            if (swap) {
                const BYTE_T t = buf[j];
                buf[j] = buf[j + 1];
                buf[j + 1] = t;
            }
        }
    }
}

CHAR_T* mm_strdup(const CHAR_T* str)
{
    if (str == nullptr) {
        return nullptr;
    }
    const size_t len = std::strlen(str) + 1;
    auto* copy = static_cast<CHAR_T*>(Malloc(len));
    if (copy != nullptr) {
        std::memcpy(copy, str, len);
    }
    return copy;
}

INT_T is_valid_version(const CHAR_T* ver)
{
    if (ver == nullptr) {
        return 0;
    }
    // strnlen stops at 21, so an over-long string is rejected without reading its whole length.
    const std::string_view v(ver, strnlen(ver, 21));
    if (v.empty() || v.size() > 20) {
        return 0;
    }
    int parts = 0;
    size_t digits = 0;
    for (const char c : v) {
        if (c == '.') {
            if (digits == 0) {
                return 0; // leading dot or two dots in a row
            }
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            // Each digit run holds at most 8 digits; parts counts dots, so "1.2.3" ends with parts
            // 2 and passes as three parts.
            if (++digits > 8) {
                return 0;
            }
        } else {
            return 0;
        }
    }
    if (digits == 0) {
        return 0; // trailing dot
    }
    return parts + 1 <= 6 ? 1 : 0;
}
