/*
 * Hashes a text with MD5 and writes the 16-byte digest as 32 lower-case hex digits, high nibble
 * first.
 */
#include "cloud/api/cloud_api_sign.h"

#include "base/crypto/md5.h"

std::string cloud_md5_hex(const std::string& text)
{
    UNI_MD5_CTX_S ctx;
    BYTE_T d[16];
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, reinterpret_cast<const BYTE_T*>(text.data()), text.size());
    uni_md5_final(&ctx, d);
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (const BYTE_T b : d) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}
