// Requests: the header built in the session buffer (prepare and the fields a
// caller adds), sending it with its body, and chunked request bodies.
#include "cloud/httpc/httpc_session.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The header, with its closing empty line, keeps to the buffer less its terminator.
constexpr size_t kHeaderMax = HTTPC_BUF_SIZE - 1;
// The two bytes of the "\r\n" that http_send_request appends to close the header. Every length
// check here keeps them free, so that later strcat always fits the buffer.
constexpr size_t kBlankLine = 2;

// Only these four methods have request-line text. Any other value gives nullptr, which
// http_prepare_req turns into -WM_E_INVAL.
const CHAR_T* method_text(http_method_t m)
{
    switch (m) {
    case HTTP_GET:
        return "GET";
    case HTTP_HEAD:
        return "HEAD";
    case HTTP_POST:
        return "POST";
    case HTTP_PUT:
        return "PUT";
    default:
        return nullptr;
    }
}

// Only POST and PUT carry a body. This decides whether a Content-Length field is written and
// whether http_send_request sends req->content.
bool has_body(http_method_t m)
{
    return m == HTTP_POST || m == HTTP_PUT;
}

// Appends "name: value\r\n" when it fits with the closing empty line.
bool append_field(session_t* s, const CHAR_T* name, const CHAR_T* value)
{
    // The header built so far. This relies on pbuf.buf staying NUL-terminated, which both snprintf
    // calls that write it ensure.
    const size_t len = std::strlen(s->pbuf.buf);
    // Name, ": ", value and "\r\n". For example, "Host" with "a.io" needs 4 + 2 + 4 + 2 = 12
    // bytes.
    const size_t field = std::strlen(name) + 2 + std::strlen(value) + 2;
    // A field that would leave no room for the closing empty line is refused whole, and the buffer
    // is left as it was.
    if (len + field + kBlankLine > kHeaderMax) {
        PR_ERR("HTTPC: no room for header field %s", log_esc(name).s);
        return false;
    }
    // The bound is the rest of the whole buffer, and the check above has already made sure the
    // field fits, so snprintf never cuts it.
    std::snprintf(s->pbuf.buf + len, HTTPC_BUF_SIZE - len, "%s: %s\r\n", name, value);
    return true;
}

// The request target: the request's path, the path of a whole URL, or "/".
bool request_target(const http_req_t* req, std::string* target)
{
    // A request without a resource asks for the root path.
    if (req->resource == nullptr) {
        *target = "/";
        return true;
    }
    // An absolute path is used as given, but is still checked so it cannot carry a space or
    // control character into the request line.
    if (req->resource[0] == '/') {
        *target = req->resource;
        return httpc_resource_valid(*target);
    }
    PR_TRACE("Have to extract");
    // http_parse_URL asks for ten bytes more than the URL's length, and a smaller buffer would be
    // refused with -WM_E_INVAL.
    std::string tmp(std::strlen(req->resource) + 10, '\0');
    parsed_url_t parsed{};
    // Only the path of a full URL is used here. The Host field is still taken from s->hostname,
    // not from this URL.
    const INT_T ret = http_parse_URL(req->resource, tmp.data(), static_cast<INT_T>(tmp.size()), &parsed);
    if (ret != WM_SUCCESS) {
        PR_ERR("Resource extraction error: %d", ret);
        return false;
    }
    *target = parsed.resource != nullptr ? parsed.resource : "/";
    // A URL without a path yields "/", which passes the check.
    return httpc_resource_valid(*target);
}

// The header fields the flags ask for, after the request line, in their
// fixed order.
INT_T add_flag_fields(session_t* s, const http_req_t* req, INT_T flags)
{
    // Host is written first on every request, whatever the flags say.
    if (!append_field(s, "Host", s->hostname)) {
        return -WM_FAIL;
    }
    if ((flags & HDR_ADD_DEFAULT_USER_AGENT) != 0 && !append_field(s, "User-Agent", HTTPC_USER_AGENT)) {
        return -WM_FAIL;
    }
    // Keep-alive and close together fail the prepare rather than having one of them chosen.
    if ((flags & HDR_ADD_CONN_KEEP_ALIVE) != 0) {
        if ((flags & HDR_ADD_CONN_CLOSE) != 0) {
            PR_ERR("HTTPC: keep-alive and close both asked");
            return -WM_FAIL;
        }
        if (!append_field(s, "Connection", "keep-alive")) {
            return -WM_FAIL;
        }
    } else if ((flags & HDR_ADD_CONN_CLOSE) != 0 && !append_field(s, "Connection", "close")) {
        return -WM_FAIL;
    }
    // When both content-type flags are set, JSON wins and form-urlencoded is dropped.
    if ((flags & HDR_ADD_CONTENT_TYPE_JSON) != 0) {
        if (!append_field(s, "Content-Type", "application/json")) {
            return -WM_FAIL;
        }
    } else if ((flags & HDR_ADD_CONTENT_TYPE_FORM_URLENCODE) != 0 &&
               !append_field(s, "Content-Type", "application/x-www-form-urlencoded; charset=UTF-8")) {
        return -WM_FAIL;
    }
    // A chunked request gets no Content-Length. STATE_START_CHUNK makes http_send_request send no
    // body and lets httpc_write_chunked run afterwards.
    if ((flags & HDR_ADD_TYPE_CHUNKED) != 0) {
        if (!append_field(s, "Transfer-Encoding", "chunked")) {
            return -WM_FAIL;
        }
        s->chunk.state = STATE_START_CHUNK;
    } else if (has_body(req->type)) {
        const std::string len = std::to_string(req->content_len);
        if (!append_field(s, "Content-Length", len.c_str())) {
            return -WM_FAIL;
        }
    }
    if ((flags & HRD_ADD_DOWNLOAD_RANGE) != 0) {
        // Per request: concurrent ranged downloads each carry their own range.
        char range[32];
        // For example, offset 100 and size 50 give "bytes=100-149"; size 0 gives the open range
        // "bytes=100-". The sum is taken in 64 bits, so a large offset plus size does not wrap.
        if (req->download_size != 0) {
            const unsigned long long last =
                static_cast<unsigned long long>(req->download_offset) + req->download_size - 1;
            std::snprintf(range, sizeof range, "bytes=%u-%llu", req->download_offset, last);
        } else {
            std::snprintf(range, sizeof range, "bytes=%u-", req->download_offset);
        }
        if (!append_field(s, "Range", range)) {
            return -WM_FAIL;
        }
    }
    return WM_SUCCESS;
}

} // namespace

// Builds the request line and the flag fields at the start of pbuf.buf, replacing any earlier
// header. It then lets the caller's callback add fields. http_add_header and http_send_request
// both need the SESSION_PREPARE state this leaves.
INT_T http_prepare_req(http_session_t s, const http_req_t* req, INT_T field_flags)
{
    if (s == nullptr || req == nullptr) {
        PR_ERR("Cannot prepare request");
        return -WM_E_INVAL;
    }
    // Null arguments or a wrong state return without touching the session. Errors found after this
    // point mark the session failed.
    if (s->state != SESSION_INIT_DONE && s->state != SESSION_REQ_DONE) {
        PR_ERR("Cannot prepare request, invalid session state. State: %d", s->state);
        return -WM_E_INVAL;
    }
    // Chunk and refusal state left over from the previous request is cleared before any check, so
    // an old STATE_START_CHUNK cannot reach this request.
    s->chunk.state = STATE_STANDARD;
    s->chunk.size = 0;
    s->hdr_refused = FALSE;
    const CHAR_T* method = method_text(req->type);
    if (method == nullptr) {
        PR_ERR("Method not yet supported.");
        PR_ERR("HTTPC: Method invalid");
        return session_fail(s, -WM_E_INVAL);
    }
    if (req->version != HTTP_VER_1_0 && req->version != HTTP_VER_1_1) {
        PR_ERR("Unknown version given");
        PR_ERR("HTTPC: version invalid");
        return session_fail(s, -WM_E_INVAL);
    }
    // A negative length is refused here; it would otherwise be printed into Content-Length and
    // cast to a send size.
    if (has_body(req->type) && req->content_len < 0) {
        PR_ERR("HTTPC: content length invalid %d", req->content_len);
        return session_fail(s, -WM_E_INVAL);
    }
    std::string target;
    if (!request_target(req, &target)) {
        PR_ERR("HTTPC: resource invalid");
        return session_fail(s, -WM_E_INVAL);
    }
    // For example, "GET /a HTTP/1.1\r\n".
    const int n = std::snprintf(s->pbuf.buf, HTTPC_BUF_SIZE, "%s %s HTTP/%s\r\n", method, target.c_str(),
                                req->version == HTTP_VER_1_0 ? "1.0" : "1.1");
    // n is the length snprintf wanted to write. If that plus the closing empty line passes
    // kHeaderMax, the line was cut or leaves no room, and the prepare fails.
    if (n < 0 || static_cast<size_t>(n) + kBlankLine > kHeaderMax) {
        PR_ERR("HTTPC: request line too long");
        return session_fail(s, -WM_FAIL);
    }
    const INT_T ret = add_flag_fields(s, req, field_flags);
    if (ret != WM_SUCCESS) {
        return session_fail(s, ret);
    }
    // The state is set before the callback runs because http_add_header only accepts fields in
    // SESSION_PREPARE.
    s->state = SESSION_PREPARE;
    if (req->add_head_cb != nullptr) {
        // While this flag is set, http_add_header records any refusal in hdr_refused, because the
        // callback's result is not checked.
        s->in_add_head_cb = TRUE;
        req->add_head_cb(s, req->add_head_data);
        s->in_add_head_cb = FALSE;
        // A field the callback could not add would go missing from the request.
        if (s->hdr_refused) {
            PR_ERR("HTTPC: a header field of the caller was refused");
            return session_fail(s, -WM_FAIL);
        }
    }
    return WM_SUCCESS;
}

// Appends one field to the header that http_prepare_req built. It works only between prepare and
// send.
INT_T http_add_header(http_session_t s, const http_req_t* req, const CHAR_T* name, const CHAR_T* value)
{
    if (s == nullptr) {
        PR_ERR("Cannot add header");
        return -WM_E_INVAL;
    }
    INT_T ret = WM_SUCCESS;
    if (req == nullptr || name == nullptr || value == nullptr) {
        PR_ERR("Cannot add header");
        ret = -WM_E_INVAL;
    } else if (s->state != SESSION_PREPARE) {
        PR_ERR("Cannot add header, invalid session state. State: %d", s->state);
        ret = -WM_E_INVAL;
    } else if (!append_field(s, name, value)) {
        ret = -WM_FAIL;
    }
    // Only refusals made inside the callback are recorded; a direct caller learns of a refusal
    // from the return code.
    if (ret != WM_SUCCESS && s->in_add_head_cb) {
        s->hdr_refused = TRUE;
    }
    return ret;
}

INT_T http_send_request(http_session_t s, const http_req_t* req)
{
    if (s == nullptr || req == nullptr || s->state != SESSION_PREPARE) {
        PR_ERR("Cannot send request");
        return -WM_E_INVAL;
    }
    // Clears the read side for the coming answer. The -1 offsets make the field lookups find
    // nothing until a new header has been parsed.
    s->pbuf.size_read = 0;
    s->pbuf.offset = 0;
    s->pbuf.hdr_fields_start_offset = -1;
    s->pbuf.hdr_fields_end_offset = -1;
    std::memset(&s->resp, 0, sizeof s->resp);
    s->has_length = FALSE;
    s->content_returned = 0;
    // A chunked request sends no body here; its body follows through httpc_write_chunked once the
    // state is SESSION_REQ_DONE.
    const bool body = has_body(req->type) && s->chunk.state != STATE_START_CHUNK;
    // A null content pointer is accepted only when the length is zero.
    if (body && req->content == nullptr && req->content_len != 0) {
        PR_ERR("Cannot send request. Buffer empty.");
        return -WM_E_INVAL;
    }
    std::strcat(s->pbuf.buf, "\r\n"); // room kept by prepare
    const size_t len = std::strlen(s->pbuf.buf);
    PR_TRACE("send header:%s ", log_esc(httpc_masked_header(std::string_view(s->pbuf.buf, len)).c_str()).s);
    // If the header cannot be sent, the session is marked failed and the body is not tried.
    if (httpc_send_all(s, s->pbuf.buf, static_cast<UINT_T>(len)) != 0) {
        PR_ERR("Failed to send header");
        return session_fail(s, -WM_E_IO);
    }
    if (body && req->content_len > 0 &&
        httpc_send_all(s, req->content, static_cast<UINT_T>(req->content_len)) != 0) {
        PR_ERR("Failed to send data.");
        return session_fail(s, -WM_E_IO);
    }
    s->state = SESSION_REQ_DONE;
    // header_ready in the response code reads a header in SESSION_INIT_DONE only while this count
    // is above zero.
    ++s->outstanding_requests;
    return WM_SUCCESS;
}

// Sends one chunk: the size in hex, the data, then "\r\n". For example, len 300 sends "12c\r\n",
// the 300 bytes and "\r\n". A call with len 0 sends "0\r\n\r\n", which ends the body, and moves to
// STATE_END_CHUNK so later writes are refused.
INT_T httpc_write_chunked(http_session_t s, const CHAR_T* data, INT_T len)
{
    if (s == nullptr) {
        PR_ERR("Invalid params");
        return -WM_E_INVAL;
    }
    if (s->state != SESSION_REQ_DONE || s->chunk.state != STATE_START_CHUNK) {
        PR_ERR("Cannot write data. session state: %d, session chunk state: %d", s->state, s->chunk.state);
        return -WM_FAIL;
    }
    if ((data == nullptr && len != 0) || len < 0) {
        PR_ERR("Invalid params");
        return -WM_E_INVAL;
    }
    char line[16];
    // len is a non-negative INT_T, so it needs at most eight hex digits. With "\r\n" and the
    // terminator, that fits in 16 bytes.
    const int n = std::snprintf(line, sizeof line, "%x\r\n", static_cast<unsigned>(len));
    bool ok = httpc_send_all(s, line, static_cast<UINT_T>(n)) == 0;
    ok = ok && httpc_send_all(s, data, static_cast<UINT_T>(len)) == 0;
    ok = ok && httpc_send_all(s, "\r\n", 2) == 0;
    // After a partial send the peer's chunk stream cannot be resumed, so STATE_ERROR_CHUNK blocks
    // any further writes.
    if (!ok) {
        s->chunk.state = STATE_ERROR_CHUNK;
        return -WM_E_IO;
    }
    if (len == 0) {
        s->chunk.state = STATE_END_CHUNK;
    }
    return WM_SUCCESS;
}
