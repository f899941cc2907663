// The answer side of a cloud API call, apart so that it can be driven on its
// own (fuzzing): the front callback and what it needs to know of the request.
#pragma once

#include "cloud/httpc/http_inf.h"

#include <cJSON.h>

typedef struct {
    cJSON** pp_result;   // may be NULL
    BOOL_T verified_tls; // the request went over TLS with certificate verification
    // plat_tick_ms() when the request went out; without it the round trip is
    // unknown and an answer's time never steps the clock back.
    UINT_T sent_tick_ms;
    BOOL_T sent_tick_known;
} CLOUD_API_ANSWER_CTX_S;

// HTTP_INF_CB of every API call; hand->pri_data is a CLOUD_API_ANSWER_CTX_S
// and hand->p_decode_key the request's key.
OPERATE_RET __httpc_gw_common_cb(HTTP_INF_H_S* hand);

// Steps after the body is collected: parse, check and decrypt, set the clock,
// unpack. text is NUL-terminated.
OPERATE_RET cloud_api_answer_decode(const CHAR_T* text, const CHAR_T* key, const CLOUD_API_ANSWER_CTX_S* ctx);
