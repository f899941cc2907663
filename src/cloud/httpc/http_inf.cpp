// The request front's transaction.
#include "cloud/httpc/http_inf.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "cloud/httpc/httpc_session.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace
{

// GET asks for a default user agent and keep-alive. POST adds the form-urlencoded content type.
constexpr INT_T kGetFlags = HDR_ADD_DEFAULT_USER_AGENT | HDR_ADD_CONN_KEEP_ALIVE;
constexpr INT_T kPostFlags = kGetFlags | HDR_ADD_CONTENT_TYPE_FORM_URLENCODE;

// First byte of "bytes a-b/total"; false when it cannot be read.
bool content_range_start(const CHAR_T* text, UINT_T* first)
{
    if (text == nullptr || strncasecmp(text, "bytes ", 6) != 0) {
        return false;
    }
    const CHAR_T* p = text + 6;
    // strtoull would skip spaces and accept a sign, so a digit is required right after "bytes ".
    if (*p < '0' || *p > '9') {
        return false;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    // A start above UINT32_MAX, or one not followed by '-', makes the header unreadable. "bytes
    // 1024-2047/4096" yields 1024.
    if (end == p || *end != '-' || v > UINT32_MAX) {
        return false;
    }
    *first = static_cast<UINT_T>(v);
    return true;
}

// A ranged answer must really be the asked range: a server that ignores Range
// sends the whole file, which must not be taken for the rest of it.
bool range_answer_ok(http_session_t s, const http_resp_t* resp, UINT_T offset)
{
    // A missing Accept-Ranges header counts as accepting ranges. A present one must say "bytes",
    // in any case.
    const bool accept = resp->p_accept_ranges == nullptr || strcasecmp(resp->p_accept_ranges, "bytes") == 0;
    if (!s->has_length || resp->chunked || !accept) {
        return false;
    }
    // A plain 200 only serves a request for the range that begins at offset 0.
    if (resp->status_code == 200) {
        return offset == 0;
    }
    if (resp->status_code != 206) {
        return false;
    }
    UINT_T first = 0;
    return content_range_start(httpc_find_field(s, "Content-Range"), &first) && first == offset;
}

// The steps run open, deadline, prepare, send, header, range check, callback, close. Each failure
// closes the session and returns its own code. The session is closed as soon as the callback
// returns, so the callback must not keep hand.
OPERATE_RET transaction(const http_req_t* req, const CHAR_T* url, INT_T flags, HTTP_INF_CB cb,
                        const CHAR_T* p_decode_key, VOID_T* pri_data, const uint64_t* deadline_ms = nullptr)
{
    if (url == nullptr || cb == nullptr) {
        PR_ERR("url or callback is null");
        return OPRT_INVALID_PARM;
    }
    http_session_t s = nullptr;
    INT_T ret = http_open_session(&s, url, 0, 0);
    if (ret != WM_SUCCESS) {
        PR_ERR("Open session failed: %s (%d)", log_esc(url).s, ret);
        return OPRT_HTTP_OPEN_SESSION_FAILED;
    }
    // The deadline is null for the plain get and for post and put calls.
    http_session_set_deadline(s, deadline_ms);
    ret = http_prepare_req(s, req, flags);
    if (ret != WM_SUCCESS) {
        PR_ERR("Prepare request failed: %d", ret);
        http_close_session(&s);
        return OPRT_HTTP_PREPARE_REQ_FAILED;
    }
    ret = http_send_request(s, req);
    if (ret != WM_SUCCESS) {
        PR_ERR("Send request failed: %d", ret);
        http_close_session(&s);
        return OPRT_HTTP_SEND_REQ_FAILED;
    }
    http_resp_t* resp = nullptr;
    ret = http_get_response_hdr(s, &resp);
    if (ret != WM_SUCCESS) {
        PR_ERR("Get resp header failed: %d", ret);
        http_close_session(&s);
        return OPRT_HTTP_GET_RESP_FAILED;
    }
    // The range answer is checked only when the range flag was set, which happens only when
    // file_size is nonzero.
    if ((flags & HRD_ADD_DOWNLOAD_RANGE) != 0 && !range_answer_ok(s, resp, req->download_offset)) {
        PR_ERR("Server Maybe Not support download in range. %u %d %s", resp->content_length,
               resp->status_code, log_esc(resp->p_accept_ranges != nullptr ? resp->p_accept_ranges : "").s);
        http_close_session(&s);
        return OPRT_HTTP_NOT_SUPPORT_RANGE;
    }
    // hand lives on this stack frame and is valid only during cb.
    HTTP_INF_H_S hand{};
    hand.chunked = resp->chunked;
    hand.content_len = resp->content_length;
    hand.hand = s;
    hand.recv = http_recv_data;
    hand.pri_data = pri_data;
    hand.status_code = resp->status_code;
    hand.p_decode_key = p_decode_key;
    const OPERATE_RET result = cb(&hand);
    http_close_session(&s);
    return result;
}

// The full URL is passed as the resource. The data pointer is used as it is, so it must stay valid
// until the call returns.
http_req_t make_req(http_method_t type, const CHAR_T* url, const BYTE_T* data, UINT_T len,
                    HTTP_HEAD_ADD_CB add_head_cb, VOID_T* add_head_data)
{
    http_req_t req{};
    req.type = type;
    req.resource = url;
    req.version = HTTP_VER_1_1;
    req.content = reinterpret_cast<const CHAR_T*>(data);
    req.content_len = static_cast<INT_T>(len);
    req.add_head_cb = add_head_cb;
    req.add_head_data = add_head_data;
    return req;
}

} // namespace

OPERATE_RET http_inf_client_get(const CHAR_T* url, HTTP_INF_CB cb, VOID_T* pri_data)
{
    return http_inf_client_get_until(url, cb, pri_data, nullptr);
}

OPERATE_RET http_inf_client_get_until(const CHAR_T* url, HTTP_INF_CB cb, VOID_T* pri_data,
                                      const uint64_t* deadline_ms)
{
    const http_req_t req = make_req(HTTP_GET, url, nullptr, 0, nullptr, nullptr);
    return transaction(&req, url, kGetFlags, cb, nullptr, pri_data, deadline_ms);
}

OPERATE_RET http_inf_client_get_file(const CHAR_T* url, HTTP_INF_CB cb, VOID_T* pri_data, UINT_T file_offset,
                                     UINT_T file_size)
{
    return http_inf_client_get_file_until(url, cb, pri_data, file_offset, file_size, nullptr);
}

OPERATE_RET http_inf_client_get_file_until(const CHAR_T* url, HTTP_INF_CB cb, VOID_T* pri_data,
                                           UINT_T file_offset, UINT_T file_size, const uint64_t* deadline_ms)
{
    http_req_t req = make_req(HTTP_GET, url, nullptr, 0, nullptr, nullptr);
    INT_T flags = kGetFlags;
    // file_size 0 leaves the range flag off, so an ordinary 200 answer is taken whole.
    if (file_size != 0) {
        PR_DEBUG("Get File In Range Mode [%u %u]", file_offset, file_size);
        req.download_offset = file_offset;
        req.download_size = file_size;
        flags |= HRD_ADD_DOWNLOAD_RANGE;
    } else {
        PR_DEBUG("Get File In Full Mode");
    }
    return transaction(&req, url, flags, cb, nullptr, pri_data, deadline_ms);
}

OPERATE_RET http_inf_client_post(const CHAR_T* url, HTTP_INF_CB cb, const BYTE_T* data, UINT_T len,
                                 HTTP_HEAD_ADD_CB add_head_cb, VOID_T* add_head_data,
                                 const CHAR_T* p_decode_key, VOID_T* pri_data)
{
    const http_req_t req = make_req(HTTP_POST, url, data, len, add_head_cb, add_head_data);
    return transaction(&req, url, kPostFlags, cb, p_decode_key, pri_data);
}

OPERATE_RET http_inf_client_add_head_cb_post(const CHAR_T* url, HTTP_INF_CB cb, const BYTE_T* data,
                                             UINT_T len, HTTP_HEAD_ADD_CB add_head_cb, VOID_T* add_head_data,
                                             VOID_T* pri_data)
{
    const http_req_t req = make_req(HTTP_POST, url, data, len, add_head_cb, add_head_data);
    // This passes no header flags and no decode key, unlike http_inf_client_post. The put call
    // below does the same.
    return transaction(&req, url, 0, cb, nullptr, pri_data);
}

OPERATE_RET http_inf_client_put(const CHAR_T* url, HTTP_INF_CB cb, const BYTE_T* data, UINT_T len,
                                HTTP_HEAD_ADD_CB add_head_cb, VOID_T* add_head_data, VOID_T* pri_data)
{
    const http_req_t req = make_req(HTTP_PUT, url, data, len, add_head_cb, add_head_data);
    return transaction(&req, url, 0, cb, nullptr, pri_data);
}

// hand is the session that transaction stored in HTTP_INF_H_S::hand.
INT_T http_recv_data(VOID_T* hand, BYTE_T* buf, UINT_T len)
{
    return http_read_content(static_cast<http_session_t>(hand), buf, len);
}
