#include "base/outside_text/log_esc.h"

#include <cstring>

namespace
{

// Length of the well-formed UTF-8 character at p (at most n bytes there) that
// may be shown as it is; 0 when its first byte must be escaped.
size_t shown_char(const unsigned char* p, size_t n)
{
    const unsigned char c = p[0];
    if (c < 0x80) {
        return (c < 0x20 || c == 0x7F || c == '\\') ? 0 : 1;
    }
    size_t len = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80; // no overlong form
        hi = c == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) {
        return 0;
    }
    for (size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    // U+0080..U+009F are control characters too.
    return (c == 0xC2 && p[1] <= 0x9F) ? 0 : len;
}

} // namespace

LOG_ESC_S log_esc_n(const CHAR_T* text, size_t len)
{
    LOG_ESC_S out{};
    if (text == nullptr) {
        std::memcpy(out.s, "(null)", 7);
        return out;
    }
    static const CHAR_T kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const size_t shown = len < LOG_ESC_MAX ? len : LOG_ESC_MAX;
    size_t at = 0;
    size_t i = 0;
    while (i < shown) {
        const size_t n = shown_char(p + i, shown - i);
        if (n == 0) {
            out.s[at++] = '\\';
            out.s[at++] = 'x';
            out.s[at++] = kHex[p[i] >> 4];
            out.s[at++] = kHex[p[i] & 15];
            ++i;
            continue;
        }
        std::memcpy(out.s + at, p + i, n);
        at += n;
        i += n;
    }
    if (shown < len) {
        std::memcpy(out.s + at, "...", 3);
        at += 3;
    }
    out.s[at] = '\0';
    return out;
}

LOG_ESC_S log_esc(const CHAR_T* text)
{
    return text == nullptr ? log_esc_n(nullptr, 0) : log_esc_n(text, std::strlen(text));
}
