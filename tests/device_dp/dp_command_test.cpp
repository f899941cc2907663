// The command path of the data-point engine: conversion by property type,
// members dropped or skipped, the answer to an all-unchanged command, query
// hand-off and serial numbers.
#include "dp_engine_env.h"

#include "base/queue/cmmod.h"
#include "common/wait_until.h"
#include "device/dp/smart_frame.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace dp_command_test
{

namespace
{

using dptest::Engine;
using dptest::events;

struct CmdCase {
    const char* name;
    std::string cmd;
    bool cached_true; // data point 1 holds true, confirmed by the cloud
    std::vector<std::string> want;
};

void PrintTo(const CmdCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandTable : public dptest::Engine, public ::testing::WithParamInterface<CmdCase>
{
};

// Posts a command and waits for the marker command that follows it, so the
// events of commands that deliver nothing are complete too.
std::vector<std::string> run(const std::string& text, DP_CMD_TYPE_E tp = DP_CMD_MQ)
{
    SF_GW_DEV_CMD_S cmd{tp, cJSON_Parse(text.c_str())};
    EXPECT_NE(nullptr, cmd.cmd_js);
    EXPECT_EQ(OPRT_OK, sf_send_gw_dev_cmd(&cmd));
    SF_GW_DEV_CMD_S marker{tp, cJSON_Parse(R"({"dps":{"5":6}})")};
    EXPECT_EQ(OPRT_OK, sf_send_gw_dev_cmd(&marker));
    EXPECT_TRUE(ravu_test::wait_until([] {
        const auto e = events();
        return !e.empty() && e.back().find("5:m6") != std::string::npos;
    }));
    auto e = events();
    e.pop_back();
    return e;
}

TEST_P(CommandTable, DeliversAsConverted)
{
    const CmdCase& c = GetParam();
    if (c.cached_true) {
        set_cache_bool(1, true, VALID_CLOUD);
    }
    EXPECT_EQ(c.want, run(c.cmd));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CommandTable,
    ::testing::Values(
        CmdCase{"unknown_id_loses_only_its_member",
                R"({"dps":{"1":true,"99":5,"x":1}})",
                false,
                {"obj 1 0 - 1:b1"}},
        // A value that does not fit its data point's declaration reaches no
        // handler; the other members of the command still do.
        CmdCase{"bool_number_refused", R"({"dps":{"1":1,"2":3}})", false, {"obj 1 0 - 2:v3"}},
        CmdCase{"bool_text_refused", R"({"dps":{"1":"yes"}})", false, {}},
        CmdCase{"bool_null_refused", R"({"dps":{"1":null}})", false, {}},
        CmdCase{"bool_false_taken", R"({"dps":{"1":false}})", false, {"obj 1 0 - 1:b0"}},
        CmdCase{"value_in_range", R"({"dps":{"2":10}})", false, {"obj 1 0 - 2:v10"}},
        CmdCase{"value_out_of_range_refused", R"({"dps":{"2":99}})", false, {}},
        // The declared range is 0..10: its ends are taken, one past each refused.
        CmdCase{"value_at_min_taken", R"({"dps":{"2":0}})", false, {"obj 1 0 - 2:v0"}},
        CmdCase{"value_one_past_max_refused", R"({"dps":{"2":11}})", false, {}},
        CmdCase{"value_negative_refused", R"({"dps":{"2":-1}})", false, {}},
        CmdCase{"value_beyond_32_bits_refused", R"({"dps":{"2":1e10}})", false, {}},
        CmdCase{"value_fraction_refused", R"({"dps":{"2":2.5}})", false, {}},
        CmdCase{"value_text_refused", R"({"dps":{"2":"3"}})", false, {}},
        CmdCase{"string_and_non_string", R"({"dps":{"3":"abc"}})", false, {"obj 1 0 - 3:sabc"}},
        CmdCase{"string_max_len_taken", R"({"dps":{"3":"12345678"}})", false, {"obj 1 0 - 3:s12345678"}},
        CmdCase{"string_beyond_max_len_refused", R"({"dps":{"3":"123456789"}})", false, {}},
        CmdCase{"string_number_refused", R"({"dps":{"3":5}})", false, {}},
        CmdCase{"enum_number_refused", R"({"dps":{"4":1}})", false, {}},
        CmdCase{"bitmap_within_width", R"({"dps":{"5":7}})", false, {"obj 1 0 - 5:m7"}},
        CmdCase{"bitmap_beyond_width_refused", R"({"dps":{"5":8}})", false, {}},
        CmdCase{"bitmap_negative_refused", R"({"dps":{"5":-1}})", false, {}},
        CmdCase{"bitmap_far_beyond_refused", R"({"dps":{"5":1e300}})", false, {}},
        CmdCase{"enum_name_to_index", R"({"dps":{"4":"hi"}})", false, {"obj 1 0 - 4:e1"}},
        CmdCase{"unknown_enum_dropped", R"({"dps":{"4":"mid","1":false}})", false, {"obj 1 0 - 1:b0"}},
        CmdCase{"unknown_enum_only", R"({"dps":{"4":"mid"}})", false, {}},
        CmdCase{"raw_base64_to_bytes",
                R"({"dps":{"6":"AQID","1":true}})",
                false,
                {"raw 6 010203", "obj 1 0 - 1:b1"}},
        CmdCase{"raw_number_and_file_skipped",
                R"({"dps":{"6":5,"7":"eA==","1":true}})",
                false,
                {"obj 1 0 - 1:b1"}},
        CmdCase{"other_device_and_ctype",
                R"({"devId":"sub1","ctype":2,"dps":{"1":true}})",
                false,
                {"obj 1 2 sub1 1:b1"}},
        CmdCase{"own_id_any_case", R"({"cid":"OWN1","ctype":9,"dps":{"1":true}})", false, {"obj 1 0 - 1:b1"}},
        // Transfer types are 0..3: one past the last is not taken.
        CmdCase{
            "ctype_one_past_three_not_taken", R"({"ctype":4,"dps":{"1":true}})", false, {"obj 1 0 - 1:b1"}},
        CmdCase{"all_unchanged_answered_first",
                R"({"dps":{"1":true}})",
                true,
                {R"(lan {"dps":{"1":true}})", "obj 1 0 - 1:b1"}},
        CmdCase{"all_unchanged_ctype3_answered_after",
                R"({"ctype":3,"dps":{"1":true}})",
                true,
                {"obj 1 3 - 1:b1", R"(lan {"dps":{"1":true}})"}},
        CmdCase{"one_changed_no_answer", R"({"dps":{"1":true,"2":3}})", true, {"obj 1 0 - 1:b1,2:v3"}},
        CmdCase{"never_reported_not_unchanged", R"({"dps":{"1":false}})", false, {"obj 1 0 - 1:b0"}},
        CmdCase{"unknown_device_dropped", R"({"devId":"nobody","dps":{"1":true}})", false, {}},
        // A data point named twice is read differently by first- and
        // last-wins readers: the whole command is refused.
        CmdCase{"named_twice_refused_whole", R"({"dps":{"1":true,"1":false}})", false, {}},
        CmdCase{"named_twice_among_others_refused_whole", R"({"dps":{"2":3,"1":true,"2":4}})", false, {}},
        CmdCase{"raw_named_twice_refused_whole", R"({"dps":{"6":"AQID","1":true,"6":"AQID"}})", false, {}},
        // Only the canonical decimal name is a data point's; others are dropped.
        CmdCase{"leading_zero_dropped", R"({"dps":{"01":true,"2":3}})", false, {"obj 1 0 - 2:v3"}},
        CmdCase{"leading_zeros_dropped", R"({"dps":{"002":3}})", false, {}},
        CmdCase{"plus_sign_dropped", R"({"dps":{"+1":true}})", false, {}},
        CmdCase{"minus_sign_dropped", R"({"dps":{"-1":true}})", false, {}},
        CmdCase{"leading_space_dropped", R"({"dps":{" 1":true}})", false, {}},
        CmdCase{"trailing_space_dropped", R"({"dps":{"1 ":true}})", false, {}},
        CmdCase{"decimal_point_dropped", R"({"dps":{"1.0":true}})", false, {}},
        CmdCase{"empty_name_dropped", R"({"dps":{"":true}})", false, {}},
        CmdCase{
            "zero_is_canonical_but_unknown", R"({"dps":{"0":true,"1":true}})", false, {"obj 1 0 - 1:b1"}}),
    [](const ::testing::TestParamInfo<CmdCase>& info) { return std::string(info.param.name); });

// A hundred repeats of one key are refused whole, with one log line: no
// answer, no handler (and nothing overruns under ASan).
TEST_F(Engine, RepeatedKeysBeyondSixtyFourAreRefusedWhole)
{
    set_cache_bool(1, true, VALID_CLOUD);
    std::string cmd = R"({"dps":{)";
    for (int i = 0; i < 100; ++i) {
        cmd += std::string(i > 0 ? "," : "") + R"("1":true)";
    }
    cmd += "}}";
    EXPECT_EQ(std::vector<std::string>{}, run(cmd));
}

TEST_F(Engine, QueryHandOff)
{
    // Ids are whole numbers 0 to 255; others are dropped, never cut to one.
    cJSON* ids = cJSON_Parse(R"([1,2,258,2.5,-1,"3",null,255,256])");
    cJSON* cids = cJSON_Parse(R"(["a","b"])");
    cJSON* none = cJSON_Parse("[]");
    EXPECT_EQ(OPRT_OK, sf_respone_obj_dp_query(cids, ids));
    EXPECT_EQ(OPRT_OK, sf_respone_obj_dp_query(nullptr, ids));
    EXPECT_EQ(OPRT_OK, sf_respone_obj_dp_query(nullptr, none));
    EXPECT_EQ(OPRT_INVALID_PARM, sf_respone_obj_dp_query(cids, nullptr));
    const std::vector<std::string> want{"query a 1,2,255", "query b 1,2,255", "query own1 1,2,255",
                                        "query own1 "};
    EXPECT_EQ(want, events());
    cJSON_Delete(ids);
    cJSON_Delete(cids);
    cJSON_Delete(none);
}

// Holds "cmmod" until released, so a command posted there cannot run.
std::atomic<bool> s_cmmod_held{false};
std::shared_future<void> s_cmmod_release;

void hold_cmmod(MESSAGE*)
{
    s_cmmod_held = true;
    s_cmmod_release.wait();
}

// The harness seam: with commands inline, the command has reached the
// application when the call returns, even with "cmmod" busy; off again,
// commands are posted as before.
TEST_F(Engine, InlineCommandsHaveRunWhenTheCallReturns)
{
    std::promise<void> release;
    s_cmmod_release = release.get_future().share();
    MSG_ID hold = 0;
    ASSERT_EQ(OPRT_OK, cmmod_get_free_msgid(&hold));
    ASSERT_EQ(OPRT_OK, cmmod_reg_msgcb(hold, hold_cmmod));
    static int token = 0;
    ASSERT_EQ(OPRT_OK, cmmod_post_msg(hold, &token, sizeof token));
    ASSERT_TRUE(ravu_test::wait_until([] { return s_cmmod_held.load(); }));

    sf_set_inline_cmds(TRUE);
    SF_GW_DEV_CMD_S cmd{DP_CMD_MQ, cJSON_Parse(R"({"dps":{"1":true,"2":99}})")};
    const OPERATE_RET rc = sf_send_gw_dev_cmd(&cmd);
    const std::vector<std::string> at_return = events();
    sf_set_inline_cmds(FALSE);
    release.set_value();
    EXPECT_EQ(OPRT_OK, rc);
    EXPECT_EQ(std::vector<std::string>{"obj 1 0 - 1:b1"}, at_return);
    ASSERT_TRUE(ravu_test::wait_until([] { return events().size() >= 1; }));
    dptest::clear_events();
    EXPECT_EQ(std::vector<std::string>{"obj 1 0 - 1:b0"}, run(R"({"dps":{"1":false}})"));
    cmmod_unreg_msgcb(hold);
}

TEST(SerialConcurrency, NeverRepeats)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<UINT_T>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i) {
                got[t].push_back(sf_get_serial_no());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<UINT_T> all;
    for (const auto& v : got) {
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
}

} // namespace

} // namespace dp_command_test
