// The flat-JSON codec of the record store: a record is a table of members,
// each written as one JSON member and read back with cJSON.
#include "device_core/ws_db.h"

#include "base/crypto/base64.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// JSON escapes for '"', '\' and control characters. A raw quote in an id or
// URL made the whole record unparsable, and the next start lost the enrolment.
VOID_T append_escaped(std::string& out, const CHAR_T* s)
{
    for (; *s != '\0'; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                CHAR_T esc[8];
                snprintf(esc, sizeof(esc), "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<CHAR_T>(c);
            }
        }
    }
}

// Size of the member's text: the key, quotes and colon, the value (strings at
// their escaped length) and the separator.
size_t member_size(const QZ_DB_RW_S& f)
{
    // Only used to reserve the output string in wd_utils_serialize, so a low estimate costs a
    // reallocation and never changes the text written.
    const size_t key = strlen(f.key) + 2;
    switch (f.vt) {
    case VT_CHAR:
    case VT_BYTE:
    case VT_SHORT:
    case VT_USHORT:
    case VT_INT:
        return key + 17;
    case VT_BOOL:
        return key + 12;
    case VT_STRING: {
        std::string esc;
        append_escaped(esc, static_cast<const CHAR_T*>(f.val));
        // The string is escaped here too, so the estimate follows the escaped length that
        // write_member will append.
        return key + esc.size() + 6;
    }
    case VT_RAW:
        // Base64 length of f.len bytes: each started group of 3 bytes gives 4 characters, so 5
        // bytes take 4*((5+2)/3) = 8.
        return key + 4 * ((f.len + 2) / 3) + 6;
    default:
        return key;
    }
}

// The value of an integer member (32-bit members are signed on the wire).
int64_t int_value(const QZ_DB_RW_S& f)
{
    // Each type is read at its own width and sign or zero extended into int64_t, so a VT_CHAR byte
    // 0xFF prints as -1 and a VT_BYTE 0xFF as 255.
    switch (f.vt) {
    case VT_CHAR:
        return *static_cast<const int8_t*>(f.val);
    case VT_BYTE:
        return *static_cast<const uint8_t*>(f.val);
    case VT_SHORT:
        return *static_cast<const int16_t*>(f.val);
    case VT_USHORT:
        return *static_cast<const uint16_t*>(f.val);
    default:
        return *static_cast<const int32_t*>(f.val);
    }
}

// Appends "key":value followed by a comma; wd_utils_serialize turns the last comma into a space.
// Keys are copied as they are, so they must not need escaping.
OPERATE_RET write_member(std::string& out, const QZ_DB_RW_S& f)
{
    out += '"';
    out += f.key;
    out += "\":";
    CHAR_T num[24];
    switch (f.vt) {
    case VT_CHAR:
    case VT_BYTE:
    case VT_SHORT:
    case VT_USHORT:
    case VT_INT:
        snprintf(num, sizeof(num), "%lld", static_cast<long long>(int_value(f)));
        out += num;
        break;
    case VT_BOOL:
        out += *static_cast<const BOOL_T*>(f.val) != 0 ? "true" : "false";
        break;
    case VT_STRING: {
        const auto* s = static_cast<const CHAR_T*>(f.val);
        // An empty string is written as null, and read_member turns null back into an empty
        // string, so both forms round-trip.
        if (s[0] == '\0') {
            out += "null";
        } else {
            out += '"';
            append_escaped(out, s);
            out += '"';
        }
        break;
    }
    case VT_RAW:
        // Zero raw bytes likewise give null, which read_member reads back as f.len = 0.
        if (f.len == 0) {
            out += "null";
        } else {
            // One byte beyond the Base64 length is kept for a terminator; out takes the text
            // through c_str(), so it stops at the first NUL.
            std::string b64(4 * ((f.len + 2) / 3) + 1, '\0');
            ravu_base64_encode(static_cast<const BYTE_T*>(f.val), b64.data(), f.len);
            out += '"';
            out += b64.c_str();
            out += '"';
        }
        break;
    default:
        PR_ERR("type invalid %d", f.vt);
        // An unknown type aborts the whole record: wd_utils_serialize returns this code before
        // allocating anything.
        return OPRT_COM_ERROR;
    }
    out += ',';
    return OPRT_OK;
}

// Integer members: range-checked, then stored in the field (cleared first
// when the field is wider than the type).
OPERATE_RET read_number(const cJSON* item, QZ_DB_RW_S& f)
{
    // Any non-number, including a numeric string, is a type mismatch.
    if (!cJSON_IsNumber(item)) {
        return OPRT_DB_JSON_TYPE;
    }
    struct Range {
        int64_t lo, hi;
        size_t width;
    };
    // Indexed directly by f.vt: row i serves the type whose value is i, so this relies on VT_CHAR
    // through VT_INT being the values 0 to 4 in this order.
    static constexpr Range kRanges[] = {
        {-128, 127, 1}, {0, 255, 1}, {-32768, 32767, 2}, {0, 65535, 2}, {INT32_MIN, UINT32_MAX, 4}};
    const Range& r = kRanges[f.vt];
    int64_t n = 0;
    // A number out of range for a narrower type fails: 300 for VT_BYTE is refused. VT_INT accepts
    // both -1 and 4294967295, which store the same four bytes.
    if (!json_int_get(item, r.lo, r.hi, &n)) {
        if (f.vt != VT_INT) {
            return OPRT_COM_ERROR;
        }
        // A 32-bit member takes any number: cJSON's valueint is its integer
        // part, saturated, with no conversion of an out-of-range double.
        n = item->valueint;
    }
    // Clears the rest of a field wider than the type, so no old high bytes survive the narrow copy
    // below.
    if (f.len > r.width) {
        memset(f.val, 0, f.len);
    }
    // The low bytes of n are copied to the start of the field; a VT_CHAR of -1 becomes the byte
    // 0xFF.
    switch (r.width) {
    case 1: {
        const auto b = static_cast<uint8_t>(n);
        memcpy(f.val, &b, 1);
        break;
    }
    case 2: {
        const auto s = static_cast<uint16_t>(n);
        memcpy(f.val, &s, 2);
        break;
    }
    default: {
        const auto w = static_cast<uint32_t>(n);
        memcpy(f.val, &w, 4);
        break;
    }
    }
    return OPRT_OK;
}

OPERATE_RET read_member(const cJSON* item, QZ_DB_RW_S& f)
{
    switch (f.vt) {
    case VT_CHAR:
    case VT_BYTE:
    case VT_SHORT:
    case VT_USHORT:
    case VT_INT:
        return read_number(item, f);
    case VT_BOOL:
        if (!cJSON_IsBool(item)) {
            return OPRT_DB_JSON_TYPE;
        }
        *static_cast<BOOL_T*>(f.val) = cJSON_IsTrue(item) ? 1 : 0;
        return OPRT_OK;
    case VT_STRING: {
        if (cJSON_IsNull(item)) {
            static_cast<CHAR_T*>(f.val)[0] = '\0';
            return OPRT_OK;
        }
        if (!cJSON_IsString(item)) {
            return OPRT_DB_JSON_TYPE;
        }
        const size_t n = strlen(item->valuestring);
        // The field must hold the text and its NUL: a 10-character string needs an f.len of at
        // least 11.
        if (n + 1 > f.len) {
            return OPRT_COM_ERROR;
        }
        memcpy(f.val, item->valuestring, n + 1);
        return OPRT_OK;
    }
    case VT_RAW: {
        if (cJSON_IsNull(item)) {
            // This table entry's len becomes 0, telling the caller that no bytes were read.
            f.len = 0;
            return OPRT_OK;
        }
        if (!cJSON_IsString(item)) {
            return OPRT_DB_JSON_TYPE;
        }
        // Bounded by the field: an oversized text is refused, never written past it.
        const INT_T n = ravu_base64_decode_n(item->valuestring, static_cast<BYTE_T*>(f.val), f.len);
        return n < 0 ? OPRT_COM_ERROR : OPRT_OK;
    }
    default:
        PR_ERR("type invalid %d", f.vt);
        return OPRT_COM_ERROR;
    }
}

} // namespace

OPERATE_RET wd_utils_serialize(const QZ_DB_RW_S* fields, UINT_T count, CHAR_T** out, UINT_T* out_len)
{
    // fields may be null only when count is 0, which gives the text "{}".
    if ((count != 0 && fields == nullptr) || out == nullptr || out_len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Two bytes for the braces; member_size adds each member's estimate.
    size_t size = 2;
    for (UINT_T i = 0; i < count; ++i) {
        size += member_size(fields[i]);
    }
    std::string text;
    text.reserve(size);
    text += '{';
    for (UINT_T i = 0; i < count; ++i) {
        const OPERATE_RET rc = write_member(text, fields[i]);
        // A failing member ends the call with nothing allocated and *out untouched.
        if (rc != OPRT_OK) {
            return rc;
        }
    }
    if (count == 0) {
        text += '}';
    } else {
        // Replaces the last member's comma, giving for example {"a":1,"b":true } .
        text.back() = ' ';
        text += '}';
    }
    // The caller releases *out with wd_utils_free_outbuf; *out_len counts the text without its
    // NUL.
    auto* buf = static_cast<CHAR_T*>(Malloc(text.size() + 1));
    if (buf == nullptr) {
        PR_ERR("maloc fails %d", static_cast<INT_T>(text.size() + 1));
        return OPRT_MALLOC_FAILED;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    *out = buf;
    *out_len = static_cast<UINT_T>(text.size());
    return OPRT_OK;
}

OPERATE_RET wd_utils_free_outbuf(CHAR_T* buf)
{
    if (buf != nullptr) {
        Free(buf);
    }
    return OPRT_OK;
}

OPERATE_RET wd_utils_deserialize(const CHAR_T* text, QZ_DB_RW_S* fields, UINT_T count)
{
    // Unlike serializing, an empty table is refused here.
    if (text == nullptr || fields == nullptr || count == 0) {
        return OPRT_INVALID_PARM;
    }
    cJSON* root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("json parse fails");
        return OPRT_DB_JSON_PARSE;
    }
    OPERATE_RET rc = OPRT_OK;
    // The loop stops at the first member that fails; the fields after it keep whatever they held.
    for (UINT_T i = 0; i < count && rc == OPRT_OK; ++i) {
        QZ_DB_RW_S& f = fields[i];
        const cJSON* item = cJSON_GetObjectItem(root, f.key);
        // A member absent from the text zeroes its whole field, so a text without a newer member
        // reads that member as zero.
        if (item == nullptr) {
            memset(f.val, 0, f.len);
            continue;
        }
        rc = read_member(item, f);
    }
    // root owns every item, so it is deleted only after all members have been copied out.
    cJSON_Delete(root);
    if (rc != OPRT_OK) {
        PR_ERR("deserial fails %d", rc);
    }
    return rc;
}
