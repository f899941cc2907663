// The cloud's HTTP API: every call is one signed POST to an address ending in
// "/d.json" whose body is "data=" plus the upper-case hex of the AES-128-ECB
// ciphertext of a JSON object ending in "t". The answer is checked (its "t",
// its 16-digit "sign"), Base64/AES-decoded, sets the clock from its "t" and is
// unpacked: 0 with the detached "result", or the code of its "errorCode".
// Reentrant; each call opens its own connection.
#pragma once

#include "base/types.h"
#include "device_core/dc_errno.h"

#include <cJSON.h>

enum : OPERATE_RET {
    OPRT_HTTP_URL_H_CREATE_FAILED = -716, // URL builder
    OPRT_HTTPC_RECV_FAILED = -918,        // a failed read of the answer
    OPRT_GW_NOT_EXISTS = -927,            // "GATEWAY_NOT_EXISTS"
    OPRT_HTTPC_CONTENT_SHORT = -932,      // the answer ended before its announced length
    OPRT_HTTPC_RESP_UNKNOWN = -933,       // an errorCode without a code of its own
    OPRT_DEV_ID_ILLEGAL = -946,           // "DEV_ID_ILLEGAL"
    OPRT_DEV_RESET_FACTORY = -947,        // "DEVICE_HAS_RESET_FACTORY", "EXPIRE"
    OPRT_API_VERSION_WRONG = -948,        // "API_OR_API_VERSION_WRONG"
    OPRT_DEV_ALREADY_BIND = -949,         // "DEVICE_ALREADY_BIND"
    OPRT_ORDER_INVALID = -2002,           // storage and AI orders
    OPRT_REMOTE_API_FAILED = -2006,       // "REMOTE_API_RUN_UNKNOW_FAILED"
    OPRT_DEVICE_REMOVED = -2007,          // "DEVICE_REMOVED"
    OPRT_SIGNATURE_ERROR = -2008,         // "signature error"
    OPRT_DEVICE_IS_NOT_WRONG = -2009,     // "DEVICE_IS_NOT_WRONG"
    OPRT_WORK_NO_EXIST = -2010,           // "WORK_NO_ALREADY_EXIST"
};

// Largest answer body taken; a larger one is refused with -3 before any allocation.
#define CLOUD_API_ANSWER_MAX (1024U * 1024U)
// Room the request needs after the caller's body text.
#define CLOUD_API_BODY_ROOM 20

// One request. post_data (may be NULL: the body is then only the time) is a
// writable JSON object text in a buffer of data_total_len bytes with at least
// 20 bytes of room; its closing brace is replaced by ,"t":T}. Values that go
// into the URL unencoded (api_name, api_ver, uuid, devid, p_head_other) must
// hold no whitespace, control character, "&", "#" or "%" (-2). The answer's
// "result" is detached into *pp_result (NULL when there is none; the caller
// deletes it). Codes: -2, -3, -716, the front's -706..-719, -918, -932, -802,
// -803, -1 (bad signature, unsigned answer without verified TLS, unreadable
// result) and the errorCode table.
OPERATE_RET __iot_common_post(const CHAR_T* url, const CHAR_T* api_name, const CHAR_T* api_ver,
                              const CHAR_T* uuid, const CHAR_T* aes_key, const CHAR_T* devid,
                              CHAR_T* post_data, UINT_T data_total_len, const CHAR_T* p_head_other,
                              cJSON** pp_result);

// The same to http_url() under the device key gw_actv.key.
OPERATE_RET httpc_common_post_no_remalloc(const CHAR_T* api_name, const CHAR_T* api_ver, const CHAR_T* uuid,
                                          const CHAR_T* devid, CHAR_T* post_data, UINT_T data_total_len,
                                          const CHAR_T* p_head_other, cJSON** pp_result);
// Copies post_data into a buffer 30 bytes longer first (-3 out of memory).
OPERATE_RET httpc_common_post(const CHAR_T* api_name, const CHAR_T* api_ver, const CHAR_T* uuid,
                              const CHAR_T* devid, const CHAR_T* post_data, const CHAR_T* p_head_other,
                              cJSON** pp_result);
// The SDK's wrappers: certificate mode for the next connection, then the shorthands.
OPERATE_RET iot_httpc_common_post(const CHAR_T* api_name, const CHAR_T* api_ver, const CHAR_T* uuid,
                                  const CHAR_T* devid, const CHAR_T* post_data, const CHAR_T* p_head_other,
                                  cJSON** pp_result);
OPERATE_RET iot_httpc_common_post_no_remalloc(const CHAR_T* api_name, const CHAR_T* api_ver,
                                              const CHAR_T* uuid, const CHAR_T* devid, CHAR_T* post_data,
                                              UINT_T data_total_len, const CHAR_T* p_head_other,
                                              cJSON** pp_result);

// gw_actv.https_url when set, else gw_actv.http_url, else "".
const CHAR_T* http_url(VOID_T);
// The same, selecting certificate mode when it returns the HTTPS address.
const CHAR_T* http_active_url(VOID_T);

// The SDK code of an errorCode string (compared case-insensitively).
OPERATE_RET httpc_order_request_errcode_transfer(const CHAR_T* error_code);
OPERATE_RET __httpc_gw_extra_erro_code_tranfer(const CHAR_T* error_code);
