// The JSON record store: each layout through the independent Python reader and
// writer, the reader's refusals, escaping, and writes skipped when unchanged.
#include "device_env.h"

#include "base/kv/kv_storage.h"
#include "device_core/ws_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using devtest::member_names;
using devtest::members;
using devtest::StoreRoot;

std::string s(const char* text)
{
    return text;
}

class WsDbPeer : public ::testing::Test
{
protected:
    StoreRoot store;
};

// C++ writes every layout; Python reads member names, order and types.
TEST_F(WsDbPeer, LayoutsWrittenHereReadByPython)
{
    ASSERT_EQ(OPRT_OK, store.open());
    GW_BASE_IF_S bi{};
    strcpy(bi.uuid, "uuid0123456789abcdef");
    strcpy(bi.auth_key, "A1j9E2a6e2H3w2R3h7F0o6A6r1W6t4V9");
    bi.prod_test = TRUE;
    ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));

    GW_WORK_STAT_MAG_S wsm{};
    wsm.nc_tp = 4;
    wsm.stat = 2;
    // Filling all 32 bytes leaves no terminator in this loop; the zeroed struct from {} supplies
    // it at index 32, and 32 bytes are 10 full groups of 3 plus 2 left over, so 11 groups of 4
    // give 44 Base64 characters ending in one '='.
    memset(wsm.ssid, 'S', 32); // 32 characters -> 44 Base64 characters
    // Five bytes with an inner space make 2 Base64 groups, the 8 characters checked on the
    // "passwd" line below.
    strcpy(wsm.passwd, "pa ss");
    strcpy(wsm.token, "tok12345");
    ASSERT_EQ(OPRT_OK, wd_gw_wsm_write(&wsm));

    GW_DESC_IF_S di{};
    strcpy(di.sw_ver, "1.2.3");
    strcpy(di.product_key, "prodKey");
    di.sync = TRUE;
    di.attr_num = 1;
    di.attr[0].tp = 9;
    strcpy(di.attr[0].ver, "4.5");
    ASSERT_EQ(OPRT_OK, wd_gw_desc_if_write(&di));

    GW_ACTV_IF_S ai{};
    strcpy(ai.local_key, "0123456789abcdef");
    strcpy(ai.time_zone, "+08:00");
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_write(&ai));

    DEV_DESC_IF_S ddi{};
    strcpy(ddi.id, "dev1");
    // The top bit is set on purpose: the Python side reads this member as a signed 32-bit number,
    // so 0x80000001 comes out as -2147483647.
    ddi.uddd = 0x80000001u;
    ddi.bind = TRUE;
    ASSERT_EQ(OPRT_OK, wd_dev_if_write(&ddi));

    // py_records returns every record as the Python reader parsed it, keyed by record key, so
    // these checks don't rely on the C reader under test.
    auto recs = store.py_records();
    using Names = std::vector<std::string>;
    // member_names keeps the written order, so each list checks both order and presence; members
    // with empty values, such as ap_ssid, are still written.
    EXPECT_EQ((Names{"uuid", "auth_key", "ap_ssid", "ap_passwd", "country_code", "prod_test"}),
              member_names(recs["gw_bi"]));
    EXPECT_EQ(
        (Names{"nc_tp", "ssid", "passwd", "md", "random", "wfb64", "stat", "token", "region", "reg_key"}),
        member_names(recs["gw_wsm"]));
    // All four mst_tp/mst_ver pairs are written even though attr_num is 1.
    EXPECT_EQ((Names{"abi",      "id",        "swv",      "bv",        "pv",       "lpv",
                     "pk",       "cadv",      "cdv",      "dev_swv",   "s_id",     "dtp",
                     "sync",     "attr_num",  "mst_tp_0", "mst_ver_0", "mst_tp_1", "mst_ver_1",
                     "mst_tp_2", "mst_ver_2", "mst_tp_3", "mst_ver_3"}),
              member_names(recs["gw_di"]));
    EXPECT_EQ((Names{"key", "lckey", "h_url", "hs_url", "hs_psk", "mqm_url", "mqs_url", "mq_url", "time_z",
                     "s_time_z", "wx_app_id", "wx_uuid"}),
              member_names(recs["gw_ai"]));
    // A device record's key is "ddi-" followed by its id.
    EXPECT_EQ(17u, member_names(recs["ddi-dev1"]).size());

    auto bim = members(recs["gw_bi"]);
    EXPECT_EQ(s("str:\"uuid0123456789abcdef\""), bim["uuid"]);
    // An empty text is written as JSON null rather than "".
    EXPECT_EQ(s("null:null"), bim["ap_ssid"]); // empty string
    EXPECT_EQ(s("bool:true"), bim["prod_test"]);
    auto wm = members(recs["gw_wsm"]);
    EXPECT_EQ(s("str:\"U1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1M=\""), wm["ssid"]);
    EXPECT_EQ(s("str:\"cGEgc3M=\""), wm["passwd"]);
    // wfb64 is written as 1 alongside ssid and passwd, which appear here in Base64.
    EXPECT_EQ(s("int:1"), wm["wfb64"]);
    EXPECT_EQ(s("int:4"), wm["nc_tp"]);
    auto dm = members(recs["gw_di"]);
    // sync is written as an int while prod_test and bind are written as JSON booleans.
    EXPECT_EQ(s("int:1"), dm["sync"]);
    EXPECT_EQ(s("int:9"), dm["mst_tp_0"]);
    EXPECT_EQ(s("str:\"4.5\""), dm["mst_ver_0"]);
    auto dd = members(recs["ddi-dev1"]);
    EXPECT_EQ(s("bool:true"), dd["bind"]);
    EXPECT_EQ(s("int:-2147483647"), dd["uddd"]);

    // And each comes back whole.
    GW_WORK_STAT_MAG_S wsm2{};
    ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&wsm2));
    // The comparison is byte-for-byte, so both structs start zeroed and the read must restore
    // every field, including the Base64-decoded ssid and passwd.
    EXPECT_EQ(0, memcmp(&wsm, &wsm2, sizeof(wsm)));
    GW_DESC_IF_S di2{};
    ASSERT_EQ(OPRT_OK, wd_gw_desc_if_read(&di2));
    EXPECT_EQ(0, memcmp(&di, &di2, sizeof(di)));
    // An index of 0 starts the walk over device records; with a single device the first call
    // returns dev1.
    UINT_T index = 0;
    DEV_DESC_IF_S ddi2{};
    ASSERT_EQ(OPRT_OK, wd_dev_if_read(&index, &ddi2));
    EXPECT_EQ(0, memcmp(&ddi, &ddi2, sizeof(ddi)));
}

// Python writes the records; the reader here fills the C records.
TEST_F(WsDbPeer, LayoutsWrittenByPythonReadHere)
{
    // Records are seeded through the Python writer before open(), so the C side finds them already
    // in the store.
    ASSERT_TRUE(store.seed({
        {"gw_bi", R"({"uuid":"u1","auth_key":"k1","ap_ssid":null,"prod_test":false})"},
        {"gw_wsm", R"({"nc_tp":3,"ssid":"bXlu","passwd":"c2VjcmV0","md":0,"wfb64":1,"stat":2,"token":"t"})"},
        {"gw_di", R"({"abi":0,"id":"d1","swv":"1.0.0","pk":"Pk","sync":1,"attr_num":0})"},
        {"gw_ai", R"({"key":"k","lckey":"lk","time_z":"+01:00","dls_time":"AAEC","wx_uuid":"w"})"},
        {"other", R"({"key":"k","lckey":"lk","time_z":"-02:00","wx_uuid":"x"})"},
    }));
    ASSERT_EQ(OPRT_OK, store.open());
    GW_BASE_IF_S bi{};
    // Prefilling "XX" means an empty result proves the reader zeroes members absent from the JSON
    // rather than leaving old contents.
    strcpy(bi.country_code, "XX"); // a missing member reads as zero
    ASSERT_EQ(OPRT_OK, wd_gw_base_if_read(&bi));
    EXPECT_STREQ("u1", bi.uuid);
    EXPECT_STREQ("", bi.ap_ssid);
    EXPECT_STREQ("", bi.country_code);
    GW_WORK_STAT_MAG_S wsm{};
    ASSERT_EQ(OPRT_OK, wd_gw_wsm_read(&wsm));
    // wfb64 is 1 in this record, so ssid and passwd are Base64-decoded on read.
    EXPECT_STREQ("myn", wsm.ssid);
    EXPECT_STREQ("secret", wsm.passwd);
    EXPECT_EQ(2, wsm.stat);
    GW_DESC_IF_S di{};
    ASSERT_EQ(OPRT_OK, wd_gw_desc_if_read(&di));
    // An int 1 in sync reads back as TRUE.
    EXPECT_EQ(TRUE, di.sync);
    EXPECT_STREQ("Pk", di.product_key);
    // "gw_ai" with "dls_time", then a record without it read through the same table.
    GW_ACTV_IF_S ai{};
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_read(&ai));
    EXPECT_STREQ("+01:00", ai.time_zone);
    EXPECT_STREQ("w", ai.wx_uuid);
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_write(&ai));
    // Rewriting what was read leaves out dls_time, which the seeded record carried.
    EXPECT_EQ(0u, members(store.py_records()["gw_ai"]).count("dls_time")); // written without it
    // A gw_ai record without dls_time reads back through the same member table.
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_read(&ai));
    EXPECT_STREQ("w", ai.wx_uuid);
}

// A quote, a backslash and a control character in a text keep the record JSON.
TEST_F(WsDbPeer, StringsWithQuotesAndBackslashesStayParsable)
{
    ASSERT_EQ(OPRT_OK, store.open());
    GW_ACTV_IF_S ai{};
    const char* url = "https://h/a\"b\\c\x01\td";
    strcpy(ai.http_url, url);
    strcpy(ai.key, "\"");
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_write(&ai));
    const auto rec = store.py_records()["gw_ai"];
    // The check assumes py_records reports a record Python could not parse as the text
    // "unparsable".
    ASSERT_NE("unparsable", rec);
    EXPECT_EQ(s("str:\"https://h/a\\\"b\\\\c\\u0001\\td\""), members(rec)["h_url"]);
    GW_ACTV_IF_S back{};
    ASSERT_EQ(OPRT_OK, wd_gw_actv_if_read(&back));
    EXPECT_STREQ(url, back.http_url);
    EXPECT_STREQ("\"", back.key);
}

// wr_count in the Python-read header counts store writes: a repeat of identical content must leave
// it unchanged, while a changed uuid must move it.
TEST_F(WsDbPeer, UnchangedSaveWritesNothing)
{
    ASSERT_EQ(OPRT_OK, store.open());
    GW_BASE_IF_S bi{};
    strcpy(bi.uuid, "u");
    ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));
    const std::string before = store.py_header()["wr_count"];
    ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));
    EXPECT_EQ(before, store.py_header()["wr_count"]);
    strcpy(bi.uuid, "v");
    ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));
    EXPECT_NE(before, store.py_header()["wr_count"]);
}

TEST_F(WsDbPeer, DeviceRecordsVisitedOnceThenAbsent)
{
    // gw_bi among the device records must be skipped by the device walk.
    ASSERT_TRUE(store.seed({
        {"ddi-a", R"({"id":"a","tp":1})"},
        {"gw_bi", R"({"uuid":"u"})"},
        {"DDI-b", R"({"id":"b","tp":2})"}, // the prefix is matched without case
        {"ddi-c", R"({"id":"c","tp":3})"},
    }));
    ASSERT_EQ(OPRT_OK, store.open());
    UINT_T index = 0;
    std::string seen;
    DEV_DESC_IF_S d{};
    OPERATE_RET rc = OPRT_OK;
    // Each call advances index past the record it returned; the loop stops on the first non-OK
    // code.
    while ((rc = wd_dev_if_read(&index, &d)) == OPRT_OK) {
        seen += d.id;
    }
    // The end of the walk is reported as OPRT_KVS_KEY_NOT_FOUND, not as an empty record.
    EXPECT_EQ(OPRT_KVS_KEY_NOT_FOUND, rc);
    EXPECT_EQ("abc", seen);
    // After delete_all, a fresh walk from index 0 finds no device record at all.
    ASSERT_EQ(OPRT_OK, wd_dev_if_delete_all());
    index = 0;
    EXPECT_EQ(OPRT_KVS_KEY_NOT_FOUND, wd_dev_if_read(&index, &d));
}

// A 32-bit member takes any number as its integer value, saturated past the
// 32-bit range; nothing out of range is converted on the way.
TEST_F(WsDbPeer, ThirtyTwoBitMemberTakesAnyNumber)
{
    ASSERT_TRUE(store.seed({
        {"ddi-a", R"({"id":"a","uddd":4294967295})"},
        {"ddi-b", R"({"id":"b","uddd":-1})"},
        {"ddi-c", R"({"id":"c","uddd":1e300})"},
        {"ddi-d", R"({"id":"d","uddd":-1e300})"},
        {"ddi-e", R"({"id":"e","uddd":7.9})"},
    }));
    ASSERT_EQ(OPRT_OK, store.open());
    UINT_T index = 0;
    std::vector<UINT_T> got;
    DEV_DESC_IF_S d{};
    while (wd_dev_if_read(&index, &d) == OPRT_OK) {
        got.push_back(d.uddd);
    }
    // Values within the 32-bit range are stored as their bits: -1 becomes 4294967295. Values
    // beyond it saturate to the signed limits: 1e300 becomes 2147483647, and -1e300 becomes
    // 2147483648, the bits of the signed minimum. A fraction is cut, so 7.9 becomes 7.
    EXPECT_EQ((std::vector<UINT_T>{4294967295u, 4294967295u, 2147483647u, 2147483648u, 7u}), got);
}

// The reader's refusals, one record text at a time.
struct ReadCase {
    // name labels the case in test names and failure output; key picks both the record written and
    // the reader used; expect is the reader's return code.
    const char* name;
    const char* key;
    std::string json;
    OPERATE_RET expect;
};

// gtest prints this name instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class WsDbRead : public ::testing::TestWithParam<ReadCase>
{
};

// Any key other than the three matched goes to the gw_ai reader.
OPERATE_RET read_record(const char* key)
{
    if (strcmp(key, "gw_bi") == 0) {
        GW_BASE_IF_S r{};
        return wd_gw_base_if_read(&r);
    }
    if (strcmp(key, "gw_wsm") == 0) {
        GW_WORK_STAT_MAG_S r{};
        // The length checks run whatever the return code, so a refused read must not leave
        // overlong text either.
        const OPERATE_RET rc = wd_gw_wsm_read(&r);
        // Texts stay bounded by the record's fields.
        EXPECT_LE(strnlen(r.ssid, sizeof(r.ssid)), 32u);
        EXPECT_LE(strnlen(r.passwd, sizeof(r.passwd)), 64u);
        return rc;
    }
    if (strcmp(key, "gw_di") == 0) {
        GW_DESC_IF_S r{};
        return wd_gw_desc_if_read(&r);
    }
    GW_ACTV_IF_S r{};
    return wd_gw_actv_if_read(&r);
}

TEST_P(WsDbRead, Refusals)
{
    const ReadCase& c = GetParam();
    // Each case opens its own store, so no record carries over between cases.
    StoreRoot store;
    ASSERT_EQ(OPRT_OK, store.open());
    // kvs_write stores the raw text, bypassing the C serializer, so malformed JSON reaches the
    // reader unchanged.
    ASSERT_EQ(OPRT_OK, kvs_write(c.key, reinterpret_cast<const BYTE_T*>(c.json.data()), c.json.size()));
    EXPECT_EQ(c.expect, read_record(c.key));
}

// Base64 of 3 * groups bytes "AAA...".
std::string b64_of_groups(int groups)
{
    std::string out;
    for (int i = 0; i < groups; ++i) {
        // Each four-character group decodes to 3 bytes: 10 groups give 30 bytes, which fit
        // ssid[33], while 14 give 42, which do not.
        out += "QUFB";
    }
    return out;
}

// Unlike the 32-bit member, the u8 members refuse 300, huge, negative and fractional numbers; a
// member given the wrong JSON type, and text that is not JSON, fail with their own codes.
INSTANTIATE_TEST_SUITE_P(
    Table, WsDbRead,
    ::testing::Values(ReadCase{"u8_holding_300", "gw_wsm", R"({"nc_tp":300})", -1},
                      ReadCase{"u8_far_beyond", "gw_wsm", R"({"wfb64":6e62})", -1},
                      ReadCase{"u8_far_below", "gw_wsm", R"({"nc_tp":-1e300})", -1},
                      ReadCase{"u8_fraction", "gw_wsm", R"({"nc_tp":1.5})", -1},
                      ReadCase{"number_in_string_member", "gw_bi", R"({"uuid":5})", -803},
                      ReadCase{"string_in_number_member", "gw_wsm", R"({"stat":"2"})", -803},
                      ReadCase{"text_in_bool_member", "gw_bi", R"({"prod_test":"yes"})", -803},
                      ReadCase{"string_too_long", "gw_bi", R"({"country_code":"ABCDEFGH"})", -1},
                      ReadCase{"not_json", "gw_bi", "uuid=1", -802},
                      // Without "wfb64" the texts are taken as they stand, cut to 32 and 64.
                      ReadCase{"plain_wsm_texts_bounded", "gw_wsm",
                               R"({"ssid":"0123456789012345678901234567890123456789","passwd":")" +
                                   std::string(90, 'p') + R"("})",
                               0},
                      // 56 Base64 characters decode to 42 bytes, 96 to 72: past ssid[33] and passwd[65].
                      ReadCase{"oversized_base64_ssid", "gw_wsm",
                               R"({"wfb64":1,"ssid":")" + b64_of_groups(14) + R"("})", -1},
                      ReadCase{"oversized_base64_passwd", "gw_wsm",
                               R"({"wfb64":1,"passwd":")" + b64_of_groups(24) + R"("})", -1},
                      ReadCase{"base64_ssid_within_field", "gw_wsm",
                               R"({"wfb64":1,"ssid":")" + b64_of_groups(10) + R"("})", 0},
                      // "dls_time" holds 257 bytes; 344 Base64 characters decode to 258.
                      ReadCase{"oversized_raw_member", "gw_ai",
                               R"({"dls_time":")" + b64_of_groups(86) + R"("})", -1},
                      ReadCase{"invalid_sw_ver", "gw_di", R"({"swv":"v1.x"})", -1},
                      ReadCase{"invalid_dev_sw_ver", "gw_di", R"({"dev_swv":"1..2"})", -1},
                      ReadCase{"empty_is_fine", "gw_di", R"({})", 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(WsDbCodec, EmptyTableAndTypeOutOfRange)
{
    CHAR_T* out = nullptr;
    UINT_T len = 0;
    // A null table with a count of zero serializes to an empty object.
    ASSERT_EQ(OPRT_OK, wd_utils_serialize(nullptr, 0, &out, &len));
    EXPECT_STREQ("{}", out);
    wd_utils_free_outbuf(out);
    INT_T v = 0;
    // Type 8 lies outside the types the codec handles, so both directions return OPRT_COM_ERROR.
    QZ_DB_RW_S bad{"x", 8, &v, 4};
    EXPECT_EQ(OPRT_COM_ERROR, wd_utils_serialize(&bad, 1, &out, &len));
    EXPECT_EQ(OPRT_COM_ERROR, wd_utils_deserialize(R"({"x":1})", &bad, 1));
    // A null bytes member sets its count to 0; the written form ends "<value> }".
    BYTE_T raw[4] = {1, 2, 3, 4};
    // Four raw bytes make 2 Base64 groups, the second padded: 8 characters ending "==".
    QZ_DB_RW_S f{"r", VT_RAW, raw, 4};
    ASSERT_EQ(OPRT_OK, wd_utils_serialize(&f, 1, &out, &len));
    EXPECT_STREQ(R"({"r":"AQIDBA==" })", out);
    wd_utils_free_outbuf(out);
    // A null value for a raw member sets the caller's len to 0.
    ASSERT_EQ(OPRT_OK, wd_utils_deserialize(R"({"R":null})", &f, 1)); // member names ignore case
    EXPECT_EQ(0, f.len);
}

TEST(WsDbCodec, SchemaAndUserParamPassThrough)
{
    StoreRoot store;
    ASSERT_EQ(OPRT_OK, store.open());
    CHAR_T* text = nullptr;
    // The read fails for an absent schema too, before any write.
    EXPECT_EQ(-934, wd_dev_schema_read("sch1", &text)); // an absent schema too
    ASSERT_EQ(OPRT_OK, wd_dev_schema_write("sch1", R"({"id":1})"));
    ASSERT_EQ(OPRT_OK, wd_dev_schema_read("sch1", &text));
    EXPECT_STREQ(R"({"id":1})", text);
    // The schema text is handed over in a buffer released with wd_common_free_data.
    wd_common_free_data(reinterpret_cast<BYTE_T*>(text));
    // A zero length is refused with OPRT_INVALID_PARM.
    EXPECT_EQ(OPRT_INVALID_PARM, ws_db_user_param_write(reinterpret_cast<const BYTE_T*>("x"), 0));
    // The length is passed explicitly because the data starts with a zero byte; reading data[2]
    // back as 2 shows the bytes after it survive.
    ASSERT_EQ(OPRT_OK, ws_db_user_param_write(reinterpret_cast<const BYTE_T*>("\0\1\2"), 3));
    BYTE_T* data = nullptr;
    UINT_T len = 0;
    ASSERT_EQ(OPRT_OK, ws_db_user_param_read(&data, &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(2, data[2]);
    wd_common_free_data(data);
}

} // namespace
