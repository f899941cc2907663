/*
 * Posts a picture to the AI-detection server and hands back the "result" member of its JSON
 * answer. post_data_to_ai_server packs the header values into AiHeads and the output slot into
 * AiAnswer, both on its own stack. It passes them to the HTTP client, which calls ai_heads_cb to
 * add headers and ai_answer_cb to read the answer, so both structs need to live only as long as
 * that one call. A detect_type of "pic_stop" may be sent without data.
 */
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "cloud/api/cloud_api.h"
#include "cloud/httpc/http_inf.h"
#include "cloud/storage/cloud_storage.h"
#include "cloud/storage/heap_buf.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

struct AiHeads {
    const CHAR_T* dev_id;
    const CHAR_T* sign_method;
    std::string t; // empty: left out
    const CHAR_T* sign;
    const CHAR_T* session_id;
    const CHAR_T* detect_type;
};

struct AiAnswer {
    cJSON** result;
};

// Adds only the headers that have a value; with a null pre_session_id, for example, no SessionId
// header is sent.
VOID_T ai_heads_cb(http_session_t session, VOID_T* data)
{
    const auto* h = static_cast<const AiHeads*>(data);
    const http_req_t unused{};
    const std::pair<const CHAR_T*, const CHAR_T*> fields[] = {
        {"gw_id", h->dev_id}, {"sign_method", h->sign_method}, {"t", h->t.empty() ? nullptr : h->t.c_str()},
        {"sign", h->sign},    {"SessionId", h->session_id},    {"detect_type", h->detect_type},
    };
    for (const auto& f : fields) {
        if (f.second != nullptr) {
            http_add_header(session, &unused, f.first, f.second);
        }
    }
}

OPERATE_RET ai_answer_cb(HTTP_INF_H_S* hand)
{
    // The reader needs the announced length to size its buffer, so chunked answers are refused.
    if (hand->chunked) {
        PR_ERR("chunked err");
        return OPRT_COM_ERROR;
    }
    // The answer is read whole: its announced length is capped before anything is allocated.
    if (hand->content_len >= CLOUD_AI_ANSWER_MAX) {
        PR_ERR("http rev data fail.%d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    // One byte more than the content, for the terminating zero that cJSON_Parse needs.
    const UINT_T size = hand->content_len + 1;
    PR_DEBUG("Malloc Buffer Size:%d", size);
    HeapBuf<BYTE_T> buf = heap_alloc<BYTE_T>(size);
    if (!buf) {
        PR_ERR("http rev data fail.%d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    UINT_T got = 0;
    // recv may return fewer bytes than asked, so the loop continues until the announced length
    // arrives; 0 means the answer ended early.
    while (got < hand->content_len) {
        const INT_T n = hand->recv(hand->hand, buf.get() + got, hand->content_len - got);
        if (n < 0) {
            PR_ERR("http rev data fail.%d", OPRT_HTTPC_RECV_FAILED);
            return OPRT_HTTPC_RECV_FAILED;
        }
        if (n == 0) {
            PR_ERR("http rev data fail.%d", OPRT_HTTPC_CONTENT_SHORT);
            return OPRT_HTTPC_CONTENT_SHORT;
        }
        got += static_cast<UINT_T>(n);
    }
    buf[got] = 0;
    const auto* text = reinterpret_cast<const CHAR_T*>(buf.get());
    PR_DEBUG("post result:%s", log_esc(text).s);
    cJSON* root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("json parse fail. Rev:%s", log_esc(text).s);
        return OPRT_DB_JSON_PARSE;
    }
    // pri_data is the AiAnswer passed to the client call.
    auto* out = static_cast<AiAnswer*>(hand->pri_data);
    // Detaching keeps "result" alive after root is deleted, and the caller then owns it; an answer
    // without "result" leaves *result null.
    if (out->result != nullptr) {
        *out->result = cJSON_DetachItemFromObject(root, "result");
    }
    cJSON_Delete(root);
    return OPRT_OK;
}

} // namespace

OPERATE_RET post_data_to_ai_server(const CHAR_T* url, SYS_TICK_T start_time, const CHAR_T* dev_id,
                                   const CHAR_T* sign_method, const CHAR_T* sign,
                                   const CHAR_T* pre_session_id, const CHAR_T* detect_type,
                                   const BYTE_T* data, UINT_T data_len, cJSON** result)
{
    // A stop request is the only kind allowed to come without picture data.
    const bool stop = detect_type != nullptr && std::strcmp(detect_type, "pic_stop") == 0;
    if (url == nullptr || dev_id == nullptr || sign_method == nullptr || sign == nullptr ||
        detect_type == nullptr || (!stop && (data == nullptr || data_len == 0))) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    // t is the decimal text of start_time, left empty when start_time is 0 so that ai_heads_cb
    // skips it.
    AiHeads heads{dev_id, sign_method,    start_time != 0 ? std::to_string(start_time) : std::string(),
                  sign,   pre_session_id, detect_type};
    AiAnswer answer{result};
    PR_DEBUG("Final PUT:%s", log_esc(url).s);
    const OPERATE_RET ret = http_inf_client_add_head_cb_post(
        url, ai_answer_cb, data, data != nullptr ? data_len : 0, ai_heads_cb, &heads, &answer);
    if (ret != OPRT_OK) {
        PR_ERR("Post Data Return Fail.%d", ret);
    }
    return ret;
}
