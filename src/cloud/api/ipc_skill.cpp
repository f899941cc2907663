/*
 * Builds the capability ("skill") text from fixed fields plus the ring buffer's video channel
 * count. It either appends that text to a caller's buffer or returns it wrapped as a type-4
 * parameter in a new Malloc buffer.
 */
#include "cloud/api/ipc_skill.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "cloud/cloud_hooks.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

std::string skill_text()
{
    CHAR_T num[16];
    std::snprintf(num, sizeof num, "%d", ravu_ipc_ring_buffer_get_video_num_skill());
    // Each \\\" in the source becomes \" in the text. With 2 channels the text holds
    // ,\"video_num\":2.
    return std::string("{\\\"localStorage\\\":1") + ",\\\"cloudStorage\\\":1" + ",\\\"cloudStorage\\\":1" +
           ",\\\"webrtc\\\":3" + ",\\\"video_num\\\":" + num + ",\\\"sdk_version\\\":\\\"4.8.6\\\"}";
}

} // namespace

OPERATE_RET ipc_http_fill_skills_cb(CHAR_T* buf, UINT_T len)
{
    if (buf == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const std::string skill = skill_text();
    // strnlen bounds the scan at len, so a buffer without a terminator is measured as full and
    // rejected. With len 64 and 10 bytes already present, the skill text can be at most 53 bytes.
    const size_t have = strnlen(buf, len);
    if (have + skill.size() + 1 > len) {
        PR_ERR("skill text does not fit");
        return OPRT_INVALID_PARM;
    }
    std::memcpy(buf + have, skill.c_str(), skill.size() + 1);
    return OPRT_OK;
}

OPERATE_RET ipc_http_active_fill_skill_param_cb(CHAR_T** text)
{
    if (text == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const std::string param = "{\\\"type\\\":4,\\\"skill\\\":" + skill_text() + "}";
    auto* out = static_cast<CHAR_T*>(Malloc(param.size() + 1));
    if (out == nullptr) {
        PR_ERR("Malloc Fail.");
        return OPRT_MALLOC_FAILED;
    }
    std::memcpy(out, param.c_str(), param.size() + 1);
    *text = out;
    return OPRT_OK;
}
