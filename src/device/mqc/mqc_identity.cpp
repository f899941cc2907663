/*
 * Derives the broker password from the device key by hashing it with MD5 and hex-encoding eight
 * bytes from the middle of the digest.
 */
#include "device/mqc/mqc_identity.h"

#include "base/crypto/md5.h"

#include <cstdio>
#include <cstring>

VOID_T mqc_make_passwd(const CHAR_T* key, CHAR_T out[MQC_PASSWD_LEN + 1])
{
    UNI_MD5_CTX_S ctx;
    BYTE_T digest[16];
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, reinterpret_cast<const BYTE_T*>(key), std::strlen(key));
    uni_md5_final(&ctx, digest);
    for (int i = 0; i < MQC_PASSWD_LEN / 2; ++i) {
        std::snprintf(out + 2 * i, 3, "%02x", digest[4 + i]);
    }
    out[MQC_PASSWD_LEN] = '\0';
}
