// The device's HTTP/1.1 client, session layer: one TCP or TLS connection per
// session with one 4096-byte buffer that first holds the outgoing request
// header and then the received one, a session state machine, header parsing,
// length-delimited and chunked bodies, chunked upload and raw access.
// A session belongs to the thread that opened it; the layer takes no locks.
#pragma once

#include "base/types.h"

// Error codes, returned negated (-2 is WM_FAIL, -7 a failed TCP connect).
typedef enum {
    WM_SUCCESS = 0,
    WM_E_INVAL = 1,
    WM_FAIL = 2,
    WM_E_IO = 3,
    WM_E_AGAIN = 4,
    WM_E_BADF = 5,
    WM_E_NOMEM = 6,
    WM_E_HTTPC_TCP_CONNECT_FAIL = 7,
    WM_E_HTTPC_FILE_NOT_FOUND = 8,
    WM_E_HTTPC_BAD_REQUEST = 9,
    WM_E_HTTPC_TLS_NOT_ENABLED = 10,
    WM_E_HTTPC_SOCKET_ERROR = 11,
    WM_E_HTTPC_SOCKET_SHUTDOWN = 12,
    WM_E_HTTPC_SOCKET_TIMEOUT = 13,
} wm_httpc_errno;

typedef enum {
    HTTP_OPTIONS = 0,
    HTTP_GET = 1,
    HTTP_HEAD = 2,
    HTTP_POST = 3,
    HTTP_PUT = 4,
    HTTP_DELETE = 5,
    HTTP_TRACE = 6,
    HTTP_CONNECT = 7,
} http_method_t;

typedef enum {
    HTTP_VER_1_0 = 0,
    HTTP_VER_1_1 = 1,
} http_ver_t;

typedef enum {
    SESSION_ALLOC = 0,
    SESSION_INIT_DONE = 1,
    SESSION_PREPARE = 2,
    SESSION_REQ_DONE = 3,
    SESSION_RESP_DONE = 4,
    SESSION_DATA_IN_PROGRESS = 5,
    SESSION_COMPLETE = 6,
    SESSION_ERROR = 7,
    SESSION_RAW = 8,
} session_state_t;

typedef enum {
    STATE_STANDARD = 0,
    STATE_START_CHUNK = 1,
    STATE_BETWEEN_CHUNK = 2,
    STATE_END_CHUNK = 3,
    STATE_ERROR_CHUNK = 4,
} chunk_state_t;

// Header fields that prepare adds (bit flags).
typedef enum {
    HDR_ADD_DEFAULT_USER_AGENT = 1,
    HDR_ADD_CONN_KEEP_ALIVE = 2,
    HDR_ADD_CONN_CLOSE = 4,
    HDR_ADD_TYPE_CHUNKED = 8,
    HDR_ADD_CONTENT_TYPE_JSON = 16,
    HDR_ADD_CONTENT_TYPE_FORM_URLENCODE = 32,
    HRD_ADD_DOWNLOAD_RANGE = 64,
} http_hdr_field_sel_t;

// Session open flag: TLS even without the "https" scheme.
#define HTTPC_FLAG_TLS 1

#define HTTPC_BUF_SIZE 4096
#define HTTPC_HOST_MAX 255
#define HTTPC_USER_AGENT "RAVU_IOT_SDK"

typedef struct session_t* http_session_t;

// What the header read found. The texts point into the session's buffer and
// stay valid until the next request on the session or its close.
typedef struct {
    const CHAR_T* protocol;
    http_ver_t version;
    INT_T status_code;
    const CHAR_T* reason_phrase;
    const CHAR_T* server;
    const CHAR_T* p_accept_ranges;
    TIME_T modify_time;
    const CHAR_T* content_type;
    const CHAR_T* content_encoding;
    BOOL_T keep_alive_ack;
    INT_T keep_alive_timeout;
    INT_T keep_alive_max;
    BOOL_T chunked;
    UINT_T content_length;
} http_resp_t;

// Called at the end of prepare to add header fields with http_add_header.
typedef VOID_T (*HTTP_HEAD_ADD_CB)(http_session_t session, VOID_T* data);

typedef struct {
    http_method_t type;
    const CHAR_T* resource; // a path, or a whole URL whose path is taken
    http_ver_t version;
    const CHAR_T* content;
    INT_T content_len;
    HTTP_HEAD_ADD_CB add_head_cb;
    VOID_T* add_head_data;
    UINT_T download_offset;
    UINT_T download_size;
} http_req_t;

typedef struct {
    const CHAR_T* scheme;
    const CHAR_T* hostname;
    UINT_T portno;
    const CHAR_T* resource; // NULL when the URL has none
} parsed_url_t;

typedef struct {
    CHAR_T* name;
    CHAR_T* value;
} http_header_pair_t;

// Splits url into scheme, host, port (80 when absent) and resource, copying
// it into tmp_buf (which the parts then point into). 0; -1 when the buffer is
// too small, -2 for a missing scheme or a bad port.
INT_T http_parse_URL(const CHAR_T* url, CHAR_T* tmp_buf, INT_T tmp_buf_len, parsed_url_t* parsed_url);

// retry_cnt: socket-creation attempts (0 means 3).
INT_T http_open_session(http_session_t* handle, const CHAR_T* url, INT_T flags, INT_T retry_cnt);
INT_T http_prepare_req(http_session_t handle, const http_req_t* req, INT_T field_flags);
INT_T http_add_header(http_session_t handle, const http_req_t* req, const CHAR_T* name, const CHAR_T* value);
INT_T http_send_request(http_session_t handle, const http_req_t* req);
INT_T http_get_response_hdr(http_session_t handle, http_resp_t** resp);
INT_T http_get_response_hdr_value(http_session_t handle, const CHAR_T* header_name, CHAR_T** value);
INT_T http_get_response_hdr_all(http_session_t handle, http_header_pair_t* arr, INT_T* count);
// Body bytes read (> 0), 0 at the end of the body, or a negative code.
INT_T http_read_content(http_session_t handle, VOID_T* buf, UINT_T max_len);
// One chunk of a chunked request body; length 0 sends the last chunk.
INT_T httpc_write_chunked(http_session_t handle, const CHAR_T* data, INT_T len);
INT_T http_lowlevel_read(http_session_t handle, VOID_T* buf, UINT_T maxlen);
INT_T http_lowlevel_write(http_session_t handle, const VOID_T* buf, UINT_T len);
VOID_T http_close_session(http_session_t* handle);
// Every later wait of the session for bytes ends by *deadline_ms (monotonic
// ms, read at each wait: the caller may move it), then fails as a time-out.
// NULL: each wait its own HTTPC_RECV_WAIT_MS only.
VOID_T http_session_set_deadline(http_session_t handle, const uint64_t* deadline_ms);

// The session's state and chunk state (session_state_t, chunk_state_t).
INT_T http_session_state(http_session_t handle);
INT_T http_session_chunk_state(http_session_t handle);
