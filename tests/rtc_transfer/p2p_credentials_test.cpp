// The P2P credentials against the API double and its P2P plugin: when the
// configuration is fetched, how it is read, the password made, reported and
// kept, the MQTT permit and the reset hook.
#include "common/file_util.h"
#include "device/device_hooks.h"
#include "device/enrol/enrol_hooks.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "rtc/transfer/phone/p2p_credentials.h"
#include "transfer_env.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{

using transfertest::CredEnv;
using transfertest::P2pCloud;

// Records are stored with a trailing NUL, so every write appends it and every read is compared
// with it.
const std::string kNul(1, '\0');

// Each test builds its own CredEnv but shares the process-wide cloud double, whose counters show
// how many requests the code under test made.
class P2pCredentialsPeer : public ::testing::Test
{
protected:
    CredEnv env_;
    P2pCloud& cloud_ = P2pCloud::get();
};

TEST_F(P2pCredentialsPeer, StoredStateDecidesWhetherTheConfigurationIsFetched)
{
    struct Row {
        const char* name;
        const char* info; // nullptr: record missing
        const char* type; // nullptr: record missing
        bool fetch;
    };
    // Of these rows, only the one with type "4" and a non-empty configuration skips the fetch.
    // Older type words and empty or missing records each fetch once, and every row ends with the
    // type rewritten to "4".
    const Row rows[] = {
        {"current", R"({"type":4})", "4", false},
        {"older mqtt word", R"({"type":4})", "mqtt_p2p", true},
        {"older vendor word", R"({"type":4})", "tutk", true},
        {"type missing", R"({"type":4})", nullptr, true},
        {"type empty", R"({"type":4})", "", true},
        {"configuration empty", "", "4", true},
        {"configuration missing", nullptr, "4", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The cloud's counters and state and both records are cleared, so each row starts from
        // only what it writes.
        cloud_.fresh();
        wd_common_delete("p2p_auth_info");
        wd_common_delete("p2p_type");
        if (r.info != nullptr) {
            ASSERT_TRUE(env_.write("p2p_auth_info", std::string(r.info) + kNul));
        }
        if (r.type != nullptr) {
            ASSERT_TRUE(env_.write("p2p_type", std::string(r.type) + kNul));
        }
        EXPECT_EQ(ravu_ipc_check_p2p_auth_update(), 0);
        EXPECT_EQ(cloud_.count("config_calls"), r.fetch ? 1 : 0);
        EXPECT_EQ(env_.read("p2p_type"), "4" + kNul);
        // After a fetch the stored configuration is the plugin's, which shows the fetched text
        // replaced the row's.
        if (r.fetch) {
            P2P_AUTH_PARAM_S p;
            ASSERT_EQ(ravu_ipc_p2p_get_auth_param(&p), 0);
            EXPECT_STREQ(p.did, "p2pid-0001,license-7"); // the plugin's default answer
        }
    }
}

TEST_F(P2pCredentialsPeer, FetchRetriesUntilTheCloudAnswers)
{
    // The cloud refuses the configuration six times, so the seventh call succeeds, and the log is
    // expected to show retry count 5.
    cloud_.p2p_state(R"({"config_fail":6})");
    EXPECT_EQ(ravu_ipc_check_p2p_auth_update(), 0);
    EXPECT_EQ(cloud_.count("config_calls"), 7);
    EXPECT_EQ(env_.read("p2p_type"), "4" + kNul);
    EXPECT_NE(env_.log().find("get p2p auth retry cnt[5]"), std::string::npos);
}

TEST_F(P2pCredentialsPeer, ConfigurationIsReadMemberByMember)
{
    struct Row {
        const char* json;
        int type;
        const char* servers[3];
    };
    // A missing type reads as 2, and "TYPE" is matched like "type". At most three wakeup servers
    // are taken, so the fourth is dropped, and a list that is not an array leaves all three empty.
    const Row rows[] = {
        {R"({"type":6,"wakeupServerList":["a"]})", 6, {"a", "", ""}},
        {R"({"TYPE":4,"wakeupServerList":["a","b"]})", 4, {"a", "b", ""}},
        {R"({"wakeupServerList":["a","b","c","d"]})", 2, {"a", "b", "c"}},
        {R"({"wakeupServerList":"not a list"})", 2, {"", "", ""}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        ASSERT_TRUE(env_.write("p2p_auth_info", std::string(r.json) + kNul));
        P2P_AUTH_PARAM_S p;
        ASSERT_EQ(ravu_ipc_p2p_get_auth_param(&p), 0);
        EXPECT_EQ(p.type, r.type);
        EXPECT_STREQ(p.wakeup_server1, r.servers[0]);
        EXPECT_STREQ(p.wakeup_server2, r.servers[1]);
        EXPECT_STREQ(p.wakeup_server3, r.servers[2]);
    }
    // Texts are cut to their field; member names are matched in any case.
    const std::string long_init(300, 'i');
    // Of the 300 characters the first 127 are kept, and the 13-character crc key keeps its first
    // 9.
    ASSERT_TRUE(env_.write("p2p_auth_info", R"({"initstr":")" + long_init +
                                                R"(","P2PID":"d1","crcKey":"0123456789abc"})" + kNul));
    P2P_AUTH_PARAM_S p;
    ASSERT_EQ(ravu_ipc_p2p_get_auth_param(&p), 0);
    EXPECT_EQ(std::string(p.init_str), long_init.substr(0, 127));
    EXPECT_STREQ(p.did, "d1");
    EXPECT_STREQ(p.crc_key, "012345678");

    // Refusals: NULL, missing, empty, not JSON.
    EXPECT_EQ(ravu_ipc_p2p_get_auth_param(nullptr), -2);
    ASSERT_TRUE(env_.write("p2p_auth_info", "{not json" + kNul));
    // -802 is the answer for a record that is present but not JSON, and ravu_ipc_p2p_get_id
    // answers the same way.
    EXPECT_EQ(ravu_ipc_p2p_get_auth_param(&p), -802);
    CHAR_T id[4] = {};
    EXPECT_EQ(ravu_ipc_p2p_get_id(id, sizeof id), -802);
    ASSERT_TRUE(env_.write("p2p_auth_info", R"({"p2pId":"longer-than-four"})" + kNul));
    // A four-byte buffer holds three characters and the terminator, so the over-long id is cut to
    // "lon" and still succeeds.
    EXPECT_EQ(ravu_ipc_p2p_get_id(id, sizeof id), 0);
    EXPECT_STREQ(id, "lon");
    ASSERT_TRUE(env_.write("p2p_auth_info", kNul));
    // A record holding only its terminator and a deleted record both give -1.
    EXPECT_EQ(ravu_ipc_p2p_get_auth_param(&p), -1);
    wd_common_delete("p2p_auth_info");
    EXPECT_EQ(ravu_ipc_p2p_get_auth_param(&p), -1);
}

TEST_F(P2pCredentialsPeer, PasswordsComeFromTheKernelGeneratorInTheirFormat)
{
    const std::regex format("^[a-z]{2}[0-9a-f]{6}$");
    std::set<std::string> seen;
    // Each of the 1000 passwords must be two lowercase letters then six hex digits, and the set
    // below allows at most two repeats.
    for (int i = 0; i < 1000; ++i) {
        CHAR_T pw[9] = {};
        p2p_make_passwd(pw);
        ASSERT_TRUE(std::regex_match(pw, format)) << pw;
        seen.insert(pw);
    }
    // 1000 draws of 24 bits: a repeat has a chance of about 3 %; the clock's
    // low bits would give one value for the whole second.
    EXPECT_GE(seen.size(), 998u);
}

TEST_F(P2pCredentialsPeer, PasswordIsKeptOnlyAfterTheCloudAcceptedIt)
{
    CHAR_T pw[9] = {};
    // The first two reports are refused and the third is accepted. Only that password reaches the
    // cloud's list, the caller's buffer and the p2p_pwd record.
    cloud_.p2p_state(R"({"passwd_fail":2})");
    ASSERT_EQ(ravu_ipc_p2p_get_pw(pw), 0);
    EXPECT_EQ(cloud_.count("passwd_calls"), 3);
    ASSERT_EQ(cloud_.passwords().size(), 1u);
    EXPECT_EQ(cloud_.passwords()[0], pw);
    EXPECT_EQ(env_.read("p2p_pwd"), std::string(pw) + kNul);

    // A stored password is handed out without asking the cloud.
    CHAR_T again[9] = {};
    ASSERT_EQ(ravu_ipc_p2p_get_pw(again), 0);
    EXPECT_STREQ(again, pw);
    // The count stays at 3, so the second call asked the cloud nothing.
    EXPECT_EQ(cloud_.count("passwd_calls"), 3);

    // Twenty refusals: nothing made is kept or handed out.
    wd_common_delete("p2p_pwd");
    cloud_.fresh();
    // Twenty refusals use up the attempts: the call makes exactly 20 reports, returns -1, leaves
    // the buffer empty and writes no record.
    cloud_.p2p_state(R"({"passwd_fail":20})");
    CHAR_T none[9] = {};
    EXPECT_EQ(ravu_ipc_p2p_get_pw(none), -1);
    EXPECT_STREQ(none, "");
    EXPECT_EQ(cloud_.count("passwd_calls"), 20);
    EXPECT_EQ(env_.read("p2p_pwd"), "<missing>");
}

// The device keeps its password over a restart and reports no new one, so the
// cloud must still know it for a phone to log in.
TEST_F(P2pCredentialsPeer, TheCloudStillKnowsThePasswordAfterItsRestart)
{
    CHAR_T pw[9] = {};
    ASSERT_EQ(ravu_ipc_p2p_get_pw(pw), 0);
    ASSERT_EQ(cloud_.passwords(), std::vector<std::string>{pw});
    // The cloud double keeps its passwords in its own state file across a restart while its
    // counters start again. A count of 0 below therefore shows the stored password was handed out
    // without a report.
    ASSERT_TRUE(cloud_.sim().restart()) << cloud_.sim().output();
    EXPECT_EQ(cloud_.passwords(), std::vector<std::string>{pw});
    CHAR_T again[9] = {};
    ASSERT_EQ(ravu_ipc_p2p_get_pw(again), 0);
    EXPECT_STREQ(again, pw);
    EXPECT_EQ(cloud_.count("passwd_calls"), 0);

    // A spoilt record: the cloud starts, says so and knows no password.
    ravu_test::write_file(cloud_.sim().own_file("p2p_state.json"), "{\"passwords\": [");
    ASSERT_TRUE(cloud_.sim().restart()) << cloud_.sim().output();
    EXPECT_TRUE(cloud_.passwords().empty());
    EXPECT_NE(cloud_.sim().output().find("p2p_state.json unreadable"), std::string::npos)
        << cloud_.sim().output();
}

TEST_F(P2pCredentialsPeer, PermitCountsFailedReportsAndSetsTheExtendedState)
{
    // Until a password is stored, each permit call makes one report. With 22 refusals queued, the
    // first 21 fail and leave the extended state alone, and the 22nd consecutive failure switches
    // it to EXT_NET_FAIL.
    set_gw_ext_stat(EXT_UNAUTH);
    cloud_.p2p_state(R"({"passwd_fail":22})");
    for (int i = 1; i <= 21; ++i) {
        ASSERT_EQ(iot_permit_mqtt_connect_cb(), -1) << i;
        EXPECT_EQ(env_.read("p2p_pwd"), "<missing>");
    }
    EXPECT_EQ(get_gw_ext_stat(), EXT_UNAUTH);
    EXPECT_EQ(iot_permit_mqtt_connect_cb(), -1); // the 22nd in a row
    EXPECT_EQ(get_gw_ext_stat(), EXT_NET_FAIL);

    // The 23rd report is accepted: the state returns to EXT_NORMAL_S and the accepted password is
    // stored.
    EXPECT_EQ(iot_permit_mqtt_connect_cb(), 0);
    EXPECT_EQ(get_gw_ext_stat(), EXT_NORMAL_S);
    ASSERT_EQ(cloud_.passwords().size(), 1u);
    EXPECT_EQ(env_.read("p2p_pwd"), cloud_.passwords()[0] + kNul);
    // Settled: no more reports.
    EXPECT_EQ(iot_permit_mqtt_connect_cb(), 0);
    EXPECT_EQ(cloud_.count("passwd_calls"), 23);

    // The count started again: 21 new failures do not set state 7.
    wd_common_delete("p2p_pwd");
    // Clearing the stored password and the failure count makes the next permits report again,
    // counting from zero.
    p2p_credentials_reset_state();
    set_gw_ext_stat(EXT_NORMAL_S);
    cloud_.p2p_state(R"({"passwd_fail":21})");
    for (int i = 0; i < 21; ++i) {
        iot_permit_mqtt_connect_cb();
    }
    EXPECT_EQ(get_gw_ext_stat(), EXT_NORMAL_S);
}

TEST_F(P2pCredentialsPeer, ResetEmptiesTheRecordsAndTheNextPermitMakesANewPassword)
{
    ASSERT_EQ(ravu_ipc_check_p2p_auth_update(), 0);
    ASSERT_EQ(iot_permit_mqtt_connect_cb(), 0);
    const std::string first = env_.read("p2p_pwd");

    // The reset hook leaves each record holding only its terminator instead of deleting it. The
    // configuration then reads as empty (-1), the next permit reports a second, different
    // password, and the next update check fetches again.
    iot_gw_reset_cb();
    for (const char* key : {"p2p_auth_info", "p2p_pwd", "p2p_type"}) {
        EXPECT_EQ(env_.read(key), kNul) << key;
    }
    P2P_AUTH_PARAM_S p;
    EXPECT_EQ(ravu_ipc_p2p_get_auth_param(&p), -1);
    EXPECT_EQ(iot_permit_mqtt_connect_cb(), 0);
    ASSERT_EQ(cloud_.passwords().size(), 2u);
    EXPECT_EQ(env_.read("p2p_pwd"), cloud_.passwords()[1] + kNul);
    EXPECT_NE(env_.read("p2p_pwd"), first);
    const int fetched = cloud_.count("config_calls");
    EXPECT_EQ(ravu_ipc_check_p2p_auth_update(), 0);
    EXPECT_EQ(cloud_.count("config_calls"), fetched + 1);
}

TEST_F(P2pCredentialsPeer, NoCredentialReachesTheLog)
{
    ASSERT_EQ(ravu_ipc_check_p2p_auth_update(), 0);
    ASSERT_EQ(iot_permit_mqtt_connect_cb(), 0);
    P2P_AUTH_PARAM_S p;
    ASSERT_EQ(ravu_ipc_p2p_get_auth_param(&p), 0);
    RAVU_IPC_P2P_AUTH_S auth;
    ASSERT_EQ(ravu_ipc_get_p2p_auth(&auth), 0);
    ASSERT_EQ(ravu_ipc_p2p_update_pw(auth.p2p_passwd), 0);
    const std::string log = env_.log();
    // The masked line proves the log was captured, so an absent secret means it was never logged,
    // not that nothing was recorded.
    ASSERT_NE(log.find("p2p passwd change to ******"), std::string::npos) << "the log was not captured";
    for (const std::string& secret : {std::string(auth.p2p_passwd), std::string(apitest::kLocalKey),
                                      std::string("INITSTR0123456789abcdef"), std::string("crc0123"),
                                      std::string("p2pkey0123456789"), std::string("wakeKey0123")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

} // namespace
