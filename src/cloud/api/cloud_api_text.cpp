/*
 * Escapes texts for JSON bodies built by hand, and posts a body under the device's identity. The
 * body is copied into a pool buffer with spare room so the request side can splice the time into
 * it.
 */
#include "cloud/api/cloud_api_text.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "cloud/api/cloud_api.h"
#include "device_core/gw_cntl.h"

#include <cstdio>
#include <cstring>

std::string cloud_json_esc(const CHAR_T* s)
{
    std::string out;
    if (s == nullptr) {
        return out;
    }
    for (const CHAR_T* p = s; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            CHAR_T u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

OPERATE_RET cloud_post_device(const CHAR_T* devid, const CHAR_T* api, const CHAR_T* ver,
                              const std::string* body, cJSON** result, BOOL_T cert_mode)
{
    const CHAR_T* id = devid != nullptr ? devid : get_gw_cntl()->gw_if.id;
    if (body == nullptr) {
        return cert_mode
                   ? iot_httpc_common_post_no_remalloc(api, ver, nullptr, id, nullptr, 0, nullptr, result)
                   : httpc_common_post_no_remalloc(api, ver, nullptr, id, nullptr, 0, nullptr, result);
    }
    // Leaves CLOUD_API_BODY_ROOM plus 12 bytes past the text, which satisfies the room check that
    // splice_time makes before splicing.
    const size_t total = body->size() + CLOUD_API_BODY_ROOM + 12;
    auto* buf = static_cast<CHAR_T*>(Malloc(total));
    if (buf == nullptr) {
        PR_ERR("Malloc Fail.");
        return OPRT_MALLOC_FAILED;
    }
    // Copies the terminator too, since the request side measures the body with strlen.
    std::memcpy(buf, body->c_str(), body->size() + 1);
    const OPERATE_RET rc =
        cert_mode ? iot_httpc_common_post_no_remalloc(api, ver, nullptr, id, buf, static_cast<UINT_T>(total),
                                                      nullptr, result)
                  : httpc_common_post_no_remalloc(api, ver, nullptr, id, buf, static_cast<UINT_T>(total),
                                                  nullptr, result);
    // Freed after the call whatever the result, so the caller's string is never modified.
    Free(buf);
    return rc;
}
