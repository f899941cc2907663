// The AI detection's texts: the "Ai" configuration answer and the reportData body.
#include "base/log/log.h"
#include "base/util/json_ptr.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/cloud_api_text.h"
#include "media/notify/ai_detect_storage.h"

#include <cstring>
#include <memory>

namespace
{

// Cap on the escaped data's length, in characters of escaped text.
constexpr size_t kReportDataMax = 1023;
constexpr size_t kUrlMax = 127;
constexpr OPERATE_RET kNoMember = -803;

} // namespace

// An errorCode string comes first and is mapped through httpc_order_request_errcode_transfer;
// otherwise "Ai" must be a string of at most 127 characters that fits url_size with its
// terminator.
OPERATE_RET ai_detect_read_config(const cJSON* result, CHAR_T* url, UINT_T url_size)
{
    if (result == nullptr) {
        PR_ERR("get config fail, result is null");
        return kNoMember;
    }
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(result, "errorCode");
    if (cJSON_IsString(code)) {
        PR_ERR("errorCode:%s", code->valuestring);
        return httpc_order_request_errcode_transfer(code->valuestring);
    }
    const cJSON* ai = cJSON_GetObjectItemCaseSensitive(result, "Ai");
    if (!cJSON_IsString(ai)) {
        PR_ERR("fail to get value for Ai");
        return kNoMember;
    }
    const size_t n = std::strlen(ai->valuestring);
    if (n > kUrlMax || n + 1 > url_size) {
        PR_ERR("invalid key value for aiDetect");
        return kNoMember;
    }
    // Copies the terminator too.
    std::memcpy(url, ai->valuestring, n + 1);
    PR_DEBUG("get url:%s", url);
    return OPRT_OK;
}

// A missing data or one that fails to print gives an empty data string.
std::string ai_detect_report_body(const cJSON* data)
{
    std::string text;
    if (data != nullptr) {
        const std::unique_ptr<char, CjsonTextFree> printed(cJSON_PrintUnformatted(data));
        if (printed != nullptr) {
            text = printed.get();
        }
    }
    // Escaped character by character (a UTF-8 sequence as one), so the cut never splits an escape.
    std::string escaped;
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        // Bytes of the form 10xxxxxx join the byte before them, so a three-byte sequence is
        // escaped as one piece.
        while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) {
            ++len;
        }
        const std::string one = cloud_json_esc(text.substr(i, len).c_str());
        // A piece that would pass 1023 characters ends the text; earlier pieces stay whole.
        if (escaped.size() + one.size() > kReportDataMax) {
            break;
        }
        escaped += one;
        i += len;
    }
    PR_DEBUG("tmp_data:%s", escaped.c_str());
    return "{\"data\":\"" + escaped + "\",\"key\":\"\",\"record\":false,\"startTime\":0,\"endTime\":0}";
}
