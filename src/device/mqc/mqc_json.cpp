/*
 * Member lookups that return NULL both for a missing member and for one of another JSON type, plus
 * an error log that masks the text's secrets first.
 */
#include "device/mqc/mqc_json.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"

const CHAR_T* mqc_json_str(const cJSON* obj, const CHAR_T* name)
{
    const cJSON* item = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

cJSON* mqc_json_obj(const cJSON* obj, const CHAR_T* name)
{
    cJSON* item = cJSON_GetObjectItem(obj, name);
    return cJSON_IsObject(item) ? item : nullptr;
}

const cJSON* mqc_json_num(const cJSON* obj, const CHAR_T* name)
{
    const cJSON* item = cJSON_GetObjectItem(obj, name);
    return cJSON_IsNumber(item) ? item : nullptr;
}

VOID_T mqc_log_masked(const CHAR_T* prefix, const CHAR_T* text)
{
    CHAR_T* masked = json_mask_secrets(text);
    // When masking yields NULL, only the prefix is logged, never the raw text.
    PR_ERR("%s%s", prefix, log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
}
