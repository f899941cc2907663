// The response header: read into the session buffer up to the empty line,
// the status line and the fields the client understands parsed in place, and
// lookups of any field afterwards.
#include "cloud/httpc/httpc_session.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_time.h"

#include <cstdio>
#include <cstring>
#include <string.h>
#include <strings.h>

namespace
{

// Reads never fill the buffer's last byte, so the zero-filled buffer stays a C string for the
// parsing functions.
constexpr INT_T kHeaderRoom = HTTPC_BUF_SIZE - 1; // the buffer stays terminated

// Receives until the empty line; the header's length in *hdr_len.
INT_T prefetch_header(session_t* s, INT_T* hdr_len)
{
    prefetch_t& p = s->pbuf;
    // Zero-filling first means whatever arrives is always followed by a NUL.
    std::memset(p.buf, 0, HTTPC_BUF_SIZE);
    p.size_read = 0;
    p.offset = 0;
    PR_TRACE("Start header read");
    for (;;) {
        // A header that fills all of kHeaderRoom without an empty line is refused.
        if (p.size_read >= kHeaderRoom) {
            PR_ERR("Header not found.");
            return session_fail(s, -WM_FAIL);
        }
        const INT_T r = httpc_recv_socket(s, reinterpret_cast<BYTE_T*>(p.buf + p.size_read),
                                          static_cast<UINT_T>(kHeaderRoom - p.size_read), true);
        // A failure before any byte has arrived (for example -13 after the wait) is returned
        // without failing the session. Once part of a header has been read, the session is marked
        // failed, because the next call clears the buffer and the partial header is lost.
        if (r < 0) {
            PR_ERR("header recv fail %d", r);
            return p.size_read > 0 ? session_fail(s, r) : r;
        }
        const INT_T before = p.size_read;
        p.size_read += r;
        // The empty line may straddle the previous read: look from just
        // before the new bytes, never before the buffer.
        const INT_T from = before >= 4 ? before - 4 : 0;
        for (INT_T i = from; i + 4 <= p.size_read; ++i) {
            if (std::memcmp(p.buf + i, "\r\n\r\n", 4) == 0) {
                *hdr_len = i + 4;
                return WM_SUCCESS;
            }
        }
    }
}

// "HTTP/1.x NNN reason" in place; the end of the line in *line_end.
INT_T parse_status_line(session_t* s, CHAR_T* line, CHAR_T* line_end)
{
    *line_end = '\0';
    CHAR_T* slash = std::strchr(line, '/');
    // Only "HTTP" directly before the first slash is accepted, in any case; "HTTPS/1.1" or "X/1.1"
    // fail.
    if (slash == nullptr || slash - line != 4 || strncasecmp(line, "HTTP", 4) != 0) {
        PR_ERR("Protocol mismatch in header.");
        return session_fail(s, -WM_FAIL);
    }
    *slash = '\0';
    s->resp.protocol = line;
    CHAR_T* ver = slash + 1;
    // The version must be followed by a space. HTTP/1.1 starts with keep-alive assumed, and a
    // later Connection or Keep-Alive field can clear it.
    if (std::strncmp(ver, "1.1 ", 4) == 0) {
        s->resp.version = HTTP_VER_1_1;
        s->resp.keep_alive_ack = TRUE;
        PR_TRACE("Defaulting to keep alive");
    } else if (std::strncmp(ver, "1.0 ", 4) == 0) {
        s->resp.version = HTTP_VER_1_0;
    } else {
        PR_ERR("Protocol version mismatch.");
        return session_fail(s, -WM_FAIL);
    }
    CHAR_T* code = ver + 4;
    INT_T status = 0;
    INT_T digits = 0;
    // Exactly three digits, followed by a space or the end of the line. "HTTP/1.1 200 OK" gives
    // 200 and reason "OK"; "HTTP/1.1 204" gives an empty reason; "2000" is refused.
    while (digits < 3 && code[digits] >= '0' && code[digits] <= '9') {
        status = status * 10 + (code[digits] - '0');
        ++digits;
    }
    if (digits != 3 || (code[3] != ' ' && code[3] != '\0')) {
        PR_ERR("Status code not found.");
        return session_fail(s, -WM_FAIL);
    }
    s->resp.status_code = status;
    s->resp.reason_phrase = code[3] == ' ' ? code + 4 : code + 3;
    return WM_SUCCESS;
}

// Cuts the field lines in place: "name\0 value\0\n" with spaces around the
// value dropped. Stops at a line without ": "; the end of the taken fields in
// fields_end_offset.
void split_fields(session_t* s, INT_T start, INT_T hdr_len)
{
    CHAR_T* buf = s->pbuf.buf;
    INT_T pos = start;
    // For example, hdr_len 40 puts the empty line's "\r\n" at offset 38. Parsing stops there.
    const INT_T blank = hdr_len - 2; // the empty line
    while (pos < blank) {
        CHAR_T* line = buf + pos;
        // A line before the empty line always has a CRLF within hdr_len, because the header ends
        // with "\r\n\r\n".
        CHAR_T* eol = static_cast<CHAR_T*>(memmem(line, static_cast<size_t>(hdr_len - pos), "\r\n", 2));
        // The name must be followed by ": ". "Name:value" stops the parse, and the fields after it
        // are neither taken nor found by lookups.
        CHAR_T* colon = static_cast<CHAR_T*>(memmem(line, static_cast<size_t>(eol - line), ": ", 2));
        if (colon == nullptr) {
            *eol = '\0';
            PR_ERR("Header parsing error in name %s", log_esc(line).s);
            *eol = '\r';
            break;
        }
        *colon = '\0';
        *eol = '\0';
        // Trailing blanks are trimmed, but never past colon + 1. next_field skips the leading
        // space, so "X: \r\n" yields an empty value.
        for (CHAR_T* t = eol - 1; t > colon + 1 && (*t == ' ' || *t == '\t'); --t) {
            *t = '\0';
        }
        pos = static_cast<INT_T>(eol - buf) + 2;
    }
    // This is the start of the empty line when every field was taken, or the start of the refused
    // line.
    s->pbuf.hdr_fields_end_offset = pos;
}

// Walks the fields split_fields cut: false when there is none left.
bool next_field(const session_t* s, INT_T* pos, CHAR_T** name, CHAR_T** value)
{
    CHAR_T* buf = s->pbuf.buf;
    const INT_T end = s->pbuf.hdr_fields_end_offset;
    // A start offset of -1, set by http_send_request before any header is parsed, ends the walk at
    // once.
    if (*pos < 0 || *pos >= end) {
        return false;
    }
    CHAR_T* n = buf + *pos;
    const size_t name_len = strnlen(n, static_cast<size_t>(end - *pos));
    // Steps past the NUL that replaced the colon, then skips leading blanks.
    CHAR_T* v = n + name_len + 1;
    while (v < buf + end && (*v == ' ' || *v == '\t')) {
        ++v;
    }
    if (v >= buf + end) {
        return false;
    }
    const size_t value_len = strnlen(v, static_cast<size_t>(buf + end - v));
    // Moves to the byte after the '\n' that ends this field; the last field ends the walk at end.
    const auto* nl = static_cast<CHAR_T*>(
        std::memchr(v + value_len, '\n', static_cast<size_t>(buf + end - (v + value_len))));
    *pos = nl == nullptr ? end : static_cast<INT_T>(nl - buf) + 1;
    *name = n;
    *value = v;
    return true;
}

// Plain decimal within 32 bits.
bool parse_length(const CHAR_T* text, UINT_T* out)
{
    uint64_t v = 0;
    // An empty value is refused, and so is any sign, space or other non-digit.
    if (*text == '\0') {
        return false;
    }
    for (const CHAR_T* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(*c - '0');
        // The check is made after each digit, so the 64-bit sum never overflows: the largest step
        // is 4294967295 * 10 + 9. "4294967296" is refused.
        if (v > UINT32_MAX) {
            return false;
        }
    }
    *out = static_cast<UINT_T>(v);
    return true;
}

void parse_keep_alive(session_t* s, const CHAR_T* value)
{
    // Needs both parts, for example "timeout=5, max=100", which gives 5 and 100. If either is
    // missing, keep-alive is refused even when HTTP/1.1 had assumed it.
    const CHAR_T* t = strcasestr(value, "timeout=");
    const CHAR_T* m = strcasestr(value, "max=");
    int timeout = 0;
    int max = 0;
    if (t == nullptr || m == nullptr || std::sscanf(t + 8, "%d", &timeout) != 1 ||
        std::sscanf(m + 4, "%d", &max) != 1) {
        PR_DEBUG("Keep-Alive without timeout and max, keep alive refused");
        s->resp.keep_alive_ack = FALSE;
        return;
    }
    s->resp.keep_alive_timeout = timeout;
    s->resp.keep_alive_max = max;
}

// Fields are taken in header order, so a later Connection or Keep-Alive field overrides an earlier
// one, and a repeated field keeps its last value. Names this does not know are skipped here but
// can still be found by the lookups.
INT_T take_field(session_t* s, const CHAR_T* name, CHAR_T* value)
{
    http_resp_t& r = s->resp;
    if (strcasecmp(name, "Accept-Ranges") == 0) {
        r.p_accept_ranges = value;
    } else if (strcasecmp(name, "Server") == 0) {
        r.server = value;
    } else if (strcasecmp(name, "Last-Modified") == 0) {
        r.modify_time = uni_http_date_to_time(value);
    } else if (strcasecmp(name, "Content-Type") == 0) {
        r.content_type = value;
    } else if (strcasecmp(name, "Content-Encoding") == 0) {
        r.content_encoding = value;
    } else if (strcasecmp(name, "Connection") == 0) {
        // Only the exact value "keep-alive", in any case, keeps the connection; a list such as
        // "keep-alive, Upgrade" clears it.
        r.keep_alive_ack = strcasecmp(value, "keep-alive") == 0 ? TRUE : FALSE;
        if (!r.keep_alive_ack) {
            PR_TRACE("Server does not allow keep alive");
        }
    } else if (strcasecmp(name, "Keep-Alive") == 0) {
        parse_keep_alive(s, value);
    } else if (strcasecmp(name, "Content-Length") == 0) {
        // A bad Content-Length fails the whole header, and read_and_parse marks the session
        // failed.
        if (!parse_length(value, &r.content_length)) {
            PR_ERR("Content-Length invalid");
            return -WM_FAIL;
        }
        s->has_length = TRUE;
    } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
        // Only a value of exactly "chunked" sets chunked framing.
        if (strcasecmp(value, "chunked") == 0) {
            r.chunked = TRUE;
        }
    }
    return WM_SUCCESS;
}

INT_T read_and_parse(session_t* s)
{
    INT_T hdr_len = 0;
    INT_T ret = prefetch_header(s, &hdr_len);
    if (ret != WM_SUCCESS) {
        return ret;
    }
    // Cleared only after the header has arrived, so the new answer's fields do not mix with the
    // previous one's.
    std::memset(&s->resp, 0, sizeof s->resp);
    s->has_length = FALSE;
    CHAR_T* buf = s->pbuf.buf;
    // Always found, because the header ends with "\r\n\r\n".
    CHAR_T* line_end = static_cast<CHAR_T*>(memmem(buf, static_cast<size_t>(hdr_len), "\r\n", 2));
    const INT_T fields = static_cast<INT_T>(line_end - buf) + 2;
    ret = parse_status_line(s, buf, line_end);
    if (ret != WM_SUCCESS) {
        return ret;
    }
    // Set only once the status line is valid, so lookups never walk a header that was rejected.
    s->pbuf.hdr_fields_start_offset = fields;
    split_fields(s, fields, hdr_len);
    INT_T pos = fields;
    CHAR_T* name = nullptr;
    CHAR_T* value = nullptr;
    while (next_field(s, &pos, &name, &value)) {
        if (take_field(s, name, value) != WM_SUCCESS) {
            return session_fail(s, -WM_FAIL);
        }
    }
    // Body reads start after the empty line, and the body bytes already read into the buffer come
    // first.
    s->pbuf.offset = hdr_len;
    s->state = SESSION_RESP_DONE;
    s->content_returned = 0;
    s->chunk.state = s->resp.chunked ? STATE_START_CHUNK : STATE_STANDARD;
    // With neither Content-Length nor chunked framing, the answer is treated as having no body,
    // and the transaction ends here.
    if (!s->has_length && !s->resp.chunked) {
        PR_DEBUG("No content present. Closing this x'action");
        httpc_end_transaction(s);
    }
    return WM_SUCCESS;
}

// The value of the first field whose name compares equal; NULL when none does.
CHAR_T* find_value(const session_t* s, const CHAR_T* name, int (*cmp)(const char*, const char*))
{
    INT_T pos = s->pbuf.hdr_fields_start_offset;
    CHAR_T* n = nullptr;
    CHAR_T* v = nullptr;
    while (next_field(s, &pos, &n, &v)) {
        if (cmp(n, name) == 0) {
            return v;
        }
    }
    return nullptr;
}

// Reads the header first where the lookups find none yet.
INT_T header_ready(session_t* s)
{
    const bool pending = s->outstanding_requests > 0;
    if ((s->state == SESSION_INIT_DONE && pending) || s->state == SESSION_REQ_DONE) {
        return read_and_parse(s);
    }
    if (s->state == SESSION_RESP_DONE) {
        return WM_SUCCESS;
    }
    PR_ERR("Invalid state: %d. Cannot read hdr value", s->state);
    return -WM_E_INVAL;
}

} // namespace

INT_T http_get_response_hdr(http_session_t s, http_resp_t** resp)
{
    if (s == nullptr) {
        PR_ERR("Unable to get resp header.");
        return -WM_E_INVAL;
    }
    // This always reads a new header, so calling it again once the state is SESSION_RESP_DONE is
    // refused.
    if (!(s->state == SESSION_REQ_DONE || (s->state == SESSION_INIT_DONE && s->outstanding_requests > 0))) {
        PR_ERR("Unable to get resp header, invalid session state. State: %d", s->state);
        return -WM_E_INVAL;
    }
    const INT_T ret = read_and_parse(s);
    if (ret != WM_SUCCESS) {
        return ret;
    }
    if (resp != nullptr) {
        *resp = &s->resp;
    }
    return WM_SUCCESS;
}

INT_T http_get_response_hdr_value(http_session_t s, const CHAR_T* header_name, CHAR_T** value)
{
    if (s == nullptr || header_name == nullptr || value == nullptr) {
        PR_ERR("Unable to get resp header.");
        return -WM_E_INVAL;
    }
    const INT_T ret = header_ready(s);
    if (ret != WM_SUCCESS) {
        return ret;
    }
    // The name must match exactly, case included. The value points into the session buffer and is
    // valid until the next header read.
    CHAR_T* v = find_value(s, header_name, std::strcmp);
    if (v == nullptr) {
        return -WM_FAIL;
    }
    *value = v;
    return WM_SUCCESS;
}

const CHAR_T* httpc_find_field(session_t* s, const CHAR_T* name)
{
    // There is no state check; nothing is found while hdr_fields_start_offset is -1.
    return find_value(s, name, strcasecmp);
}

INT_T http_get_response_hdr_all(http_session_t s, http_header_pair_t* arr, INT_T* count)
{
    if (s == nullptr || arr == nullptr || count == nullptr) {
        PR_ERR("Unable to get resp header.");
        return -WM_E_INVAL;
    }
    const INT_T ret = header_ready(s);
    if (ret != WM_SUCCESS) {
        return ret;
    }
    INT_T pos = s->pbuf.hdr_fields_start_offset;
    INT_T n = 0;
    // Fills at most *count pairs, in header order. For example, *count 4 with six fields returns
    // the first four and leaves *count at 4.
    while (n < *count && next_field(s, &pos, &arr[n].name, &arr[n].value)) {
        ++n;
    }
    *count = n;
    return WM_SUCCESS;
}
