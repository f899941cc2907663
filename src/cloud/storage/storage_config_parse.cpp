/*
 * Reads the cloud's storage-configuration answers into the text fields and numbers of
 * CLOUD_CONFIG_S. Every text member goes through read_text, which copies only a string that fits
 * its field with the terminator, so a failed read leaves that field unchanged. Members are read in
 * table order and the first failure stops the rest, leaving the earlier ones written. The main
 * storage answer requires the credentials, bucket, endpoint, region, provider and mode, while the
 * detect and preset answers require only the token; an optional member still fails when it is too
 * long. A successful parse logs the answer with its secrets masked.
 */
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"
#include "cloud/api/cloud_api.h"
#include "cloud/storage/cloud_storage.h"

#include <cstdio>
#include <cstring>

namespace
{

// Seconds used when videoLongestTime is missing or outside its range.
constexpr UINT_T kDefaultVideoTime = 300;

// A member key paired with the config field it is copied into and that field's size.
struct Member {
    const CHAR_T* key;
    CHAR_T* dst;
    size_t size;
};

// Reads one text member; a missing one is -803 when required, else only logged.
OPERATE_RET read_text(const cJSON* obj, const Member& m, bool required)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, m.key);
    if (!cJSON_IsString(v) || v->valuestring == nullptr) {
        PR_ERR("fail to get value for key %s", m.key);
        // A missing optional member is logged but leaves its field as it was and does not stop the
        // reading.
        return required ? static_cast<OPERATE_RET>(OPRT_DB_JSON_TYPE) : OPRT_OK;
    }
    // The terminator needs a byte of its own, so a 64-byte field takes at most 63 characters.
    if (std::strlen(v->valuestring) >= m.size) {
        // The value may be a secret: only its key is named.
        PR_ERR("invalid key value %s for key %s", "******", m.key);
        return OPRT_DB_JSON_TYPE;
    }
    std::snprintf(m.dst, m.size, "%s", v->valuestring);
    return OPRT_OK;
}

OPERATE_RET read_all(const cJSON* obj, const Member* members, size_t n, bool required)
{
    for (size_t i = 0; i < n; ++i) {
        const OPERATE_RET ret = read_text(obj, members[i], required);
        if (ret != OPRT_OK) {
            return ret;
        }
    }
    return OPRT_OK;
}

OPERATE_RET error_code_of(const cJSON* result)
{
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(result, "errorCode");
    // An answer without errorCode counts as success; a non-text errorCode is passed on as an empty
    // text.
    if (code == nullptr) {
        return OPRT_OK;
    }
    const CHAR_T* text = cJSON_IsString(code) ? code->valuestring : "";
    PR_ERR("errorCode:%s", log_esc(text).s);
    return httpc_order_request_errcode_transfer(text);
}

// Expects a variable named config in scope; sizeof gives the byte size of the array field.
#define MEMBER(key, field)                                                                                   \
    Member                                                                                                   \
    {                                                                                                        \
        key, config->field, sizeof config->field                                                             \
    }

OPERATE_RET read_seven(CLOUD_CONFIG_S* config, const cJSON* result, bool required)
{
    const Member members[] = {MEMBER("ak", ak),
                              MEMBER("sk", sk),
                              MEMBER("expiration", expiration),
                              MEMBER("bucket", bucket),
                              MEMBER("endpoint", endpoint),
                              MEMBER("region", region),
                              MEMBER("provider", provider)};
    return read_all(result, members, sizeof members / sizeof members[0], required);
}

OPERATE_RET read_token(CLOUD_CONFIG_S* config, const cJSON* result)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(result, "token");
    // Unlike the other members, the token is required in every answer kind.
    if (!cJSON_IsString(v) || v->valuestring == nullptr) {
        PR_ERR("fail to get value for key token");
        return OPRT_DB_JSON_TYPE;
    }
    if (std::strlen(v->valuestring) >= sizeof config->token) {
        PR_ERR("invalid key value for key token");
        return OPRT_DB_JSON_TYPE;
    }
    std::snprintf(config->token, sizeof config->token, "%s", v->valuestring);
    return OPRT_OK;
}

// The token and the seven optional members of the detect and preset answers.
OPERATE_RET read_token_and_seven(CLOUD_CONFIG_S* config, const cJSON* result)
{
    const OPERATE_RET ret = read_token(config, result);
    return ret == OPRT_OK ? read_seven(config, result, false) : ret;
}

VOID_T log_config(const cJSON* result)
{
    CHAR_T* text = cJSON_PrintUnformatted(result);
    CHAR_T* masked = text != nullptr ? json_mask_secrets(text) : nullptr;
    // When printing or masking fails, an empty text is logged in place of the answer.
    PR_TRACE("storage config: %s", log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
    cJSON_free(text);
}

} // namespace

OPERATE_RET cloud_storage_config_parse(CLOUD_CONFIG_S* config, const cJSON* result, BOOL_T withvideostorage)
{
    if (config == nullptr || result == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // errorCode is checked first, so an error answer is never read as a configuration.
    OPERATE_RET ret = error_code_of(result);
    if (ret != OPRT_OK) {
        return ret;
    }
    ret = read_token(config, result);
    if (ret != OPRT_OK) {
        return ret;
    }
    if (withvideostorage) {
        const cJSON* t = cJSON_GetObjectItemCaseSensitive(result, "videoLongestTime");
        if (!cJSON_IsNumber(t)) {
            PR_ERR("fail to get value for key videoLongestTime");
        }
        // json_int_as accepts only 1 to 31535999. Anything it rejects, including a missing member,
        // sets 300.
        if (json_int_as<UINT_T>(t, 1, 86400 * 365 - 1, &config->video_time)) {
            PR_DEBUG("GET VIDEOLAST TIME :%d", config->video_time);
        } else {
            config->video_time = kDefaultVideoTime;
        }
    }
    ret = read_seven(config, result, true);
    if (ret == OPRT_OK) {
        // mode is read only after the seven members have succeeded.
        ret = read_text(result, MEMBER("mode", store_mode), true);
    }
    if (ret != OPRT_OK) {
        return ret;
    }
    const cJSON* paths = cJSON_GetObjectItemCaseSensitive(result, "pathConfig");
    // pathConfig is optional. A failure inside it returns after the token and credentials have
    // already been written.
    if (cJSON_IsObject(paths)) {
        const Member members[] = {MEMBER("mediaStor", media_path), MEMBER("log", log_path),
                                  MEMBER("detect", detect_path)};
        ret = read_all(paths, members, 3, false);
        if (ret != OPRT_OK) {
            return ret;
        }
    }
    log_config(result);
    return OPRT_OK;
}

OPERATE_RET cloud_detect_storage_config_parse(CLOUD_CONFIG_S* config, const cJSON* result)
{
    if (config == nullptr || result == nullptr) {
        return OPRT_INVALID_PARM;
    }
    OPERATE_RET ret = error_code_of(result);
    if (ret == OPRT_OK) {
        ret = read_token_and_seven(config, result);
    }
    if (ret != OPRT_OK) {
        return ret;
    }
    const cJSON* paths = cJSON_GetObjectItemCaseSensitive(result, "pathConfig");
    if (cJSON_IsObject(paths)) {
        const Member members[] = {MEMBER("log", log_path), MEMBER("detect", detect_path)};
        ret = read_all(paths, members, 2, false);
        if (ret != OPRT_OK) {
            return ret;
        }
    }
    const cJSON* msg = cJSON_GetObjectItemCaseSensitive(result, "msgType");
    if (cJSON_IsNumber(msg)) {
        // A number is taken as is. Otherwise a nonzero value from an earlier parse stays, for
        // example 2, and only 0 becomes 1.
        config->msg_type = msg->valueint;
    } else if (config->msg_type == 0) {
        config->msg_type = 1;
    }
    log_config(result);
    return OPRT_OK;
}

OPERATE_RET cloud_set_preset_storage_config(CLOUD_CONFIG_S* config, const cJSON* result)
{
    if (config == nullptr || result == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The preset answer is not checked for errorCode.
    const OPERATE_RET ret = read_token_and_seven(config, result);
    if (ret != OPRT_OK) {
        return ret;
    }
    const cJSON* paths = cJSON_GetObjectItemCaseSensitive(result, "pathConfig");
    if (cJSON_IsObject(paths)) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(paths, "preset");
        // When pathConfig is present, its preset member is required, unlike the path members of
        // the other answers.
        if (!cJSON_IsString(v)) {
            PR_ERR("fail to get value for key path");
            return OPRT_DB_JSON_TYPE;
        }
        if (std::strlen(v->valuestring) >= sizeof config->preset_path) {
            PR_ERR("invalid key value %s for key path", log_esc(v->valuestring).s);
            return OPRT_DB_JSON_TYPE;
        }
        std::snprintf(config->preset_path, sizeof config->preset_path, "%s", v->valuestring);
    }
    log_config(result);
    return OPRT_OK;
}

OPERATE_RET cloud_storage_restriction_parse(CLOUD_CONFIG_S* config, const cJSON* result)
{
    if (config == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A null result also ends here, since looking up a member of null finds nothing.
    const cJSON* storage = cJSON_GetObjectItemCaseSensitive(result, "storage");
    if (!cJSON_IsObject(storage)) {
        PR_ERR("fail to get storage restriction config");
        return OPRT_DB_JSON_TYPE;
    }
    const cJSON* mtu = cJSON_GetObjectItemCaseSensitive(storage, "mtu");
    if (!cJSON_IsNumber(mtu)) {
        PR_ERR("fail to get value for key mtu");
        return OPRT_DB_JSON_TYPE;
    }
    // mtu must be a whole number from 1 to 2147483647.
    if (!json_int_as<UINT_T>(mtu, 1, 0x7FFFFFFF, &config->mtu)) {
        PR_ERR("invalid key value %g for key mtu", mtu->valuedouble);
        return OPRT_DB_JSON_TYPE;
    }
    return OPRT_OK;
}

#undef MEMBER
