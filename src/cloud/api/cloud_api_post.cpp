// The shorthands over __iot_common_post: the device key and address of the
// control block, a copied body, and the SDK's certificate-mode wrappers.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "cloud/api/cloud_api.h"
#include "cloud/tls/ravu_tls.h"
#include "device_core/gw_cntl.h"

#include <cstring>

namespace
{

// Spare bytes allocated past the copied text. The request side splices the time over the closing
// brace within the total length it is given, and that total is the text length plus this room.
constexpr UINT_T kCopyRoom = 30;

} // namespace

// Prefers the HTTPS address over the HTTP one. When both are empty it logs and returns an empty
// string rather than null, so callers always get a valid pointer.
const CHAR_T* http_url(VOID_T)
{
    const GW_ACTV_IF_S& actv = get_gw_cntl()->gw_actv;
    if (actv.https_url[0] != '\0') {
        return actv.https_url;
    }
    if (actv.http_url[0] != '\0') {
        return actv.http_url;
    }
    PR_ERR("http url and https url are all NULL");
    return "";
}

// Turns certificate loading on only when an HTTPS address is set, then returns the same choice as
// http_url. Nothing here turns the flag off again.
const CHAR_T* http_active_url(VOID_T)
{
    const GW_ACTV_IF_S& actv = get_gw_cntl()->gw_actv;
    if (actv.https_url[0] != '\0') {
        ravu_tls_set_load_cert(TRUE);
    }
    return http_url();
}

// post_data must be writable with data_total_len bytes in all, because the time is spliced into it
// in place. The control block's gw_actv.key serves as both the AES key and the signing key.
OPERATE_RET httpc_common_post_no_remalloc(const CHAR_T* api_name, const CHAR_T* api_ver, const CHAR_T* uuid,
                                          const CHAR_T* devid, CHAR_T* post_data, UINT_T data_total_len,
                                          const CHAR_T* p_head_other, cJSON** pp_result)
{
    return __iot_common_post(http_url(), api_name, api_ver, uuid, get_gw_cntl()->gw_actv.key, devid,
                             post_data, data_total_len, p_head_other, pp_result);
}

OPERATE_RET httpc_common_post(const CHAR_T* api_name, const CHAR_T* api_ver, const CHAR_T* uuid,
                              const CHAR_T* devid, const CHAR_T* post_data, const CHAR_T* p_head_other,
                              cJSON** pp_result)
{
    // A null body is passed straight through; the request side then posts an object holding only
    // the time.
    if (post_data == nullptr) {
        return httpc_common_post_no_remalloc(api_name, api_ver, uuid, devid, nullptr, 0, p_head_other,
                                             pp_result);
    }
    // The copy keeps the caller's text untouched. It is freed after the call whatever the result,
    // and the total passed down counts the spare room.
    const size_t len = std::strlen(post_data);
    const size_t total = len + kCopyRoom;
    auto* copy = static_cast<CHAR_T*>(Malloc(total));
    if (copy == nullptr) {
        PR_ERR("Malloc Fail.");
        return OPRT_MALLOC_FAILED;
    }
    std::memcpy(copy, post_data, len + 1);
    const OPERATE_RET rc = httpc_common_post_no_remalloc(api_name, api_ver, uuid, devid, copy,
                                                         static_cast<UINT_T>(total), p_head_other, pp_result);
    Free(copy);
    return rc;
}

OPERATE_RET iot_httpc_common_post(const CHAR_T* api_name, const CHAR_T* api_ver, const CHAR_T* uuid,
                                  const CHAR_T* devid, const CHAR_T* post_data, const CHAR_T* p_head_other,
                                  cJSON** pp_result)
{
    // The certificate mode is set before delegating and stays set after the call returns.
    ravu_tls_set_load_cert(TRUE);
    return httpc_common_post(api_name, api_ver, uuid, devid, post_data, p_head_other, pp_result);
}

OPERATE_RET iot_httpc_common_post_no_remalloc(const CHAR_T* api_name, const CHAR_T* api_ver,
                                              const CHAR_T* uuid, const CHAR_T* devid, CHAR_T* post_data,
                                              UINT_T data_total_len, const CHAR_T* p_head_other,
                                              cJSON** pp_result)
{
    ravu_tls_set_load_cert(TRUE);
    return httpc_common_post_no_remalloc(api_name, api_ver, uuid, devid, post_data, data_total_len,
                                         p_head_other, pp_result);
}
