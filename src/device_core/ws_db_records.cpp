// The device records in the store and their member tables, and the
// pass-through operations for raw values and schemas.
#include "device_core/ws_db.h"

#include "base/crypto/base64.h"
#include "base/kv/kv_pair.h"
#include "base/kv/kv_storage.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "base/util/str_util.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace
{

// Store keys of the four gateway records; wd_record_decode also picks its decoder by comparing
// against these.
constexpr const CHAR_T* kGwBi = "gw_bi";
constexpr const CHAR_T* kGwWsm = "gw_wsm";
constexpr const CHAR_T* kGwDi = "gw_di";
constexpr const CHAR_T* kGwAi = "gw_ai";

// Sizes of the Base64 staging texts in WsmTexts: a 32-character SSID encodes to 4*((32+2)/3) = 44
// characters and a 64-character password to 88, both within these.
constexpr USHORT_T kWsmSsidText = 60;
constexpr USHORT_T kWsmPasswdText = 100;
// Room for the retired "dls_time" raw member, which decode_ai reads into a throwaway buffer.
constexpr USHORT_T kDlsTimeLen = 257;

// The member's whole size, so an array field gives its full length, including the room for the NUL
// that read_member requires.
template <typename T> constexpr USHORT_T cap(const T& field)
{
    return static_cast<USHORT_T>(sizeof(field));
}

// Casts away const for the writer: the tables are shared by both directions.
template <typename T> VOID_T* vp(const T* p)
{
    // Only the decoders write through these pointers, and they are given a non-const record.
    return const_cast<T*>(p);
}

// Serializes the table to flat JSON and stores it under key. The text is stored without its NUL,
// and the buffer is freed whether or not the write succeeds.
OPERATE_RET save_record(const CHAR_T* key, const QZ_DB_RW_S* fields, UINT_T count)
{
    if (key == nullptr || fields == nullptr || count == 0) {
        return OPRT_INVALID_PARM;
    }
    CHAR_T* text = nullptr;
    UINT_T len = 0;
    OPERATE_RET rc = wd_utils_serialize(fields, count, &text, &len);
    if (rc != OPRT_OK) {
        return rc;
    }
    rc = kvs_write(key, reinterpret_cast<const BYTE_T*>(text), len);
    wd_utils_free_outbuf(text);
    // Any store failure is reported as OPRT_DB_WRITE_FAIL after logging the store's own code.
    if (rc != OPRT_OK) {
        PR_ERR("kvs_write fails %s %d", log_esc(key).s, rc);
        return OPRT_DB_WRITE_FAIL;
    }
    return OPRT_OK;
}

// Reads the stored text of key and hands it to the layout's decoder.
template <typename R>
OPERATE_RET restore_record(const CHAR_T* key, OPERATE_RET (*decode)(const CHAR_T*, R*), R* rec)
{
    BYTE_T* data = nullptr;
    UINT_T len = 0;
    OPERATE_RET rc = kvs_read(key, &data, &len);
    if (rc == OPRT_KVS_KEY_NOT_FOUND) {
        // None stored yet (a factory device, or one just reset): the caller
        // makes it; logged once, by logged().
        return OPRT_KVS_KEY_NOT_FOUND;
    }
    if (rc != OPRT_OK) {
        PR_ERR("kvs_read fails %s %d", log_esc(key).s, rc);
        return OPRT_DB_READ_FAIL;
    }
    // decode writes straight into rec; data is released afterwards because every string member has
    // already been copied into the record.
    rc = decode(reinterpret_cast<const CHAR_T*>(data), rec);
    kvs_free_data(data);
    return rc;
}

// Returns rc unchanged; only the log level depends on it, so a missing record is a notice rather
// than an error.
OPERATE_RET logged(OPERATE_RET rc, const CHAR_T* what, const CHAR_T* verb)
{
    if (rc == OPRT_KVS_KEY_NOT_FOUND) {
        PR_NOTICE("%s %s: none stored", what, verb);
    } else if (rc != OPRT_OK) {
        PR_ERR("%s %s fails %d", what, verb, rc);
    } else {
        PR_DEBUG("%s %s success", what, verb);
    }
    return rc;
}

// The four attached-module members shared by "gw_di" and "ddi-" records.
constexpr const CHAR_T* kAttrTp[GW_ATTR_LMT] = {"mst_tp_0", "mst_tp_1", "mst_tp_2", "mst_tp_3"};
constexpr const CHAR_T* kAttrVer[GW_ATTR_LMT] = {"mst_ver_0", "mst_ver_1", "mst_ver_2", "mst_ver_3"};

// Fills the 8 members from `at` on.
VOID_T add_attrs(QZ_DB_RW_S* at, const GW_ATTACH_ATTR_T* attr)
{
    // Members alternate type and version: entry i goes to at[2*i] and at[2*i+1], so 2*GW_ATTR_LMT
    // slots from at are written.
    for (size_t i = 0; i < GW_ATTR_LMT; ++i) {
        // The type is one byte; the version is a text bounded by its array size.
        at[2 * i] = {kAttrTp[i], VT_BYTE, vp(&attr[i].tp), 1};
        at[2 * i + 1] = {kAttrVer[i], VT_STRING, vp(attr[i].ver), cap(attr[i].ver)};
    }
}

// Member order is only the write order; the reader finds members by key.
std::array<QZ_DB_RW_S, 6> bi_table(const GW_BASE_IF_S* bi)
{
    return {{{"uuid", VT_STRING, vp(bi->uuid), cap(bi->uuid)},
             {"auth_key", VT_STRING, vp(bi->auth_key), cap(bi->auth_key)},
             {"ap_ssid", VT_STRING, vp(bi->ap_ssid), cap(bi->ap_ssid)},
             {"ap_passwd", VT_STRING, vp(bi->ap_passwd), cap(bi->ap_passwd)},
             {"country_code", VT_STRING, vp(bi->country_code), cap(bi->country_code)},
             {"prod_test", VT_BOOL, vp(&bi->prod_test), cap(bi->prod_test)}}};
}

// "ssid" and "passwd" travel as texts (Base64 when "wfb64" is 1).
struct WsmTexts {
    // The record's ssid and passwd never go into the table directly: the writer stages Base64
    // here, and the reader decodes from here.
    CHAR_T ssid[kWsmSsidText];
    CHAR_T passwd[kWsmPasswdText];
    BYTE_T wfb64;
};

// ssid, passwd and wfb64 point into t and the rest into w, so t must outlive the serialize or
// deserialize call that uses the table.
std::array<QZ_DB_RW_S, 10> wsm_table(const GW_WORK_STAT_MAG_S* w, WsmTexts* t)
{
    return {{{"nc_tp", VT_BYTE, vp(&w->nc_tp), 1},
             {"ssid", VT_STRING, t->ssid, kWsmSsidText},
             {"passwd", VT_STRING, t->passwd, kWsmPasswdText},
             {"md", VT_BYTE, vp(&w->md), 1},
             {"random", VT_BYTE, vp(&w->random), 1},
             {"wfb64", VT_BYTE, &t->wfb64, 1},
             {"stat", VT_BYTE, vp(&w->stat), 1},
             {"token", VT_STRING, vp(w->token), cap(w->token)},
             {"region", VT_STRING, vp(w->region), cap(w->region)},
             {"reg_key", VT_STRING, vp(w->regist_key), cap(w->regist_key)}}};
}

std::array<QZ_DB_RW_S, 22> di_table(const GW_DESC_IF_S* di)
{
    // The 14 listed members fill slots 0 to 13, and the rest start value-initialized. "sync" uses
    // its field's size, so read_number clears any bytes past the first.
    std::array<QZ_DB_RW_S, 22> t{{{"abi", VT_BYTE, vp(&di->abi), 1},
                                  {"id", VT_STRING, vp(di->id), cap(di->id)},
                                  {"swv", VT_STRING, vp(di->sw_ver), cap(di->sw_ver)},
                                  {"bv", VT_STRING, vp(di->bs_ver), cap(di->bs_ver)},
                                  {"pv", VT_STRING, vp(di->prtl_ver), cap(di->prtl_ver)},
                                  {"lpv", VT_STRING, vp(di->lan_prtl_ver), cap(di->lan_prtl_ver)},
                                  {"pk", VT_STRING, vp(di->product_key), cap(di->product_key)},
                                  {"cadv", VT_STRING, vp(di->cad_ver), cap(di->cad_ver)},
                                  {"cdv", VT_STRING, vp(di->cd_ver), cap(di->cd_ver)},
                                  {"dev_swv", VT_STRING, vp(di->dev_sw_ver), cap(di->dev_sw_ver)},
                                  {"s_id", VT_STRING, vp(di->schema_id), cap(di->schema_id)},
                                  {"dtp", VT_BYTE, vp(&di->tp), 1},
                                  {"sync", VT_BYTE, vp(&di->sync), cap(di->sync)},
                                  {"attr_num", VT_BYTE, vp(&di->attr_num), 1}}};
    // 14 + 2*GW_ATTR_LMT must equal the array size of 22.
    add_attrs(t.data() + 14, di->attr);
    return t;
}

// The reader's table has "dls_time" (retired) after "s_time_z"; the writer's not.
std::array<QZ_DB_RW_S, 13> ai_table(const GW_ACTV_IF_S* ai, BYTE_T* dls_time)
{
    // dls_time sits at index 10. The writer passes nullptr for it, and ai_write_table drops it by
    // its VT_RAW type, so it is never serialized.
    return {{{"key", VT_STRING, vp(ai->key), cap(ai->key)},
             {"lckey", VT_STRING, vp(ai->local_key), cap(ai->local_key)},
             {"h_url", VT_STRING, vp(ai->http_url), cap(ai->http_url)},
             {"hs_url", VT_STRING, vp(ai->https_url), cap(ai->https_url)},
             {"hs_psk", VT_STRING, vp(ai->httpsPSK_url), cap(ai->httpsPSK_url)},
             {"mqm_url", VT_STRING, vp(ai->mq_meida_url), cap(ai->mq_meida_url)},
             {"mqs_url", VT_STRING, vp(ai->mq_tls_url), cap(ai->mq_tls_url)},
             {"mq_url", VT_STRING, vp(ai->mq_proto_url), cap(ai->mq_proto_url)},
             {"time_z", VT_STRING, vp(ai->time_zone), cap(ai->time_zone)},
             {"s_time_z", VT_STRING, vp(ai->summer_time_zone), cap(ai->summer_time_zone)},
             {"dls_time", VT_RAW, dls_time, kDlsTimeLen},
             {"wx_app_id", VT_STRING, vp(ai->wx_app_id), cap(ai->wx_app_id)},
             {"wx_uuid", VT_STRING, vp(ai->wx_uuid), cap(ai->wx_uuid)}}};
}

std::array<QZ_DB_RW_S, 17> ddi_table(const DEV_DESC_IF_S* d)
{
    std::array<QZ_DB_RW_S, 17> t{{{"id", VT_STRING, vp(d->id), cap(d->id)},
                                  {"sw_ver", VT_STRING, vp(d->sw_ver), cap(d->sw_ver)},
                                  {"s_id", VT_STRING, vp(d->schema_id), cap(d->schema_id)},
                                  {"pk", VT_STRING, vp(d->product_key), cap(d->product_key)},
                                  {"tp", VT_BYTE, vp(&d->tp), 1},
                                  {"bind", VT_BOOL, vp(&d->bind), cap(d->bind)},
                                  {"sync", VT_BOOL, vp(&d->sync), cap(d->sync)},
                                  {"uddd", VT_INT, vp(&d->uddd), cap(d->uddd)},
                                  {"attr_num", VT_BYTE, vp(&d->attr_num), 1}}};
    // The 9 listed members plus the 2*GW_ATTR_LMT members from add_attrs fill the 17 slots.
    add_attrs(t.data() + 9, d->attr);
    return t;
}

// Decodes a Base64 text into a text field, keeping room for its NUL.
OPERATE_RET decode_text(const CHAR_T* b64, CHAR_T* field, size_t field_size)
{
    // Zeroing first and decoding at most field_size - 1 bytes keeps a NUL at the end; a 33-byte
    // field takes at most 32 decoded bytes.
    memset(field, 0, field_size);
    const INT_T n = ravu_base64_decode_n(b64, reinterpret_cast<BYTE_T*>(field), field_size - 1);
    return n < 0 ? OPRT_COM_ERROR : OPRT_OK;
}

VOID_T copy_text(const CHAR_T* src, CHAR_T* field, size_t field_size)
{
    memset(field, 0, field_size);
    // Copies at most field_size - 1 characters, so a longer text is cut and the result always ends
    // in NUL.
    memcpy(field, src, strnlen(src, field_size - 1));
}

OPERATE_RET dev_key(const CHAR_T* id, CHAR_T (&key)[32])
{
    // n is the length snprintf needed, so n >= 32 means the key was cut. An id longer than 27
    // characters is refused, since "ddi-", 27 characters and the NUL make 32.
    const INT_T n = snprintf(key, sizeof(key), "ddi-%s", id);
    return n < 0 || static_cast<size_t>(n) >= sizeof(key) ? OPRT_INVALID_PARM : OPRT_OK;
}

OPERATE_RET decode_bi(const CHAR_T* text, GW_BASE_IF_S* bi)
{
    auto t = bi_table(bi);
    return wd_utils_deserialize(text, t.data(), t.size());
}

OPERATE_RET decode_wsm(const CHAR_T* text, GW_WORK_STAT_MAG_S* wsm)
{
    WsmTexts texts{};
    auto t = wsm_table(wsm, &texts);
    // A missing "wfb64" is zeroed by wd_utils_deserialize, so the texts are then copied as they
    // are.
    OPERATE_RET rc = wd_utils_deserialize(text, t.data(), t.size());
    if (rc != OPRT_OK) {
        return rc;
    }
    if (texts.wfb64 == 1) {
        // Bounded by the record's fields: 60 and 100 Base64 characters could
        // decode past ssid[33] and passwd[65].
        rc = decode_text(texts.ssid, wsm->ssid, sizeof(wsm->ssid));
        if (rc == OPRT_OK) {
            rc = decode_text(texts.passwd, wsm->passwd, sizeof(wsm->passwd));
        }
    } else {
        // Any wfb64 other than 1 treats the staged texts as plain text, cut to the record's field
        // sizes.
        copy_text(texts.ssid, wsm->ssid, sizeof(wsm->ssid));
        copy_text(texts.passwd, wsm->passwd, sizeof(wsm->passwd));
    }
    return rc;
}

OPERATE_RET decode_di(const CHAR_T* text, GW_DESC_IF_S* di)
{
    auto t = di_table(di);
    OPERATE_RET rc = wd_utils_deserialize(text, t.data(), t.size());
    // Versions are checked only when present, so an empty sw_ver or dev_sw_ver passes. A failing
    // one fails the read after the fields have already been filled.
    if (rc == OPRT_OK && di->sw_ver[0] != '\0' && !is_valid_version(di->sw_ver)) {
        PR_ERR("di->sw_ver:%s", log_esc(di->sw_ver).s);
        rc = OPRT_COM_ERROR;
    }
    if (rc == OPRT_OK && di->dev_sw_ver[0] != '\0' && !is_valid_version(di->dev_sw_ver)) {
        PR_ERR("di->dev_sw_ver:%s", log_esc(di->dev_sw_ver).s);
        rc = OPRT_COM_ERROR;
    }
    return rc;
}

OPERATE_RET decode_ai(const CHAR_T* text, GW_ACTV_IF_S* ai)
{
    // Receives the retired member's bytes, which are dropped when the function returns.
    std::array<BYTE_T, kDlsTimeLen> dls_time{};
    auto t = ai_table(ai, dls_time.data());
    return wd_utils_deserialize(text, t.data(), t.size());
}

OPERATE_RET decode_ddi(const CHAR_T* text, DEV_DESC_IF_S* ddi)
{
    auto t = ddi_table(ddi);
    return wd_utils_deserialize(text, t.data(), t.size());
}

// The null check, the save and its log line of a record's write.
template <typename R, size_t N>
OPERATE_RET write_layout(const CHAR_T* key, const R* rec, std::array<QZ_DB_RW_S, N> (*table)(const R*),
                         const CHAR_T* what)
{
    if (key == nullptr || rec == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // The table is built only after the null checks, because the table builders dereference rec.
    auto t = table(rec);
    return logged(save_record(key, t.data(), t.size()), what, "write");
}

template <typename R>
OPERATE_RET read_layout(const CHAR_T* key, R* rec, OPERATE_RET (*decode)(const CHAR_T*, R*),
                        const CHAR_T* what)
{
    // key is not checked here; every caller passes a constant key.
    if (rec == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    return logged(restore_record(key, decode, rec), what, "read");
}

// "gw_ai" is written without the retired "dls_time".
std::array<QZ_DB_RW_S, 12> ai_write_table(const GW_ACTV_IF_S* ai)
{
    // Built from the reader's table with no dls_time buffer; skipping the VT_RAW entry leaves
    // exactly 12 of the 13 members, in order.
    const auto t = ai_table(ai, nullptr);
    std::array<QZ_DB_RW_S, 12> written{};
    size_t n = 0;
    for (const auto& f : t) {
        if (f.vt != VT_RAW) {
            written[n++] = f;
        }
    }
    return written;
}

} // namespace

// Decodes a stored text by its key. Device records match only the prefix string itself, compared
// whole, and any other key is refused with OPRT_INVALID_PARM.
OPERATE_RET wd_record_decode(const CHAR_T* key, const CHAR_T* text, VOID_T* record)
{
    if (key == nullptr || text == nullptr || record == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (strcmp(key, kGwBi) == 0) {
        return decode_bi(text, static_cast<GW_BASE_IF_S*>(record));
    }
    if (strcmp(key, kGwWsm) == 0) {
        return decode_wsm(text, static_cast<GW_WORK_STAT_MAG_S*>(record));
    }
    if (strcmp(key, kGwDi) == 0) {
        return decode_di(text, static_cast<GW_DESC_IF_S*>(record));
    }
    if (strcmp(key, kGwAi) == 0) {
        return decode_ai(text, static_cast<GW_ACTV_IF_S*>(record));
    }
    if (strcmp(key, WS_DB_DEV_KEY_PREFIX) == 0) {
        return decode_ddi(text, static_cast<DEV_DESC_IF_S*>(record));
    }
    return OPRT_INVALID_PARM;
}

OPERATE_RET ws_db_init(const CHAR_T* dir, const BYTE_T* key, UINT_T key_len)
{
    const OPERATE_RET rc = kvs_init(dir, key, key_len);
    if (rc != OPRT_OK) {
        PR_ERR("kvs init fails %d", rc);
    }
    return rc;
}

OPERATE_RET ws_db_uninit(VOID_T)
{
    return kvs_uninit();
}

// These pass-throughs add no checks or logging, and the store's codes come back unchanged.
OPERATE_RET wd_common_write(const CHAR_T* key, const BYTE_T* value, UINT_T len)
{
    return kvs_write(key, value, len);
}

// Data from wd_common_read is released with wd_common_free_data.
OPERATE_RET wd_common_read(const CHAR_T* key, BYTE_T** value, UINT_T* len)
{
    return kvs_read(key, value, len);
}

OPERATE_RET wd_common_free_data(BYTE_T* data)
{
    return kvs_free_data(data);
}

OPERATE_RET wd_common_delete(const CHAR_T* key)
{
    return kvs_delete(key);
}

OPERATE_RET wd_pair_write(const CHAR_T* name, UINT64_T value)
{
    return kvs_pair_write(name, value);
}

OPERATE_RET wd_pair_read(const CHAR_T* name, UINT64_T* value)
{
    return kvs_pair_read(name, value);
}

OPERATE_RET wd_gw_base_if_write(const GW_BASE_IF_S* bi)
{
    return write_layout(kGwBi, bi, bi_table, "gw base");
}

OPERATE_RET wd_gw_base_if_read(GW_BASE_IF_S* bi)
{
    return read_layout(kGwBi, bi, decode_bi, "gw base");
}

OPERATE_RET wd_gw_wsm_write(const GW_WORK_STAT_MAG_S* wsm)
{
    if (wsm == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    WsmTexts texts{};
    // Only the text before the first NUL, and at most one byte less than the field, is encoded.
    // texts starts zeroed, so the staged Base64 is followed by a NUL while it is shorter than its
    // buffer.
    ravu_base64_encode(reinterpret_cast<const BYTE_T*>(wsm->ssid), texts.ssid,
                       static_cast<INT_T>(strnlen(wsm->ssid, sizeof(wsm->ssid) - 1)));
    ravu_base64_encode(reinterpret_cast<const BYTE_T*>(wsm->passwd), texts.passwd,
                       static_cast<INT_T>(strnlen(wsm->passwd, sizeof(wsm->passwd) - 1)));
    // Every write marks the texts as Base64, so decode_wsm takes its decoding branch for records
    // written here.
    texts.wfb64 = 1;
    auto t = wsm_table(wsm, &texts);
    return logged(save_record(kGwWsm, t.data(), t.size()), "gw_wsm", "write");
}

OPERATE_RET wd_gw_wsm_read(GW_WORK_STAT_MAG_S* wsm)
{
    return read_layout(kGwWsm, wsm, decode_wsm, "gw_wsm");
}

OPERATE_RET wd_gw_desc_if_write(const GW_DESC_IF_S* di)
{
    return write_layout(kGwDi, di, di_table, "gw_di");
}

OPERATE_RET wd_gw_desc_if_read(GW_DESC_IF_S* di)
{
    return read_layout(kGwDi, di, decode_di, "gw_di");
}

OPERATE_RET wd_gw_actv_if_write(const GW_ACTV_IF_S* ai)
{
    return write_layout(kGwAi, ai, ai_write_table, "gw_ai");
}

OPERATE_RET wd_gw_actv_if_read(GW_ACTV_IF_S* ai)
{
    return read_layout(kGwAi, ai, decode_ai, "gw_ai");
}

OPERATE_RET wd_dev_if_write(const DEV_DESC_IF_S* ddi)
{
    CHAR_T key[32];
    // A null record and an id too long for the key both end here with OPRT_INVALID_PARM.
    if (ddi == nullptr || dev_key(ddi->id, key) != OPRT_OK) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    return write_layout(key, ddi, ddi_table, "ddi");
}

OPERATE_RET wd_dev_if_read(UINT_T* index, DEV_DESC_IF_S* ddi)
{
    if (index == nullptr || ddi == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // Cleared first so that a failed read leaves no stale fields.
    memset(ddi, 0, sizeof(*ddi));
    BYTE_T* data = nullptr;
    UINT_T len = 0;
    // index is a cursor over the keys with the device prefix and is passed to kvs_fuzzy_read to
    // advance. Its failures are logged only at debug level and returned as they are.
    OPERATE_RET rc = kvs_fuzzy_read(WS_DB_DEV_KEY_PREFIX, index, &data, &len);
    if (rc != OPRT_OK) {
        PR_DEBUG("ddi fuzzy read fails %d", rc);
        return rc;
    }
    rc = decode_ddi(reinterpret_cast<const CHAR_T*>(data), ddi);
    kvs_free_data(data);
    return logged(rc, "ddi", "read");
}

OPERATE_RET wd_dev_if_delete_all(VOID_T)
{
    const OPERATE_RET rc = kvs_fuzzy_delete(WS_DB_DEV_KEY_PREFIX);
    if (rc != OPRT_OK) {
        PR_ERR("ddi fuzzy delete fails %d", rc);
    }
    return rc;
}

OPERATE_RET wd_dev_schema_write(const CHAR_T* key, const CHAR_T* text)
{
    if (key == nullptr || text == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // Schemas are stored with their NUL, unlike the JSON records, so the read buffer can be used
    // directly as text.
    const OPERATE_RET rc =
        kvs_write(key, reinterpret_cast<const BYTE_T*>(text), static_cast<UINT_T>(strlen(text) + 1));
    if (rc != OPRT_OK) {
        PR_ERR("schema write fails %s %d", log_esc(key).s, rc);
        return OPRT_DB_WRITE_FAIL;
    }
    return OPRT_OK;
}

OPERATE_RET wd_dev_schema_read(const CHAR_T* key, CHAR_T** text)
{
    if (key == nullptr || text == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    BYTE_T* data = nullptr;
    UINT_T len = 0;
    const OPERATE_RET rc = kvs_read(key, &data, &len);
    if (rc != OPRT_OK) {
        PR_ERR("schema read fails %s %d", log_esc(key).s, rc);
        return OPRT_DB_WRITE_FAIL;
    }
    *text = reinterpret_cast<CHAR_T*>(data);
    return OPRT_OK;
}

OPERATE_RET ws_db_user_param_write(const BYTE_T* data, UINT_T len)
{
    // An empty parameter block is refused rather than stored.
    if (data == nullptr || len == 0) {
        return OPRT_INVALID_PARM;
    }
    const OPERATE_RET rc = kvs_write(WS_DB_USER_PARAM_KEY, data, len);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_write err:%d", rc);
    }
    return rc;
}

OPERATE_RET ws_db_user_param_read(BYTE_T** data, UINT_T* len)
{
    if (data == nullptr || len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const OPERATE_RET rc = kvs_read(WS_DB_USER_PARAM_KEY, data, len);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_read err:%d", rc);
    }
    return rc;
}
