// The session record and the helpers the session layer's files share.
#pragma once

#include "cloud/httpc/httpc.h"
#include "cloud/tls/ravu_tls.h"

#include <string>
#include <string_view>

// Waits for a plain socket (and for the TLS socket callback) before each read.
#define HTTPC_RECV_WAIT_MS 10000
#define HTTPC_SEND_TIMEOUT_MS 12000
#define HTTPC_TLS_HANDSHAKE_S 10
#define HTTPC_TLS_RECV_RETRIES 20
// A chunk-size line holds fewer characters than this before its CR.
#define HTTPC_CHUNK_LINE_MAX 32

typedef struct {
    CHAR_T* buf;                   // HTTPC_BUF_SIZE bytes
    INT_T size_read;               // bytes in buf
    INT_T offset;                  // bytes of buf already consumed
    INT_T hdr_fields_start_offset; // first header field line; -1 before a header is read
    INT_T hdr_fields_end_offset;   // end of the fields the parse took
} prefetch_t;

typedef struct {
    chunk_state_t state;
    UINT_T size;
} chunk_t;

struct session_t {
    INT_T outstanding_requests;
    session_state_t state;
    INT_T sockfd;
    CHAR_T hostname[HTTPC_HOST_MAX + 1];
    prefetch_t pbuf;
    http_resp_t resp;
    BOOL_T has_length; // the answer carried Content-Length
    chunk_t chunk;
    UINT_T content_returned;
    BOOL_T hdr_refused; // a field was refused while add_head_cb ran
    BOOL_T in_add_head_cb;
    ravu_tls_hander tls_hander;
    // Monotonic ms after which no read waits (NULL: none): the caller may
    // move it while the session runs (a download's floor rate).
    const uint64_t* deadline_ms;
};

// Internal entry of the tests and fuzz targets: a session in state 1 over an
// already connected socket (plain), which the session then owns.
INT_T httpc_session_over_socket(http_session_t* handle, INT_T sockfd, const CHAR_T* host);

// I/O: a positive count, -12 when the peer closed, -13 after the receive
// wait, -11 otherwise (errno tells EAGAIN); prefetched bytes come first.
// Marks the session failed and hands back code.
inline INT_T session_fail(session_t* s, INT_T code)
{
    s->state = SESSION_ERROR;
    return code;
}

// How long a read may wait now: HTTPC_RECV_WAIT_MS, or less before the
// session's deadline; 0 once it has passed.
INT_T httpc_wait_ms(const session_t* s);

INT_T httpc_recv(session_t* s, BYTE_T* buf, UINT_T len, bool wait);
INT_T httpc_recv_socket(session_t* s, BYTE_T* buf, UINT_T len, bool wait);
// Sends everything: 0, or -1 after a failure.
INT_T httpc_send_all(session_t* s, const VOID_T* buf, UINT_T len);
INT_T httpc_tls_send_cb(VOID_T* ctx, const BYTE_T* buf, size_t len);
INT_T httpc_tls_recv_cb(VOID_T* ctx, BYTE_T* buf, size_t len);

// The value of a field of the answer read, its name in any case; NULL when absent.
const CHAR_T* httpc_find_field(session_t* s, const CHAR_T* name);

// Ends the transaction after its body (or an answer without one).
VOID_T httpc_end_transaction(session_t* s);

// Host texts the client accepts: at most 255 characters, a name of letters,
// digits, '-', '_' and '.' starting with a letter, or a dotted IPv4 address.
bool httpc_host_valid(std::string_view host);
// A request target that cannot split the request line (no space, no control character).
bool httpc_resource_valid(std::string_view resource);
// The request header as logged: the query string, the Authorization value and
// the value of every field whose name holds "token" masked.
std::string httpc_masked_header(std::string_view header);
