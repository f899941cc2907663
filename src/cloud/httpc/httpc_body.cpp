// Response bodies, length-delimited or chunked, and raw access to the
// connection. Bytes left in the buffer after the header come first.
#include "cloud/httpc/httpc_session.h"

#include "base/log/log.h"

#include <algorithm>
#include <cerrno>

namespace
{

// Chunk sizes stay within 31 bits.
constexpr UINT_T kChunkMax = 0x7FFFFFFFu;

// Marks the session as failed, and the chunk decoder too when the body is chunked;
// http_read_content then refuses every later read, since SESSION_ERROR falls to its default case.
// The code is returned so callers can pass it straight back.
INT_T fatal(session_t* s, INT_T code, bool chunked)
{
    s->state = SESSION_ERROR;
    if (chunked) {
        s->chunk.state = STATE_ERROR_CHUNK;
    }
    return code;
}

// A would-block or a time-out leaves the session as it is: the caller may read again.
bool retryable(INT_T r)
{
    // recv_plain leaves errno from recv when it reports a socket error, so a non-blocking receive
    // that found nothing counts as retryable; recv_tls sets errno to EIO for its errors, so those
    // are fatal.
    return r == -WM_E_HTTPC_SOCKET_TIMEOUT ||
           (r == -WM_E_HTTPC_SOCKET_ERROR && (errno == EAGAIN || errno == EWOULDBLOCK));
}

INT_T recv_failed(session_t* s, INT_T r, const CHAR_T* what)
{
    // Retryable codes pass through without touching the state; any other failure is logged and
    // ends the session.
    if (retryable(r)) {
        return r;
    }
    PR_ERR("%s: %d", what, r);
    return fatal(s, r, s->resp.chunked != FALSE);
}

// Reads exactly "\r\n".
bool zap_crlf(session_t* s)
{
    // Each byte is read with wait set, so recv_plain gives a would-block one more round; a
    // time-out or any other byte returns false.
    for (const CHAR_T want : {'\r', '\n'}) {
        BYTE_T c = 0;
        if (httpc_recv(s, &c, 1, true) != 1 || c != static_cast<BYTE_T>(want)) {
            return false;
        }
    }
    return true;
}

// Hexadecimal size, optional blanks, optional ";extension".
bool parse_chunk_size(const CHAR_T* line, INT_T len, UINT_T* size)
{
    // v is 64-bit and checked after every digit, so a long run of digits fails at the first value
    // above kChunkMax instead of wrapping; for example "1A;name=x" gives 26 and "ff \t" gives 255.
    uint64_t v = 0;
    INT_T i = 0;
    for (; i < len; ++i) {
        const CHAR_T c = line[i];
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        v = v * 16 + static_cast<uint64_t>(d);
        if (v > kChunkMax) {
            return false;
        }
    }
    // A line with no leading hex digit, such as an empty one or " 1A", is rejected.
    if (i == 0) {
        return false;
    }
    while (i < len && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    // Anything but blanks before an extension, as in "1A x", is rejected; the extension text
    // itself is not checked.
    if (i < len && line[i] != ';') {
        return false;
    }
    *size = static_cast<UINT_T>(v);
    return true;
}

// Chunk state 1: the size line. 0 with the size, or a code.
INT_T read_size_line(session_t* s, UINT_T* size)
{
    CHAR_T line[HTTPC_CHUNK_LINE_MAX];
    INT_T n = 0;
    for (;;) {
        BYTE_T c = 0;
        // One byte per receive, so nothing past the size line is taken from the prefetch buffer or
        // the socket.
        const INT_T r = httpc_recv(s, &c, 1, false);
        if (r < 0) {
            // Only a failure before the first byte can be retried: bytes gathered so far live in
            // the local line buffer and are lost on return, so a later call could not resume the
            // line.
            if (n == 0 && retryable(r)) {
                return r;
            }
            PR_ERR("Failed to read chunk data: %d", r);
            return fatal(s, r, true);
        }
        if (c == '\r') {
            break;
        }
        // At most HTTPC_CHUNK_LINE_MAX - 1 characters are kept; a longer size line fails the
        // session.
        if (n >= HTTPC_CHUNK_LINE_MAX - 1) {
            PR_ERR("Unable to read length. Header corrupted.");
            return fatal(s, -WM_FAIL, true);
        }
        line[n++] = static_cast<CHAR_T>(c);
    }
    BYTE_T lf = 0;
    if (httpc_recv(s, &lf, 1, true) != 1 || lf != '\n') {
        PR_ERR("Unable to read len. No newline");
        return fatal(s, -WM_FAIL, true);
    }
    if (!parse_chunk_size(line, n, size)) {
        PR_ERR("chunk size invalid");
        return fatal(s, -WM_FAIL, true);
    }
    return WM_SUCCESS;
}

INT_T read_chunked(session_t* s, BYTE_T* buf, UINT_T max_len)
{
    // A size line is read only at a chunk boundary; in STATE_BETWEEN_CHUNK the call goes on with
    // the current chunk.
    if (s->chunk.state == STATE_START_CHUNK) {
        UINT_T size = 0;
        const INT_T ret = read_size_line(s, &size);
        if (ret != WM_SUCCESS) {
            return ret;
        }
        // The zero-size line ends the body: zap_crlf takes the empty line that follows it, and the
        // transaction ends with 0 returned.
        if (size == 0) {
            if (!zap_crlf(s)) {
                PR_ERR("At end of transaction, could not zap chunk boundary");
                return fatal(s, -WM_FAIL, true);
            }
            httpc_end_transaction(s);
            return 0;
        }
        s->chunk.size = size;
        s->content_returned = 0;
        s->chunk.state = STATE_BETWEEN_CHUNK;
    }
    // content_returned counts bytes within the current chunk here. For example, a 10-byte chunk
    // read with max_len 4 returns 4, 4 and 2; the third call also takes the CRLF after the chunk
    // and sets up the next size line.
    const UINT_T want = std::min(s->chunk.size - s->content_returned, max_len);
    const INT_T r = httpc_recv(s, buf, want, false);
    if (r < 0) {
        return recv_failed(s, r, "Failed to read partial chunk");
    }
    s->state = SESSION_DATA_IN_PROGRESS;
    s->content_returned += static_cast<UINT_T>(r);
    if (s->content_returned == s->chunk.size) {
        if (!zap_crlf(s)) {
            PR_ERR("Zap chunk boundary failed");
            return fatal(s, -WM_FAIL, true);
        }
        s->chunk.state = STATE_START_CHUNK;
        s->content_returned = 0;
    }
    return r;
}

INT_T read_standard(session_t* s, BYTE_T* buf, UINT_T max_len)
{
    // The call after the last body byte, or the first call when content_length is 0, ends the
    // transaction and returns 0.
    if (s->content_returned == s->resp.content_length) {
        PR_TRACE("Standard read complete");
        httpc_end_transaction(s);
        return 0;
    }
    // Never asks for more than the bytes left, so bytes of a following response on a kept-alive
    // connection stay unread.
    const UINT_T want = std::min(s->resp.content_length - s->content_returned, max_len);
    const INT_T r = httpc_recv(s, buf, want, false);
    if (r < 0) {
        return recv_failed(s, r, "Error in reading content");
    }
    s->state = SESSION_DATA_IN_PROGRESS;
    s->content_returned += static_cast<UINT_T>(r);
    return r;
}

} // namespace

VOID_T httpc_end_transaction(session_t* s)
{
    // Never drops below zero; with keep-alive acknowledged the session goes back to
    // SESSION_INIT_DONE for another request, otherwise it stops at SESSION_COMPLETE.
    if (s->outstanding_requests > 0) {
        --s->outstanding_requests;
    }
    s->content_returned = 0;
    s->state = s->resp.keep_alive_ack ? SESSION_INIT_DONE : SESSION_COMPLETE;
}

INT_T http_read_content(http_session_t s, VOID_T* buf, UINT_T max_len)
{
    if (s == nullptr || buf == nullptr || max_len == 0) {
        PR_ERR("Cannot read content.");
        return -WM_E_INVAL;
    }
    switch (s->state) {
    case SESSION_INIT_DONE:
    case SESSION_REQ_DONE: {
        // In SESSION_INIT_DONE only a request still awaiting its response allows the read, so once
        // a body has ended with 0 and nothing is outstanding, later reads fail with -2.
        if (s->state == SESSION_INIT_DONE && s->outstanding_requests == 0) {
            PR_ERR("Cannot read content, no outstanding requests. Session state %d", s->state);
            return -WM_FAIL;
        }
        // The header is read first when the caller has not read it; only a 200 response lets the
        // body be read.
        const INT_T ret = http_get_response_hdr(s, nullptr);
        if (ret != WM_SUCCESS) {
            return ret;
        }
        if (s->resp.status_code != 200) {
            PR_ERR("Not reading any content.");
            PR_ERR("HTTP status code: %d", s->resp.status_code);
            return -WM_FAIL;
        }
        if (s->state != SESSION_RESP_DONE) {
            PR_ERR("Cannot read content. Unknown state %d", s->state);
            return -WM_FAIL;
        }
        break;
    }
    case SESSION_RESP_DONE:
    case SESSION_DATA_IN_PROGRESS:
        // A failed chunk decoder keeps failing reads without touching the socket.
        if (s->chunk.state == STATE_ERROR_CHUNK) {
            return -WM_FAIL;
        }
        break;
    default:
        PR_ERR("Cannot read content. Unknown state %d", s->state);
        return -WM_FAIL;
    }
    auto* out = static_cast<BYTE_T*>(buf);
    return s->resp.chunked ? read_chunked(s, out, max_len) : read_standard(s, out, max_len);
}

INT_T http_lowlevel_read(http_session_t s, VOID_T* buf, UINT_T maxlen)
{
    if (s == nullptr || buf == nullptr || maxlen == 0) {
        PR_ERR("Cannot read lowlevel");
        return -WM_E_INVAL;
    }
    if (s->state == SESSION_ALLOC || s->state == SESSION_ERROR) {
        PR_ERR("Unable to do lowlevel read");
        return -WM_E_INVAL;
    }
    // Raw access moves the session to SESSION_RAW for good, after which http_read_content refuses
    // it; bytes left in the prefetch buffer still come first through httpc_recv.
    s->state = SESSION_RAW;
    return httpc_recv(s, static_cast<BYTE_T*>(buf), maxlen, true);
}

INT_T http_lowlevel_write(http_session_t s, const VOID_T* buf, UINT_T len)
{
    if (s == nullptr || buf == nullptr || len == 0) {
        PR_ERR("Cannot write lowlevel");
        return -WM_E_INVAL;
    }
    if (s->state == SESSION_ALLOC || s->state == SESSION_ERROR) {
        PR_ERR("Unable to do lowlevel write");
        return -WM_E_INVAL;
    }
    s->state = SESSION_RAW;
    // Returns len only when every byte went out; a partial send gives -WM_E_IO.
    return httpc_send_all(s, buf, len) == 0 ? static_cast<INT_T>(len) : -WM_E_IO;
}
