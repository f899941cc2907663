/*
 * Turns the cloud's data-point schema into DP_CNTL_S records in two passes. dp_schema_split scans
 * the whole text once and records where each top-level object starts and ends. dp_schema_parse_obj
 * then parses one such slice with cJSON and fills one record: descriptor fields come from read_dp,
 * the typed property from read_property, and enum names from read_enum. Strings and enum names are
 * copied into Malloc buffers owned by the record, so the cJSON tree can be deleted at once.
 * dp_schema_free releases those buffers, and a failed parse calls it itself.
 */
#include "device_core/dp_schema.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/log_esc.h"
#include "device_core/dev_cntl.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Upper bound for "maxlen"; a string buffer is maxlen + 1 bytes, so it is at most 65536 bytes.
constexpr INT_T kMaxLen = 65535;

const cJSON* member(const cJSON* obj, const CHAR_T* name)
{
    return cJSON_GetObjectItem(obj, name);
}

bool text_is(const cJSON* item, const CHAR_T* s)
{
    return cJSON_IsString(item) && strcmp(item->valuestring, s) == 0;
}

// "id": a number, or a text read as a decimal number; one byte (256 would
// bind as data point 0).
OPERATE_RET read_id(const cJSON* root, BYTE_T* id)
{
    const cJSON* item = member(root, "id");
    if (cJSON_IsNumber(item)) {
        if (!json_int_as<BYTE_T>(item, 0, 255, id)) {
            PR_ERR("dp id out of range %g", item->valuedouble);
            return OPRT_DB_JSON_TYPE;
        }
        return OPRT_OK;
    }
    // A text id goes through strtol base 10, so leading spaces and a sign are accepted and
    // anything after the digits is ignored: "12abc" binds 12. A text with no digits at all falls
    // through to the error below, as do a missing member and every other JSON type.
    if (cJSON_IsString(item)) {
        CHAR_T* end = nullptr;
        errno = 0;
        const long v = strtol(item->valuestring, &end, 10);
        if (end != item->valuestring) {
            // errno catches a value beyond long's range, and the range test keeps the cast to one
            // byte exact, so "300" is rejected rather than wrapped.
            if (errno != 0 || v < 0 || v > 255) {
                PR_ERR("dp id out of range %s", log_esc(item->valuestring).s);
                return OPRT_DB_JSON_TYPE;
            }
            *id = static_cast<BYTE_T>(v);
            return OPRT_OK;
        }
    }
    PR_ERR("get id null");
    return OPRT_DB_JSON_TYPE;
}

// "maxlen" of a string or bitmap: it sizes an allocation, so it is bounded.
OPERATE_RET read_maxlen(const cJSON* prop, INT_T* max_len)
{
    const cJSON* item = member(prop, "maxlen");
    if (!cJSON_IsNumber(item)) {
        PR_ERR("get maxlen null");
        return OPRT_DB_JSON_TYPE;
    }
    // Negative values and values above kMaxLen fail, so the bitmap branch's cast of this INT_T to
    // UINT_T is always exact.
    if (!json_int_as<INT_T>(item, 0, kMaxLen, max_len)) {
        PR_ERR("maxlen out of range %g", item->valuedouble);
        return OPRT_DB_JSON_TYPE;
    }
    return OPRT_OK;
}

OPERATE_RET read_enum(const cJSON* prop, DP_PROP_ENUM_S* e)
{
    const cJSON* range = member(prop, "range");
    if (range == nullptr) {
        PR_ERR("get range null");
        return OPRT_DB_JSON_TYPE;
    }
    const INT_T n = cJSON_GetArraySize(range);
    // An empty range, or a range that is not an array, is rejected, so cnt is at least 1 on
    // success.
    if (!cJSON_IsArray(range) || n <= 0) {
        PR_ERR("get array size error");
        return OPRT_DB_JSON_TYPE;
    }
    e->pp_enum = static_cast<CHAR_T**>(Malloc(sizeof(CHAR_T*) * static_cast<size_t>(n)));
    if (e->pp_enum == nullptr) {
        PR_ERR("malloc error");
        return OPRT_MALLOC_FAILED;
    }
    // The array is zeroed and cnt is set before any name is copied. If a later name is not a
    // string or its allocation fails, dp_schema_free walks all cnt slots and frees only the ones
    // already filled.
    memset(e->pp_enum, 0, sizeof(CHAR_T*) * static_cast<size_t>(n));
    e->cnt = n;
    for (INT_T i = 0; i < n; ++i) {
        const cJSON* name = cJSON_GetArrayItem(range, i);
        if (!cJSON_IsString(name)) {
            PR_ERR("get array null");
            return OPRT_DB_JSON_TYPE;
        }
        // Each name is copied with its terminator, so the record stays valid after the cJSON tree
        // is deleted.
        const size_t len = strlen(name->valuestring) + 1;
        e->pp_enum[i] = static_cast<CHAR_T*>(Malloc(len));
        if (e->pp_enum[i] == nullptr) {
            PR_ERR("malloc error");
            return OPRT_MALLOC_FAILED;
        }
        memcpy(e->pp_enum[i], name->valuestring, len);
    }
    return OPRT_OK;
}

OPERATE_RET read_property(const cJSON* root, DP_CNTL_S* dp)
{
    const cJSON* prop = member(root, "property");
    if (!cJSON_IsObject(prop)) {
        PR_ERR("get property null");
        return OPRT_DB_JSON_TYPE;
    }
    const cJSON* type = member(prop, "type");
    if (!cJSON_IsString(type)) {
        PR_ERR("get type null");
        return OPRT_DB_JSON_TYPE;
    }
    // Which union member is written depends on the type text. prop_tp is set first in each branch,
    // so dp_schema_free, which picks the member by prop_tp, can free whatever a failing branch
    // left behind.
    DP_PROP_VALUE_U& p = dp->prop;
    if (text_is(type, "bool")) {
        dp->dp_desc.prop_tp = PROP_BOOL;
    } else if (text_is(type, "value")) {
        dp->dp_desc.prop_tp = PROP_VALUE;
        const cJSON* max = member(prop, "max");
        const cJSON* min = member(prop, "min");
        if (!cJSON_IsNumber(max) || !cJSON_IsNumber(min)) {
            PR_ERR("get property null");
            return OPRT_DB_JSON_TYPE;
        }
        if (!json_int_as<INT_T>(max, INT32_MIN, INT32_MAX, &p.prop_value.max) ||
            !json_int_as<INT_T>(min, INT32_MIN, INT32_MAX, &p.prop_value.min)) {
            PR_ERR("min %g or max %g out of range", min->valuedouble, max->valuedouble);
            return OPRT_DB_JSON_TYPE;
        }
        // Absent or unreadable: 0, as an absent one always was.
        const cJSON* scale = member(prop, "scale");
        // Example: "scale": 2 gives 2, while an absent scale or one outside 0..65535 gives 0; step
        // is handled the same way within the SHORT_T range.
        if (!json_int_as<USHORT_T>(scale, 0, UINT16_MAX, &p.prop_value.scale)) {
            p.prop_value.scale = 0;
        }
        const cJSON* step = member(prop, "step");
        if (!json_int_as<SHORT_T>(step, INT16_MIN, INT16_MAX, &p.prop_value.step)) {
            p.prop_value.step = 0;
        }
    } else if (text_is(type, "string")) {
        dp->dp_desc.prop_tp = PROP_STR;
        // max_len is read straight into the union; if this fails, no buffer exists yet and value
        // stays null from the zeroing in dp_schema_parse_obj.
        const OPERATE_RET rc = read_maxlen(prop, &p.prop_str.max_len);
        if (rc != OPRT_OK) {
            return rc;
        }
        // One byte beyond max_len holds the terminator: maxlen 20 gives a 21-byte zeroed buffer,
        // which holds an empty string.
        p.prop_str.value = static_cast<CHAR_T*>(Malloc(static_cast<size_t>(p.prop_str.max_len) + 1));
        if (p.prop_str.value == nullptr) {
            PR_ERR("malloc error");
            return OPRT_MALLOC_FAILED;
        }
        memset(p.prop_str.value, 0, static_cast<size_t>(p.prop_str.max_len) + 1);
    } else if (text_is(type, "enum")) {
        dp->dp_desc.prop_tp = PROP_ENUM;
        // read_enum's result is this branch's result; on failure its partly filled names are left
        // for dp_schema_free.
        return read_enum(prop, &p.prop_enum);
    } else if (text_is(type, "bitmap")) {
        dp->dp_desc.prop_tp = PROP_BITMAP;
        INT_T max_len = 0;
        const OPERATE_RET rc = read_maxlen(prop, &max_len);
        // The local starts at 0, and a bitmap allocates nothing, so a failed read leaves nothing
        // to free.
        p.prop_bitmap.max_len = static_cast<UINT_T>(max_len);
        return rc;
    } else {
        PR_ERR("unknown property type %s", log_esc(type->valuestring).s);
        return OPRT_PROP_TYPE_UNKNOWN;
    }
    return OPRT_OK;
}

OPERATE_RET read_dp(const cJSON* root, DP_CNTL_S* dp, BOOL_T* passive)
{
    DP_DESC_IF_S& d = dp->dp_desc;
    // Members are read in a fixed order and the first failure stops parsing; only id and mode are
    // required.
    OPERATE_RET rc = read_id(root, &d.dp_id);
    if (rc != OPRT_OK) {
        return rc;
    }
    const cJSON* mode = member(root, "mode");
    if (!cJSON_IsString(mode)) {
        PR_ERR("get mode null");
        return OPRT_DB_JSON_TYPE;
    }
    // Any mode text other than "rw" or "ro", for example "wr" or "x", becomes write-only.
    d.mode = text_is(mode, "rw") ? M_RW : text_is(mode, "ro") ? M_RO : M_WR;
    // Only presence counts, so "passive": false also sets the flag.
    if (member(root, "passive") != nullptr) {
        *passive = TRUE; // marks the node only; the data point's own flag stays 0
    }
    const cJSON* trigger = member(root, "trigger");
    // A missing trigger, or the text "pulse", gives pulse; any other present value, including a
    // non-string, gives direct.
    d.trig_t = trigger == nullptr || text_is(trigger, "pulse") ? TRIG_PULSE : TRIG_DIRECT;
    const cJSON* stat = member(root, "stat");
    // stat: a missing member gives 0, "total" gives 2, and any other present value gives 1.
    d.stat = stat == nullptr ? 0 : text_is(stat, "total") ? 2 : 1;
    const cJSON* type = member(root, "type");
    // A present type other than "obj" ends parsing here with no property: "raw" gives raw and
    // every other value gives file. Only object data points read "property".
    if (type != nullptr && !text_is(type, "obj")) {
        d.type = text_is(type, "raw") ? T_RAW : T_FILE;
        return OPRT_OK;
    }
    d.type = T_OBJ;
    return read_property(root, dp);
}

} // namespace

OPERATE_RET dp_schema_split(const CHAR_T* schema, DP_SCHEMA_OBJ_S* objs, UINT_T max, UINT_T* cnt)
{
    if (schema == nullptr || objs == nullptr || cnt == nullptr) {
        return OPRT_INVALID_PARM;
    }
    UINT_T n = 0;
    INT_T depth = 0;
    bool in_string = false; // braces inside JSON strings do not count
    bool escaped = false;
    UINT_T start = 0;
    *cnt = 0;
    // One pass over the text. Characters outside the top-level objects, such as commas or
    // whitespace between them, are skipped.
    for (UINT_T i = 0; schema[i] != '\0'; ++i) {
        const CHAR_T c = schema[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            // A quote opens a string only inside an object, so a stray quote between objects does
            // not hide the braces after it.
            in_string = depth > 0;
        } else if (c == '{') {
            // start is taken at the outermost opening brace only; nested objects raise depth and
            // end up inside the same record.
            if (depth++ == 0) {
                start = i;
            }
        } else if (c == '}') {
            if (depth == 0) {
                PR_ERR("dp num parse invalid: unbalanced braces");
                return OPRT_SCHEMA_INVALID;
            }
            if (--depth == 0) {
                // The limit is tested before writing, so objs is never written past max. With max
                // 3, a fourth object fails and *cnt is left at 0.
                if (n == max) {
                    PR_ERR("dp num parse invalid %d", static_cast<INT_T>(n + 1));
                    return OPRT_SCHEMA_INVALID;
                }
                // Example: in {"a":"}"}{"b":1} the quoted brace is skipped, which gives the
                // records {0, 9} and {9, 7}.
                objs[n++] = {start, i - start + 1};
            }
        }
    }
    *cnt = n;
    // An object still open at the end, or text with no object at all, fails; *cnt still reports
    // how many objects were closed.
    if (depth != 0 || n == 0) {
        PR_ERR("dp num parse invalid %d", static_cast<INT_T>(n));
        return OPRT_SCHEMA_INVALID;
    }
    return OPRT_OK;
}

OPERATE_RET dp_schema_parse_obj(const CHAR_T* obj, UINT_T len, DP_CNTL_S* dp, BOOL_T* passive)
{
    if (obj == nullptr || dp == nullptr || passive == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Zeroing and the report defaults come before any check, so the record is in a known state
    // even when the call fails.
    memset(dp, 0, sizeof(*dp));
    // Defaults: a 60 s window with at most 200 reports in it.
    dp->rept_cntl.cir_time = 60;
    dp->rept_cntl.cir_rept_item_lmt = 200;
    if (len > DEV_DP_OBJ_LEN) {
        PR_ERR("dp object too long %d", static_cast<INT_T>(len));
        return OPRT_DB_JSON_PARSE;
    }
    // Inside the whole schema the slice is not terminated at its closing brace, so it is copied
    // into a std::string to give cJSON a terminated text of exactly len characters.
    const std::string text(obj, len);
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        PR_ERR("cjson is NULL %s", log_esc(text.c_str()).s);
        return OPRT_DB_JSON_PARSE;
    }
    const OPERATE_RET rc = read_dp(root, dp, passive);
    // The tree can be deleted at once, because every string kept in dp was copied out of it.
    cJSON_Delete(root);
    if (rc != OPRT_OK) {
        // Frees whatever read_dp allocated before it failed; the descriptor fields keep the values
        // already read.
        dp_schema_free(dp);
    }
    return rc;
}

VOID_T dp_schema_free(DP_CNTL_S* dp)
{
    // Raw and file data points own no buffers; for objects, prop_tp chooses which union member to
    // free.
    if (dp == nullptr || dp->dp_desc.type != T_OBJ) {
        return;
    }
    if (dp->dp_desc.prop_tp == PROP_STR && dp->prop.prop_str.value != nullptr) {
        Free(dp->prop.prop_str.value);
        // Pointers and cnt are reset, so a second call on the same record finds nothing left to
        // free.
        dp->prop.prop_str.value = nullptr;
    } else if (dp->dp_desc.prop_tp == PROP_ENUM && dp->prop.prop_enum.pp_enum != nullptr) {
        for (INT_T i = 0; i < dp->prop.prop_enum.cnt; ++i) {
            if (dp->prop.prop_enum.pp_enum[i] != nullptr) {
                Free(dp->prop.prop_enum.pp_enum[i]);
            }
        }
        Free(dp->prop.prop_enum.pp_enum);
        dp->prop.prop_enum.pp_enum = nullptr;
        dp->prop.prop_enum.cnt = 0;
    }
}
