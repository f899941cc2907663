/*
 * Percent-encodes a string, keeping only the RFC 3986 unreserved characters as they are.
 */
#include "cloud/storage/cloud_storage.h"

namespace
{

bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

} // namespace

// dest needs up to three bytes per input character plus one; e.g. "a b" becomes "a%20b". Input
// longer than maxSrcSize returns -1, with dest terminated after the part already written.
INT_T aos_url_encode(CHAR_T* dest, const CHAR_T* src, UINT_T maxSrcSize)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (dest == nullptr || src == nullptr) {
        return -1;
    }
    CHAR_T* out = dest;
    UINT_T n = 0;
    for (; src[n] != '\0'; ++n) {
        if (n >= maxSrcSize) {
            *out = '\0';
            return -1;
        }
        const auto c = static_cast<unsigned char>(src[n]);
        if (unreserved(c)) {
            *out++ = static_cast<CHAR_T>(c);
        } else {
            *out++ = '%';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 15];
        }
    }
    *out = '\0';
    return 0;
}
