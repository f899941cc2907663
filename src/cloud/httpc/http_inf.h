// The HTTP request front: one whole transaction per call (open, prepare,
// send, read the header, hand the body to the caller's callback, close) over
// HTTP/1.1, TLS chosen by the "https" scheme. No redirects, cookies, proxy or
// connection reuse. Any number of threads may run front calls at once.
#pragma once

#include "cloud/httpc/httpc.h"

// Front failures.
#define OPRT_HTTP_OS_ERROR (-704)
#define OPRT_HTTP_PARAM_OVERFLOW (-705)
#define OPRT_HTTP_OPEN_SESSION_FAILED (-706)
#define OPRT_HTTP_PREPARE_REQ_FAILED (-707)
#define OPRT_HTTP_SEND_REQ_FAILED (-708)
#define OPRT_HTTP_GET_RESP_FAILED (-711)
#define OPRT_HTTP_NOT_SUPPORT_RANGE (-719)

// Body-read function handed to the callback: bytes (> 0), 0 at the end, or a code.
typedef INT_T (*HTTP_INF_RECV)(VOID_T* hand, BYTE_T* buf, UINT_T len);

// What a front callback gets: the answer's framing and status, and the body reader.
typedef struct {
    BOOL_T chunked;
    UINT_T content_len;
    VOID_T* hand; // the session
    HTTP_INF_RECV recv;
    VOID_T* pri_data;
    INT_T status_code;
    const CHAR_T* p_decode_key;
} HTTP_INF_H_S;

// Called whatever the status code; its result is the front call's result.
typedef OPERATE_RET (*HTTP_INF_CB)(HTTP_INF_H_S* hand);

OPERATE_RET http_inf_client_get(const CHAR_T* url, HTTP_INF_CB cb, VOID_T* pri_data);
// file_size 0: the whole file; else the range [file_offset, file_offset + file_size).
OPERATE_RET http_inf_client_get_file(const CHAR_T* url, HTTP_INF_CB cb, VOID_T* pri_data, UINT_T file_offset,
                                     UINT_T file_size);
// The same, each wait for bytes after the connection (the header, every
// interim answer, the body) ending by *deadline_ms (see http_session_set_deadline).
OPERATE_RET http_inf_client_get_until(const CHAR_T* url, HTTP_INF_CB cb, VOID_T* pri_data,
                                      const uint64_t* deadline_ms);
OPERATE_RET http_inf_client_get_file_until(const CHAR_T* url, HTTP_INF_CB cb, VOID_T* pri_data,
                                           UINT_T file_offset, UINT_T file_size, const uint64_t* deadline_ms);
OPERATE_RET http_inf_client_post(const CHAR_T* url, HTTP_INF_CB cb, const BYTE_T* data, UINT_T len,
                                 HTTP_HEAD_ADD_CB add_head_cb, VOID_T* add_head_data,
                                 const CHAR_T* p_decode_key, VOID_T* pri_data);
OPERATE_RET http_inf_client_add_head_cb_post(const CHAR_T* url, HTTP_INF_CB cb, const BYTE_T* data,
                                             UINT_T len, HTTP_HEAD_ADD_CB add_head_cb, VOID_T* add_head_data,
                                             VOID_T* pri_data);
OPERATE_RET http_inf_client_put(const CHAR_T* url, HTTP_INF_CB cb, const BYTE_T* data, UINT_T len,
                                HTTP_HEAD_ADD_CB add_head_cb, VOID_T* add_head_data, VOID_T* pri_data);

// Body reads for callbacks (hand is HTTP_INF_H_S::hand); -1 for bad input.
INT_T http_recv_data(VOID_T* hand, BYTE_T* buf, UINT_T len);
