// Object-storage uploads: the storage configuration readers, one-shot and
// appended uploads into the configured bucket, each request signed the way its
// provider expects ("oss", "s3" Signature Version 4, "azure" block blobs with a
// shared-access token), and the picture post to the AI-detection server.
// No state of its own: every call works on the caller's CLOUD_CONFIG_S, which
// must not change while an upload runs (the header callback reads it).
#pragma once

#include "base/types.h"
#include "cloud/api/cloud_config.h"

#include <cJSON.h>

typedef enum {
    UPLOAD_PATH_MEDIA = 0,
    UPLOAD_PATH_LOG = 1,
    UPLOAD_PATH_DETECT = 2,
    UPLOAD_PATH_PRESET = 3,
    UPLOAD_PATH_FACE = 4,
} CLOUD_UPLOAD_PATH_E;

typedef enum {
    UPLOAD_METHOD_HTTP = 0,
    UPLOAD_METHOD_HTTPS = 1,
} CLOUD_UPLOAD_METHOD_E;

#define OPRT_CLOUD_PUT_STATUS (-943) // the store answered neither 200 nor 201
#define CLOUD_AI_ANSWER_MAX (1024U * 1024U)

// Readers of the cloud's storage configuration; -803 for a missing or oversize
// member (members read so far stay), the errorCode's own code, or the call's.
OPERATE_RET cloud_get_storage_config(CLOUD_CONFIG_S* config, BOOL_T withvideostorage);
OPERATE_RET cloud_get_detect_storage_config(CLOUD_CONFIG_S* config);
OPERATE_RET cloud_set_preset_storage_config(CLOUD_CONFIG_S* config, const cJSON* result);
OPERATE_RET cloud_get_storage_restriction_config(CLOUD_CONFIG_S* config);

// The answer parts of the readers, for answers the caller already holds.
OPERATE_RET cloud_storage_config_parse(CLOUD_CONFIG_S* config, const cJSON* result, BOOL_T withvideostorage);
OPERATE_RET cloud_detect_storage_config_parse(CLOUD_CONFIG_S* config, const cJSON* result);
OPERATE_RET cloud_storage_restriction_parse(CLOUD_CONFIG_S* config, const cJSON* result);

// One PUT of data into <path>/<file>; method is the scheme text ("http",
// "https"). 0; -2 bad input (before any request); -1 no session; -5 refused.
OPERATE_RET cloud_put_data_to_file(CLOUD_CONFIG_S* config, const CHAR_T* method, CLOUD_UPLOAD_PATH_E path,
                                   const CHAR_T* file, const CHAR_T* content_type, const BYTE_T* data,
                                   UINT_T len);
// One piece of a multi-piece upload ("oss": POST ?append&position=N to
// <file>1; "s3": PUT of <file><sque>); -2 for another provider, -1 failed.
OPERATE_RET cloud_append_post_data_to_file(CLOUD_CONFIG_S* config, const CHAR_T* method, INT_T path,
                                           const CHAR_T* file, const CHAR_T* content_type, const BYTE_T* data,
                                           UINT_T len, UINT_T position, INT_T sque);
// A local file uploaded in pieces through the append call; logSuf receives the
// piece numbers joined by commas (room for 128 bytes).
OPERATE_RET post_file_to_oss(CLOUD_CONFIG_S* config, const CHAR_T* method, INT_T path,
                             const CHAR_T* cFileLocalname, const CHAR_T* cFileUploadname,
                             const CHAR_T* content_type, CHAR_T* logSuf);
// POST of a picture to the AI server; the answer's "result" is detached into
// *result when result is given. start_time (the signed stamp, ms) 0 leaves out "t".
OPERATE_RET post_data_to_ai_server(const CHAR_T* url, SYS_TICK_T start_time, const CHAR_T* dev_id,
                                   const CHAR_T* sign_method, const CHAR_T* sign,
                                   const CHAR_T* pre_session_id, const CHAR_T* detect_type,
                                   const BYTE_T* data, UINT_T data_len, cJSON** result);

// Percent-encoding: letters, digits and "-_.~" stay, every other byte becomes
// "%XX" (upper-case hex). dest must hold 3 * maxSrcSize + 1 bytes. 0; -1 when
// src is longer than maxSrcSize (dest then ends where it stopped).
INT_T aos_url_encode(CHAR_T* dest, const CHAR_T* src, UINT_T maxSrcSize);
