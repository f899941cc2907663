// Keys of the LAN link and the AES-ECB envelope of its JSON frames.
#include "device/lan/lan_keys.h"

#include "base/crypto/aes.h"
#include "base/crypto/md5.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "device_core/gw_cntl.h"
#include "platform/settings.h"

#include <cstring>
#include <string>

namespace
{

// Defaults of the shared app-key texts; the phone app holds the same.
constexpr const char* kAppKeyDefaults[3] = {"rv8apcfgLinkKey1", "rv8discoveryKey2", "rv6enbRwiUgeGlt1"};

} // namespace

VOID_T lan_app_key(INT_T which, BYTE_T key[LAN_KEY_LEN])
{
    // A which outside 1..3 falls back to index 2, so which 0 or 7 reads setting "lan.app_key3"
    // with the third default, just as which 3 does.
    const int i = which >= 1 && which <= 3 ? which - 1 : 2;
    const std::string name = "lan.app_key" + std::to_string(i + 1);
    // A 16-character text, placed byte by byte.
    const std::string text = plat_setting_text(name, kAppKeyDefaults[i], 16, 16, true);
    UNI_MD5_CTX_S ctx;
    uni_md5_init(&ctx);
    // Exactly 16 bytes of the text are hashed, and the MD5 digest is 16 bytes long, so it fills
    // the LAN_KEY_LEN key with nothing left over.
    uni_md5_update(&ctx, reinterpret_cast<const BYTE_T*>(text.data()), 16);
    uni_md5_final(&ctx, key);
}

VOID_T lan_stage_key(BYTE_T key[LAN_KEY_LEN])
{
    const GW_CNTL_S* gw = get_gw_cntl();
    // Once activated, the key is local_key's bytes up to its first NUL or 16 bytes, zero-padded: a
    // 10-character local_key gives 10 key bytes, then 6 zeros.
    if (get_gw_wsm_stat() == GW_ACTIVED) {
        memset(key, 0, LAN_KEY_LEN);
        memcpy(key, gw->gw_actv.local_key, strnlen(gw->gw_actv.local_key, LAN_KEY_LEN));
        return;
    }
    lan_app_key(3, key);
}

OPERATE_RET lan_encrypt(const BYTE_T* key, const BYTE_T* data, UINT_T len, BYTE_T** out, UINT_T* out_len)
{
    BYTE_T* enc = nullptr;
    // The library's output is copied into a Malloc block so callers release it with Free, and the
    // library buffer goes back through aes_free_data on both the success and the
    // allocation-failure path.
    const OPERATE_RET ret = aes128_ecb_encode(data, len, &enc, out_len, key);
    if (ret != OPRT_OK) {
        PR_ERR("aes128_ecb_encode error:%d", ret);
        return ret;
    }
    *out = static_cast<BYTE_T*>(Malloc(*out_len));
    if (*out != nullptr) {
        memcpy(*out, enc, *out_len);
    }
    aes_free_data(enc);
    return *out != nullptr ? OPRT_OK : OPRT_MALLOC_FAILED;
}

OPERATE_RET lan_decrypt_json(const BYTE_T* key, const BYTE_T* data, UINT_T len, CHAR_T** out)
{
    BYTE_T* dec = nullptr;
    UINT_T dec_len = 0;
    const OPERATE_RET ret = aes128_ecb_decode(data, len, &dec, &dec_len, key);
    if (ret != OPRT_OK) {
        PR_ERR("aes128_ecb_decode error:%d", ret);
        return ret;
    }
    // Whatever follows the last '}' is dropped: a last '}' at offset 41 gives n = 42 and a 43-byte
    // Malloc text ending in NUL.
    const CHAR_T* last = strrchr(reinterpret_cast<const CHAR_T*>(dec), '}');
    if (last == nullptr) {
        PR_ERR("find last } fails %d", OPRT_COM_ERROR);
        aes_free_data(dec);
        return OPRT_COM_ERROR;
    }
    const size_t n = static_cast<size_t>(last - reinterpret_cast<const CHAR_T*>(dec)) + 1;
    auto* text = static_cast<CHAR_T*>(Malloc(n + 1));
    if (text != nullptr) {
        memcpy(text, dec, n);
        text[n] = '\0';
    }
    aes_free_data(dec);
    // The decrypted buffer is already released here, so an allocation failure leaves *out
    // untouched.
    if (text == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *out = text;
    return OPRT_OK;
}
