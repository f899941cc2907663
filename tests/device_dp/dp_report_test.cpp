// The report side: range checks, unchanged values, forced and triggered
// reports, the rate limit per data point, state updates and packing. The
// MQTT channel is down here, so a sent report reaches the LAN and waits in
// state 1 for the re-sync.
#include "dp_engine_env.h"

#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "device/dp/smart_frame.h"
#include "device/dp/smart_frame_internal.h"

#include "common/wait_until.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace dp_report_test
{

namespace
{

using dptest::Engine;
using dptest::events;

class Report : public Engine
{
protected:
    void SetUp() override
    {
        Engine::SetUp();
        devtest::wifi().mode = WWM_STATION;
        devtest::set_station_ip("192.0.2.20");
    }
    static int pv(int id)
    {
        const DP_CNTL_S* dp = get_dev_dp_cntl("own1", static_cast<BYTE_T>(id));
        return dp != nullptr ? dp->pv_stat : -1;
    }
    static void set_str(int id, const char* v, int pv_stat)
    {
        DP_CNTL_S* dp = get_dev_dp_cntl("own1", static_cast<BYTE_T>(id));
        gw_dev_lock();
        strcpy(dp->prop.prop_str.value, v);
        dp->pv_stat = static_cast<DP_PV_STAT_E>(pv_stat);
        gw_dev_unlock();
    }
};

struct ReportCase {
    const char* name;
    std::string text;
    bool force;
    std::vector<std::string> want; // LAN texts
};

void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReportTable : public Report, public ::testing::WithParamInterface<ReportCase>
{
};

TEST_P(ReportTable, SendsWhatPasses)
{
    set_cache_bool(1, true, VALID_CLOUD);
    set_str(3, "ab", VALID_CLOUD);
    const ReportCase& c = GetParam();
    sf_obj_dp_report_async(nullptr, c.text.c_str(), c.force ? TRUE : FALSE);
    EXPECT_EQ(c.want, events());
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ReportTable,
    ::testing::Values(
        ReportCase{"unchanged_not_sent", R"({"1":true})", false, {}},
        ReportCase{"forced_sent", R"({"1":true})", true, {R"(lan {"dps":{"1":true}})"}},
        ReportCase{"trigger_sent_unchanged", R"({"3":"ab"})", false, {R"(lan {"dps":{"3":"ab"}})"}},
        ReportCase{"changed_sent", R"({"1":false,"2":10})", false, {R"(lan {"dps":{"1":false,"2":10}})"}},
        // A bool data point takes JSON true or false only, even when forced.
        ReportCase{"bool_given_one", R"({"1":1})", true, {}},
        ReportCase{"bool_given_zero", R"({"1":0})", true, {}},
        ReportCase{"bool_given_text_true", R"({"1":"true"})", true, {}},
        ReportCase{"bool_wrong_beside_good", R"({"1":1,"2":10})", true, {R"(lan {"dps":{"2":10}})"}},
        ReportCase{"value_out_of_range", R"({"2":11})", false, {}},
        ReportCase{"value_not_whole", R"({"2":2.5})", false, {}},
        ReportCase{"value_beyond_32_bits", R"({"2":1e10,"5":1})", false, {R"(lan {"dps":{"5":1}})"}},
        ReportCase{"bitmap_negative", R"({"5":-1})", false, {}},
        ReportCase{"bitmap_beyond_32_bits", R"({"5":4294967296})", false, {}},
        ReportCase{"bitmap_far_beyond", R"({"5":1e300})", false, {}},
        ReportCase{"bitmap_bit_31_taken", R"({"5":2147483648})", false, {R"(lan {"dps":{"5":2147483648}})"}},
        ReportCase{"value_not_number", R"({"2":"5"})", false, {}},
        ReportCase{"string_max_len_taken", R"({"3":"12345678"})", false, {R"(lan {"dps":{"3":"12345678"}})"}},
        ReportCase{"string_beyond_max_len", R"({"3":"123456789"})", false, {}},
        ReportCase{"enum_unknown_refused", R"({"4":"mid"})", false, {}},
        ReportCase{"enum_known", R"({"4":"hi"})", false, {R"(lan {"dps":{"4":"hi"}})"}},
        ReportCase{"write_only_and_file_skipped", R"({"8":true,"7":"eA==","6":"AQ=="})", true, {}}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// The cloud is unreachable: the value waits in state 1.
TEST_F(Report, UnconfirmedWaitsForResync)
{
    EXPECT_NE(OPRT_OK, sf_obj_dp_report_async(nullptr, R"({"1":true})", FALSE));
    EXPECT_EQ(VALID_ULING, pv(1));
    BOOL_T over = FALSE;
    CHAR_T* packed = sf_pack_local_obj_dp_data(get_dev_cntl("own1"), 0, TRUE, &over, FALSE);
    ASSERT_NE(nullptr, packed);
    EXPECT_STREQ(R"({"dps":{"1":true}})", packed);
    EXPECT_TRUE(over);
    Free(packed);
    ASSERT_EQ(OPRT_OK, sf_set_obj_dp_pv_stat(R"({"dps":{"1":true}})", VALID_CLOUD, TRUE));
    EXPECT_EQ(nullptr, sf_pack_local_obj_dp_data(get_dev_cntl("own1"), 0, TRUE, &over, FALSE));
}

// Two reports of one lock state in flight, true then false: the cloud's
// answer to the older one must not confirm the newer value, whether that one
// is still under way or was refused at once and waits for the re-sync.
TEST_F(Report, AnswerToAnOlderReportConfirmsOnlyItsOwnValue)
{
    struct Case {
        const char* name;
        DP_PV_STAT_E newer;
    };
    for (const Case& c : {Case{"newer refused", VALID_ULING}, Case{"newer under way", VALID_UL_ING}}) {
        SCOPED_TRACE(c.name);
        set_cache_bool(1, false, c.newer);
        ASSERT_EQ(OPRT_OK, sf_confirm_obj_dp_pv_stat(R"({"dps":{"1":true}})"));
        EXPECT_EQ(c.newer, pv(1));
        BOOL_T over = FALSE;
        CHAR_T* packed = sf_pack_local_obj_dp_data(get_dev_cntl("own1"), 0, TRUE, &over, FALSE);
        ASSERT_NE(nullptr, packed);
        EXPECT_STREQ(R"({"dps":{"1":false}})", packed); // the re-sync still sends it
        Free(packed);
        ASSERT_EQ(OPRT_OK, sf_confirm_obj_dp_pv_stat(R"({"dps":{"1":false}})"));
        EXPECT_EQ(VALID_CLOUD, pv(1));
    }
}

TEST_F(Report, NoNetworkRefusedAndKept)
{
    devtest::set_station_ip("");
    devtest::wifi().mode = WWM_STATION;
    ASSERT_EQ(GNS_UNVALID, get_gw_nw_status());
    EXPECT_EQ(-906, sf_obj_dp_report_async(nullptr, R"({"2":4})", FALSE));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(VALID_ULING, pv(2));
}

// 200 confirmed reports in 60 s: the 201st is dropped until the window ends.
TEST_F(Report, RateLimitPerDataPoint)
{
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(OPRT_OK, sf_set_obj_dp_pv_stat(R"({"dps":{"2":1}})", VALID_CLOUD, TRUE));
    }
    sf_obj_dp_report_async(nullptr, R"({"2":5})", TRUE);
    EXPECT_TRUE(events().empty());
    const TIME_T t0 = uni_time_get_posix();
    uni_time_set_posix(t0 + 61, 2);
    sf_obj_dp_report_async(nullptr, R"({"2":5})", TRUE);
    uni_time_set_posix(t0, 2);
    EXPECT_EQ(std::vector<std::string>{R"(lan {"dps":{"2":5}})"}, events());
}

// An unknown id stops the update: it and every later member keep their state.
TEST_F(Report, StateUpdateStopsAtUnknownId)
{
    set_cache_bool(1, true, VALID_UL_ING);
    sf_obj_dp_report_async(nullptr, R"({"2":3})", TRUE); // not confirmed: state 1
    const int before = pv(2);
    ASSERT_NE(VALID_CLOUD, before);
    sf_set_obj_dp_pv_stat(R"({"dps":{"1":true,"99":1,"2":3}})", VALID_CLOUD, FALSE);
    EXPECT_EQ(VALID_CLOUD, pv(1));
    EXPECT_EQ(before, pv(2));
}

// A long string re-syncs in rounds of about 300 bytes.
TEST_F(Report, PackingStopsNearMaxLen)
{
    set_cache_bool(1, true, VALID_ULING);
    set_str(3, "abcdefgh", VALID_ULING);
    BOOL_T over = TRUE;
    CHAR_T* packed = sf_pack_local_obj_dp_data(get_dev_cntl("own1"), 12, FALSE, &over, TRUE);
    ASSERT_NE(nullptr, packed);
    EXPECT_STREQ(R"({"1":true,"3":"abcdefgh"})", packed);
    EXPECT_FALSE(over);
    Free(packed);
}

} // namespace

namespace
{

class ReportConcurrency : public Report
{
};

// Application threads reporting, completions updating states, "cmmod"
// commands and the LAN's packing on one device: the cache is touched only
// under dev_mutex (TSan), and nothing is held across a send (no deadlock).
TEST_F(ReportConcurrency, ReportsCommandsCompletionsAndPacking)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const std::string text = R"({"2":)" + std::to_string((i + t) % 11) + R"(,"3":"s)" +
                                         std::to_string(i % 7) + R"("})";
                sf_obj_dp_report_async(nullptr, text.c_str(), i % 5 == 0 ? TRUE : FALSE);
            }
        });
    }
    threads.emplace_back([&stop] {
        while (!stop) {
            sf_set_obj_dp_pv_stat(R"({"dps":{"2":1,"3":"x"}})", VALID_CLOUD, TRUE);
            BOOL_T over = FALSE;
            Free(sf_pack_local_obj_dp_data(get_dev_cntl("own1"), 300, TRUE, &over, TRUE));
        }
    });
    for (int i = 0; i < 50; ++i) {
        SF_GW_DEV_CMD_S cmd{DP_CMD_LAN, cJSON_Parse(R"({"dps":{"2":4,"1":true}})")};
        if (sf_send_gw_dev_cmd(&cmd) != OPRT_OK) {
            cJSON_Delete(cmd.cmd_js);
        }
    }
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    EXPECT_TRUE(ravu_test::wait_until([] {
        const auto e = events();
        return std::count_if(e.begin(), e.end(),
                             [](const std::string& s) { return s.rfind("obj 0", 0) == 0; }) == 50;
    }));
}

} // namespace

} // namespace dp_report_test
