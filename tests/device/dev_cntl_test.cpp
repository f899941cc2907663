// The device list: schema binding codes, binding twice, unbinding with the
// deletion timer, and the device-type map.
#include "device_env.h"

#include "common/wait_until.h"
#include "device_core/dp_schema.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace dev_cntl_test
{

namespace
{

// A registered device with its control block up, over a store written here.
class DevList : public ::testing::Test
{
protected:
    // Runners and recording hooks are set up first, then the store is opened and given a uuid and
    // auth key, and only then is the control block initialised over it.
    void SetUp() override
    {
        devtest::start_runners();
        devtest::install_recording_hooks();
        ASSERT_EQ(OPRT_OK, store.open());
        GW_BASE_IF_S bi{};
        strcpy(bi.uuid, "u");
        strcpy(bi.auth_key, "a");
        ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));
        const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
        ASSERT_EQ(OPRT_OK, gw_cntl_init(&cfg, "pk", "1.0.0", "", 0, nullptr, 0));
    }
    // The teardown runs in the reverse order. The hooks are cleared last so that the recording
    // hooks do not carry over into the next test.
    void TearDown() override
    {
        gw_cntl_uninit();
        store.close();
        gw_cntl_set_hooks(nullptr);
    }
    // Every test device names schema "sch". The schema-replacement test stores its schema under
    // that id.
    static DEV_DESC_IF_S desc(const char* id)
    {
        DEV_DESC_IF_S d{};
        strcpy(d.id, id);
        strcpy(d.schema_id, "sch");
        return d;
    }
    devtest::StoreRoot store;
};

// Builds one read-write object data point, e.g. dp_obj(4, P) gives
// {"id":4,"mode":"rw","type":"obj","property":P}.
std::string dp_obj(int id, const std::string& property)
{
    return R"({"id":)" + std::to_string(id) + R"(,"mode":"rw","type":"obj","property":)" + property + "}";
}

// Concatenates n data points with no separator. Ids wrap at 250, so objects(254) repeats ids 0 to
// 3. Its expected success shows the limit falls on the count of objects, not on distinct ids.
std::string objects(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += dp_obj(i % 250, R"({"type":"bool"})");
    }
    return s;
}

// One schema case: its printed name, the schema text, and the code that binding it must return.
struct SchemaCase {
    const char* name;
    std::string schema;
    OPERATE_RET rc;
};

// Prints only the case name, so that failure messages and parameter listings do not dump whole
// schemas.
void PrintTo(const SchemaCase& c, std::ostream* os)
{
    *os << c.name;
}

class DevSchema : public DevList, public ::testing::WithParamInterface<SchemaCase>
{
};

// A node is listed, and dev_num is 1, only when binding returns OPRT_OK. A refused schema must
// leave the list empty.
TEST_P(DevSchema, BindCodes)
{
    const SchemaCase& c = GetParam();
    const DEV_DESC_IF_S d = desc("d1");
    EXPECT_EQ(c.rc, gw_lc_bind_device(&d, c.schema.c_str()));
    EXPECT_EQ(c.rc == OPRT_OK, get_dev_cntl("d1") != nullptr);
    EXPECT_EQ(c.rc == OPRT_OK ? 1u : 0u, get_gw_cntl()->dev_num);
}

// The fixed text around each pad totals 56 characters, so 1024 - 56 x's makes an object of exactly
// 1024 characters, which fails to parse, while 1023 binds. Out-of-range id, min, max and maxlen
// values are refused, but far-out scale and step are accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, DevSchema,
    ::testing::Values(
        SchemaCase{"objects_254", objects(254), 0},
        SchemaCase{"objects_255", objects(255), OPRT_SCHEMA_INVALID},
        SchemaCase{"empty", "", OPRT_SCHEMA_INVALID}, SchemaCase{"no_object", "[1,2]", OPRT_SCHEMA_INVALID},
        SchemaCase{"raw_without_property", R"({"id":3,"mode":"rw","type":"raw"})", 0},
        SchemaCase{"value_without_scale", dp_obj(4, R"({"type":"value","min":0,"max":10})"), 0},
        SchemaCase{"value_without_min", dp_obj(4, R"({"type":"value","max":10})"), OPRT_DB_JSON_TYPE},
        SchemaCase{"enum_empty_range", dp_obj(5, R"({"type":"enum","range":[]})"), OPRT_DB_JSON_TYPE},
        SchemaCase{"enum_name_not_text", dp_obj(5, R"({"type":"enum","range":["a",1]})"), OPRT_DB_JSON_TYPE},
        SchemaCase{"unknown_property_type", dp_obj(6, R"({"type":"float"})"), OPRT_PROP_TYPE_UNKNOWN},
        SchemaCase{"property_missing", R"({"id":6,"mode":"rw"})", OPRT_DB_JSON_TYPE},
        SchemaCase{"mode_missing", R"({"id":6,"property":{"type":"bool"}})", OPRT_DB_JSON_TYPE},
        SchemaCase{"string_maxlen_negative", dp_obj(7, R"({"type":"string","maxlen":-1})"),
                   OPRT_DB_JSON_TYPE},
        SchemaCase{"string_maxlen_70000", dp_obj(7, R"({"type":"string","maxlen":70000})"),
                   OPRT_DB_JSON_TYPE},
        SchemaCase{"string_maxlen_65535", dp_obj(7, R"({"type":"string","maxlen":65535})"), 0},
        SchemaCase{"string_without_maxlen", dp_obj(7, R"({"type":"string"})"), OPRT_DB_JSON_TYPE},
        SchemaCase{"bitmap_maxlen_70000", dp_obj(8, R"({"type":"bitmap","maxlen":70000})"),
                   OPRT_DB_JSON_TYPE},
        SchemaCase{"id_256", dp_obj(256, R"({"type":"bool"})"), OPRT_DB_JSON_TYPE},
        // Numbers no integer holds are refused without being converted.
        SchemaCase{"id_7e77", R"({"id":7e77,"mode":"rw","property":{"type":"bool"}})", OPRT_DB_JSON_TYPE},
        SchemaCase{"id_minus_7e77", R"({"id":-7e77,"mode":"rw","property":{"type":"bool"}})",
                   OPRT_DB_JSON_TYPE},
        SchemaCase{"id_fraction", R"({"id":3.5,"mode":"rw","property":{"type":"bool"}})", OPRT_DB_JSON_TYPE},
        SchemaCase{"id_text_beyond_long",
                   R"({"id":"99999999999999999999","mode":"rw","property":{"type":"bool"}})",
                   OPRT_DB_JSON_TYPE},
        SchemaCase{"string_maxlen_fraction", dp_obj(7, R"({"type":"string","maxlen":8.5})"),
                   OPRT_DB_JSON_TYPE},
        SchemaCase{"value_max_beyond_32_bits", dp_obj(4, R"({"type":"value","min":0,"max":1e10})"),
                   OPRT_DB_JSON_TYPE},
        SchemaCase{"value_min_far_beyond", dp_obj(4, R"({"type":"value","min":-1e300,"max":10})"),
                   OPRT_DB_JSON_TYPE},
        SchemaCase{"value_scale_and_step_far_beyond",
                   dp_obj(4, R"({"type":"value","min":0,"max":10,"scale":1e300,"step":-1e300})"), 0},
        SchemaCase{"id_as_text", R"({"id":"12","mode":"ro","property":{"type":"bool"}})", 0},
        SchemaCase{"id_missing", R"({"mode":"ro","property":{"type":"bool"}})", OPRT_DB_JSON_TYPE},
        SchemaCase{"brace_in_enum_name", dp_obj(9, R"({"type":"enum","range":["a{","b"]})"), 0},
        SchemaCase{"closing_brace_and_quote_in_enum_name",
                   dp_obj(9, R"({"type":"enum","range":["x}","y\"}{"]})"), 0},
        SchemaCase{"unbalanced_open", dp_obj(1, R"({"type":"bool"})") + R"({"id":2)", OPRT_SCHEMA_INVALID},
        SchemaCase{"unbalanced_close", "}" + dp_obj(1, R"({"type":"bool"})"), OPRT_SCHEMA_INVALID},
        SchemaCase{"object_1024_characters",
                   R"({"id":1,"mode":"rw","pad":")" + std::string(1024 - 56, 'x') +
                       R"(","property":{"type":"bool"}})",
                   OPRT_DB_JSON_PARSE},
        SchemaCase{"object_1023_characters",
                   R"({"id":1,"mode":"rw","pad":")" + std::string(1023 - 56, 'x') +
                       R"(","property":{"type":"bool"}})",
                   0},
        SchemaCase{"unreadable_object", R"({"id":1,"mode":})", OPRT_DB_JSON_PARSE}),
    [](const ::testing::TestParamInfo<SchemaCase>& info) { return std::string(info.param.name); });

// The schema mixes objects separated by a space and objects written back to back. Brace characters
// inside an enum name must not split an object.
TEST_F(DevList, BoundDataPointsAsDescribed)
{
    const DEV_DESC_IF_S d = desc("d2");
    const std::string schema =
        R"({"id":1,"mode":"ro","passive":true,"trigger":"direct","stat":"total","property":{"type":"value","min":-5,"max":50,"scale":1}})"
        R"( {"id":2,"mode":"wr","property":{"type":"enum","range":["a{","b"]}})"
        R"({"id":3,"mode":"rw","type":"raw"}{"id":4,"mode":"rw","property":{"type":"string","maxlen":8}})";
    ASSERT_EQ(OPRT_OK, gw_lc_bind_device(&d, schema.c_str()));
    DEV_CNTL_N_S* node = get_dev_cntl("d2");
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(4, node->dp_num);
    EXPECT_TRUE(node->attr.attach_dp_if);
    EXPECT_TRUE(node->attr.preprocess); // "passive" marks the node ...
    const DP_CNTL_S* v = get_dev_dp_cntl("d2", 1);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(0, v->dp_desc.passive); // ... not the data point
    EXPECT_EQ(M_RO, v->dp_desc.mode);
    EXPECT_EQ(TRIG_DIRECT, v->dp_desc.trig_t);
    // "stat":"total" is stored as 2.
    EXPECT_EQ(2, v->dp_desc.stat);
    EXPECT_EQ(-5, v->prop.prop_value.min);
    EXPECT_EQ(1, v->prop.prop_value.scale);
    // The value point starts with a report cycle of 60 and an item limit of 200. The schema sets
    // neither.
    EXPECT_EQ(60u, v->rept_cntl.cir_time);
    EXPECT_EQ(200u, v->rept_cntl.cir_rept_item_lmt);
    const DP_CNTL_S* e = get_dev_dp_cntl("d2", 2);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(M_WR, e->dp_desc.mode);
    ASSERT_EQ(2, e->prop.prop_enum.cnt);
    EXPECT_STREQ("a{", e->prop.prop_enum.pp_enum[0]);
    // A raw point binds from its top-level "type" even with no property.
    EXPECT_EQ(T_RAW, get_dev_dp_cntl("d2", 3)->dp_desc.type);
    EXPECT_EQ(8, get_dev_dp_cntl("d2", 4)->prop.prop_str.max_len);
    // Only the four described ids exist, so id 5 finds nothing.
    EXPECT_EQ(nullptr, get_dev_dp_cntl("d2", 5));
}

// Binding twice keeps the first node; unbinding hides it at once and the
// deletion timer frees it (names and buffers: ASan reports any leak).
TEST_F(DevList, BindTwiceThenUnbindAndDelete)
{
    const DEV_DESC_IF_S d = desc("d3");
    const std::string schema =
        dp_obj(1, R"({"type":"string","maxlen":16})") + dp_obj(2, R"({"type":"enum","range":["x","y"]})");
    ASSERT_EQ(OPRT_OK, gw_lc_bind_device(&d, schema.c_str()));
    DEV_CNTL_N_S* first = get_dev_cntl("d3");
    // The second bind returns OPRT_OK with a different schema, yet keeps the first node and a
    // count of 1.
    ASSERT_EQ(OPRT_OK, gw_lc_bind_device(&d, dp_obj(9, R"({"type":"bool"})").c_str()));
    EXPECT_EQ(first, get_dev_cntl("d3"));
    EXPECT_EQ(1u, get_gw_cntl()->dev_num);

    ASSERT_EQ(OPRT_OK, gw_lc_unbind_device("d3"));
    EXPECT_EQ(nullptr, get_dev_cntl("d3"));
    EXPECT_EQ(0u, get_gw_cntl()->dev_num);
    EXPECT_EQ(OPRT_OK, gw_lc_unbind_device("d3")); // unknown now: nothing to do
    EXPECT_EQ(OPRT_INVALID_PARM, gw_lc_unbind_device(nullptr));
    // Moving the test clock 2500 ms lets the deletion timer fire. Its work runs off the test
    // thread, so the list head is polled under gw_dev_lock.
    devtest::advance_clock_ms(2500);
    EXPECT_TRUE(ravu_test::wait_until([] {
        gw_dev_lock();
        const bool empty = get_gw_cntl()->dev == nullptr;
        gw_dev_unlock();
        return empty;
    }));
}

// A node bound without schema is replaced when its schema arrives.
TEST_F(DevList, SchemaReplacesNodeWithoutSchema)
{
    const DEV_DESC_IF_S d = desc("d4");
    // Binding with FALSE lists a bare node without data points. Repeating it succeeds and adds
    // nothing.
    ASSERT_EQ(OPRT_OK, gw_lc_bind_device_pk(&d, FALSE));
    EXPECT_EQ(OPRT_OK, gw_lc_bind_device_pk(&d, FALSE)); // already listed
    DEV_CNTL_N_S* bare = get_dev_cntl("d4");
    ASSERT_NE(nullptr, bare);
    EXPECT_FALSE(bare->attr.attach_dp_if);
    // Binding with TRUE reads the schema stored under the device's schema_id "sch". While none is
    // stored it returns -934.
    EXPECT_EQ(-934, gw_lc_bind_device_pk(&d, TRUE)); // no schema stored yet
    ASSERT_EQ(OPRT_OK, wd_dev_schema_write("sch", dp_obj(1, R"({"type":"bool"})").c_str()));
    ASSERT_EQ(OPRT_OK, gw_lc_bind_device_pk(&d, TRUE));
    DEV_CNTL_N_S* bound = get_dev_cntl("d4");
    ASSERT_NE(nullptr, bound);
    EXPECT_NE(bare, bound);
    EXPECT_TRUE(bound->attr.attach_dp_if);
    EXPECT_EQ(1u, get_gw_cntl()->dev_num);
    // The replaced bare node is not freed at once: it stays reachable and is only marked with
    // dev_delete 1.
    EXPECT_EQ(1, bare->dev_delete);
}

TEST(DevTypes, MapBothWays)
{
    // Each pair maps a local type to a cloud type and back, e.g. local 1 to cloud 9 and cloud 9 to
    // local 1.
    const int pairs[][2] = {{0, 0}, {1, 9}, {2, 3}, {3, 4}, {4, 1}};
    for (const auto& p : pairs) {
        EXPECT_EQ(p[1], get_cloud_dev_tpye(static_cast<DEV_TYPE_T>(p[0])));
        EXPECT_EQ(p[0], get_local_dev_tpye(p[1]));
    }
    // Local 5 and cloud 2 are unmapped and both give 0.
    EXPECT_EQ(0, get_cloud_dev_tpye(5));
    EXPECT_EQ(0, get_local_dev_tpye(2));
}

} // namespace

} // namespace dev_cntl_test
