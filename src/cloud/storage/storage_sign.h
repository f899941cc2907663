// The provider signatures of object-storage requests: the header fields a PUT
// (or the "oss" append POST) carries, computed from the configuration and the
// time. The HTTP client's header callback adds them while it writes the request.
#pragma once

#include "base/types.h"
#include "cloud/api/cloud_config.h"
#include "cloud/httpc/httpc.h"

#define STORAGE_SIGN_HEADERS_MAX 6
#define STORAGE_SIGN_VALUE_LEN 2560

typedef struct {
    CHAR_T name[32];
    CHAR_T value[STORAGE_SIGN_VALUE_LEN];
} STORAGE_HEADER_S;

typedef struct {
    STORAGE_HEADER_S fields[STORAGE_SIGN_HEADERS_MAX];
    UINT_T count;
} STORAGE_HEADERS_S;

// What the header callback signs besides the configuration: the verb and the
// canonical resource's subresource ("?append&position=N" or "").
typedef struct {
    const CLOUD_CONFIG_S* config;
    const CHAR_T* verb;
    const CHAR_T* subresource;
} STORAGE_SIGN_REQ_S;

// The header fields for the request at POSIX time now; 0 or -2 (missing
// input or a field that does not fit).
OPERATE_RET storage_sign_headers(const STORAGE_SIGN_REQ_S* req, TIME_T now, STORAGE_HEADERS_S* out);
// HTTP_HEAD_ADD_CB over a STORAGE_SIGN_REQ_S, signing at the current time.
VOID_T storage_sign_head_cb(http_session_t session, VOID_T* data);
