// The JSON record store over the key-value store: a table-driven flat-JSON
// codec, the layouts of the device records, and pass-through operations for
// raw values and schemas. Codes: -2 missing argument, -3 no memory, -802
// unreadable JSON, -803 wrong JSON type, -1 value out of range or too long,
// -901 record absent, -934 the store refused a write, -935 the store failed
// to read.
#pragma once

#include "device_core/dc_errno.h"
#include "device_core/gw_records.h"

typedef BYTE_T VAR_TP_T;
enum : VAR_TP_T {
    VT_CHAR = 0,   // signed 8-bit
    VT_BYTE = 1,   // unsigned 8-bit
    VT_SHORT = 2,  // signed 16-bit
    VT_USHORT = 3, // unsigned 16-bit
    VT_INT = 4,    // 32-bit integer
    VT_BOOL = 5,   // 32-bit boolean
    VT_STRING = 6, // NUL-terminated text, len the capacity
    VT_RAW = 7,    // bytes as Base64, len the count to encode / the field capacity
};

// One JSON member of a record. For the integer types a len wider than the type
// clears the whole field before the value is stored (a u8 kept in a BOOL_T).
typedef struct {
    const CHAR_T* key;
    VAR_TP_T vt;
    VOID_T* val;
    USHORT_T len;
} QZ_DB_RW_S;

#define WS_DB_DEV_KEY_PREFIX "ddi"
#define WS_DB_USER_PARAM_KEY "user_param_key"

OPERATE_RET ws_db_init(const CHAR_T* dir, const BYTE_T* key, UINT_T key_len);
OPERATE_RET ws_db_uninit(VOID_T);

// Writer: *out is a new NUL-terminated text (free with wd_utils_free_outbuf),
// *out_len its length. Strings are written with JSON escapes.
OPERATE_RET wd_utils_serialize(const QZ_DB_RW_S* fields, UINT_T count, CHAR_T** out, UINT_T* out_len);
OPERATE_RET wd_utils_free_outbuf(CHAR_T* buf);
// Reader: fills the fields in order; the first failure ends the pass and the
// fields filled so far stay filled. A type-7 member that would decode past
// the field's len is refused with -1.
OPERATE_RET wd_utils_deserialize(const CHAR_T* text, QZ_DB_RW_S* fields, UINT_T count);

// Pass-through to the key-value store.
OPERATE_RET wd_common_write(const CHAR_T* key, const BYTE_T* value, UINT_T len);
OPERATE_RET wd_common_read(const CHAR_T* key, BYTE_T** value, UINT_T* len);
OPERATE_RET wd_common_free_data(BYTE_T* data);
OPERATE_RET wd_common_delete(const CHAR_T* key);
// A number rewritten on a command's road, for one fsync a write: kept in two
// slots beside the store (base/kv/kv_pair.h, its codes).
OPERATE_RET wd_pair_write(const CHAR_T* name, UINT64_T value);
OPERATE_RET wd_pair_read(const CHAR_T* name, UINT64_T* value);

OPERATE_RET wd_gw_base_if_write(const GW_BASE_IF_S* bi);
OPERATE_RET wd_gw_base_if_read(GW_BASE_IF_S* bi);
OPERATE_RET wd_gw_wsm_write(const GW_WORK_STAT_MAG_S* wsm);
OPERATE_RET wd_gw_wsm_read(GW_WORK_STAT_MAG_S* wsm);
// Reading checks sw_ver and dev_sw_ver with is_valid_version (-1).
OPERATE_RET wd_gw_desc_if_write(const GW_DESC_IF_S* di);
OPERATE_RET wd_gw_desc_if_read(GW_DESC_IF_S* di);
// Reading also accepts the retired member "dls_time" (decoded and dropped).
OPERATE_RET wd_gw_actv_if_write(const GW_ACTV_IF_S* ai);
OPERATE_RET wd_gw_actv_if_read(GW_ACTV_IF_S* ai);

// Decodes a stored text of the layout named by key ("gw_bi", "gw_wsm", "gw_di",
// "gw_ai" or "ddi") into the matching record; what each read above applies.
OPERATE_RET wd_record_decode(const CHAR_T* key, const CHAR_T* text, VOID_T* record);

OPERATE_RET wd_dev_if_write(const DEV_DESC_IF_S* ddi);
// Clears *ddi and reads the (*index)-th "ddi" record in slot order; *index
// advances on success; -901 when none is left.
OPERATE_RET wd_dev_if_read(UINT_T* index, DEV_DESC_IF_S* ddi);
OPERATE_RET wd_dev_if_delete_all(VOID_T);

// Schema texts under their schema id; *text is released with wd_common_free_data.
OPERATE_RET wd_dev_schema_write(const CHAR_T* key, const CHAR_T* text);
OPERATE_RET wd_dev_schema_read(const CHAR_T* key, CHAR_T** text);

OPERATE_RET ws_db_user_param_write(const BYTE_T* data, UINT_T len);
// *data is released with wd_common_free_data.
OPERATE_RET ws_db_user_param_read(BYTE_T** data, UINT_T* len);
