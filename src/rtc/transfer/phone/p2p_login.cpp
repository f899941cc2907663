/*
 * Checks a phone client's 104-byte login frame against the held credentials. The frame must carry
 * the marker, the held user name and, as its password, the 32 lower-case hex characters of MD5
 * over the password, "||" and the local key.
 */
#include "base/crypto/md5.h"
#include "base/log/log.h"
#include "rtc/transfer/transfer_internal.h"

#include <cstdio>
#include <cstring>

// Each of the 16 digest bytes becomes two hex characters; the last snprintf leaves the NUL at
// out[32].
VOID_T p2p_login_hash(const CHAR_T* passwd, const CHAR_T* local_key, CHAR_T out[33])
{
    UNI_MD5_CTX_S ctx;
    BYTE_T digest[16] = {};
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, reinterpret_cast<const BYTE_T*>(passwd), strlen(passwd));
    uni_md5_update(&ctx, reinterpret_cast<const BYTE_T*>("||"), 2);
    uni_md5_update(&ctx, reinterpret_cast<const BYTE_T*>(local_key), strlen(local_key));
    uni_md5_final(&ctx, digest);
    for (INT_T i = 0; i < 16; ++i) {
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    }
}

INT_T p2p_check_login(const BYTE_T* frame, UINT_T len, const RAVU_IPC_P2P_AUTH_S* auth)
{
    if (frame == nullptr || auth == nullptr || len != P2P_LOGIN_LEN) {
        return -1;
    }
    P2P_CMD_PASSWD_T login;
    std::memcpy(&login, frame, sizeof login);
    if (login.mark != P2P_CMD_MARK) {
        PR_ERR("read data error mark[0x%x]", login.mark);
        return -1;
    }
    // A field without its NUL within the field never matches.
    const size_t user_len = strnlen(login.user, sizeof login.user);
    const size_t pass_len = strnlen(login.passwd, sizeof login.passwd);
    // A field that fills all its bytes without a NUL is rejected before any comparison.
    if (user_len == sizeof login.user || pass_len == sizeof login.passwd) {
        PR_ERR("auth failed");
        return -1;
    }
    // No login while no password is held.
    if (auth->p2p_passwd[0] == '\0') {
        PR_ERR("auth failed");
        return -1;
    }
    CHAR_T expected[33] = {};
    p2p_login_hash(auth->p2p_passwd, auth->gw_local_key, expected);
    const bool user_ok =
        user_len == strlen(auth->p2p_name) && std::memcmp(login.user, auth->p2p_name, user_len) == 0;
    // diff starts at 1 unless the sent password is exactly 32 characters long, and all 32 bytes
    // are compared with no early exit, so the time taken does not depend on where the first
    // mismatch lies.
    BYTE_T diff = pass_len == 32 ? 0 : 1;
    for (size_t i = 0; i < 32; ++i) {
        diff |= static_cast<BYTE_T>(expected[i] ^ login.passwd[i]);
    }
    // The expected hash is wiped from the stack before returning.
    std::memset(expected, 0, sizeof expected);
    if (!user_ok || diff != 0) {
        PR_ERR("auth failed");
        return -1;
    }
    PR_NOTICE("auth success");
    return 0;
}
