// The SDK facade's fronts without a cloud: time on a settable clock, the
// upgrade-progress throttle, the QR code and identity tables, the memory
// summary over fixture files, the report refusals and the "notify" sequence.
#include "log_capture.h"
#include "unlinked_service_fakes.h"

#include "base/time/uni_time.h"
#include "common/tick_clock.h"
#include "device/prov/wf_nw_cfg.h"
#include "device_core/gw_cntl.h"
#include "media/facade/ipc_sdk_test_seams.h"
#include "media/facade/notify_log_seq.h"
#include "media/facade/ravu_ipc_sdk.h"
#include "platform/mono_clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

constexpr TIME_T kLeapNoon = 1709208000; // 2024-02-29 12:00:00 UTC

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class IpcSdkFronts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        uni_time_init();
        ravu_ipc_reset_fronts();
        media_test::LogCapture::clear();
        plat_tick_set_offset(0);
    }
    void TearDown() override
    {
        plat_tick_set_offset(0);
        ravu_ipc_set_meminfo_path(nullptr);
    }
    media_test::LogCapture log_;
};

TEST_F(IpcSdkFronts, TimeTableOnTheSettableClock)
{
    ASSERT_EQ(OPRT_OK, uni_set_time_zone("+08:00"));
    const SUM_ZONE_S range{kLeapNoon - 3600, kLeapNoon + 3600};
    uni_set_sum_zone_tbl(&range, 1);
    ASSERT_EQ(OPRT_OK, ravu_ipc_set_service_time(kLeapNoon + 7200)); // outside the range

    TIME_T now = 0;
    ASSERT_EQ(OPRT_OK, ravu_ipc_get_utc_time(&now));
    EXPECT_NEAR(kLeapNoon + 7200, now, 2);
    struct tm tm {
    };
    ASSERT_EQ(OPRT_OK, ravu_ipc_get_utc_tm(&tm));
    EXPECT_EQ(2024, tm.tm_year);
    EXPECT_EQ(2, tm.tm_mon);
    EXPECT_EQ(29, tm.tm_mday);
    EXPECT_EQ(14, tm.tm_hour);

    struct Row {
        TIME_T utc;
        int hour; // local
        bool in_dls;
    };
    const Row rows[] = {
        {kLeapNoon - 3601, 18, false}, // just before the range: +8 h
        {kLeapNoon - 3600, 20, true},  // first second inside: +9 h
        {kLeapNoon + 3599, 21, true},  // last second inside
        {kLeapNoon + 3601, 21, false}, // just after: +8 h
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.utc);
        ASSERT_EQ(OPRT_OK, ravu_ipc_get_local_time(r.utc, &tm));
        EXPECT_EQ(2024, tm.tm_year);
        EXPECT_EQ(2, tm.tm_mon);
        EXPECT_EQ(r.hour, tm.tm_hour);
        BOOL_T in = !r.in_dls;
        ASSERT_EQ(OPRT_OK, ravu_ipc_check_in_dls(r.utc, &in));
        EXPECT_EQ(r.in_dls, static_cast<bool>(in));
    }
    // Now (outside the range) with the zone only; inside it one hour more.
    ASSERT_EQ(OPRT_OK, ravu_ipc_get_tm_with_timezone_dls(&tm));
    EXPECT_EQ(22, tm.tm_hour);
    ASSERT_EQ(OPRT_OK, ravu_ipc_set_service_time(kLeapNoon));
    ASSERT_EQ(OPRT_OK, ravu_ipc_get_tm_with_timezone_dls(&tm));
    EXPECT_EQ(21, tm.tm_hour);

    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_check_in_dls(kLeapNoon, nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_get_local_time(kLeapNoon, nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_get_utc_time(nullptr));
    INT_T zone = 0;
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_get_service_time(&now, nullptr));
    // (Whether a time the application set counts as the cloud's is checked in
    // a fresh process, with the forced sync.)
    ravu_ipc_get_service_time(&now, &zone);
    EXPECT_EQ(8 * 3600, zone);
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(kLeapNoon, 1));
    EXPECT_EQ(OPRT_OK, ravu_ipc_get_service_time(&now, &zone));
    uni_set_sum_zone_tbl(nullptr, 0);
    uni_set_time_zone("+00:00");
}

TEST_F(IpcSdkFronts, UpgradeProgressTable)
{
    struct Row {
        UINT_T last;
        UINT_T next;
        int64_t after_ms;
        bool sent;
    };
    const Row rows[] = {
        {3, 5, 500, false},   // small step soon after
        {3, 11, 500, true},   // +8
        {94, 95, 500, true},  // past 94
        {50, 40, 500, true},  // below the last
        {3, 5, 2000, true},   // 2 s later
        {96, 96, 500, false}, // the same value again past 94
    };
    // The tick moves only by the rows' steps: a busy machine between the two
    // reports adds nothing to them.
    const ravu_test::StillTick still;
    int64_t offset = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.last) + " -> " + std::to_string(r.next));
        ravu_ipc_reset_fronts();
        media_test::LogCapture::clear();
        plat_tick_set_offset(offset);
        ASSERT_EQ(OPRT_OK, ravu_ipc_upgrade_progress_report(r.last));
        offset += r.after_ms;
        plat_tick_set_offset(offset);
        // Not connected: the send fails, the result is still 0.
        EXPECT_EQ(OPRT_OK, ravu_ipc_upgrade_progress_report(r.next));
        const std::string log = media_test::LogCapture::text();
        EXPECT_EQ(r.sent ? 2 : 1, count(log, "mqtt report download percent:")) << log;
        EXPECT_EQ(r.sent ? 2 : 1, count(log, "ravu_iot_dev_upgd_progress_rept err:")) << log;
        if (r.sent) {
            EXPECT_NE(std::string::npos, log.find("percent:" + std::to_string(r.next) + " "));
        }
        offset += 5000; // the next row starts outside any window
    }
    media_test::LogCapture::clear();
    EXPECT_EQ(OPRT_COM_ERROR, ravu_ipc_upgrade_progress_report(101));
    EXPECT_TRUE(media_test::LogCapture::has("invalid percent 101."));
    EXPECT_FALSE(media_test::LogCapture::has("mqtt report download percent"));
}

TEST_F(IpcSdkFronts, UpgradeStartsTheDownloadWithNotifyOffAndTheDefaultBuffer)
{
    unlinked::reset();
    FW_UG_S fw{};
    std::snprintf(fw.fw_url, sizeof fw.fw_url, "%s", "https://fw.test/image.bin");
    const auto data_cb = [](const FW_UG_S*, UINT_T, UINT_T, const BYTE_T*, UINT_T, UINT_T*,
                            VOID_T*) -> OPERATE_RET { return OPRT_OK; };
    const auto done_cb = [](const FW_UG_S*, INT_T, VOID_T*) {};
    EXPECT_EQ(OPRT_OK, ravu_ipc_upgrade_sdk(&fw, data_cb, done_cb, nullptr));
    const auto calls = unlinked::calls("gw_start_upgrade");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("null https://fw.test/image.bin 0 0", calls[0].arg);
}

TEST_F(IpcSdkFronts, QrCodeAndIdentityTables)
{
    GW_CNTL_S* gw = get_gw_cntl();
    const GW_WORK_STAT_MAG_S saved = gw->gw_wsm;
    struct Row {
        const char* text;
        OPERATE_RET result;
    };
    const Row refused[] = {
        {"{\"s\":\"home\"", OPRT_DB_JSON_PARSE},                      // unparsable
        {"{\"t\":\"AYabcdefgh1234\"}", OPRT_DB_JSON_TYPE},            // no "s"
        {"{\"s\":\"home\"}", OPRT_DB_JSON_TYPE},                      // no "t"
        {"{\"s\":1234,\"t\":\"AYabcdefgh1234\"}", OPRT_DB_JSON_TYPE}, // "s" a number
        {"{\"s\":\"home\",\"t\":42}", OPRT_DB_JSON_TYPE},             // "t" a number
        {"{\"s\":null,\"t\":\"AYabcdefgh1234\"}", OPRT_DB_JSON_TYPE}, // "s" null
        {"[\"home\",\"AYabcdefgh1234\"]", OPRT_DB_JSON_TYPE},         // not an object
        // Names that differ from the secrets' only in case: not the secrets,
        // still hidden in the log, and the log copy leaks nothing (LSan).
        {"{\"P\":9}", OPRT_DB_JSON_TYPE},
        {"{\"s\":\"home\",\"T\":\"AYcase-secret-1\",\"P\":\"case-secret-2\"}", OPRT_DB_JSON_TYPE},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.result, ravu_ipc_direct_connect(r.text, RAVU_IPC_DIRECT_CONNECT_QRCODE));
        EXPECT_STRNE("home", gw->gw_wsm.ssid);
    }
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_direct_connect("{}", 1));

    // A password that is not a text is no password.
    ASSERT_EQ(OPRT_OK, ravu_ipc_direct_connect(R"({"s":"home","t":"AYabcdefgh1234","p":7})", 0));
    EXPECT_STREQ("home", gw->gw_wsm.ssid);
    EXPECT_STREQ("", gw->gw_wsm.passwd);
    ravu_ipc_qrcode_recon_init();
    EXPECT_EQ(EXT_PROD_TEST, get_gw_ext_stat());

    ASSERT_EQ(OPRT_OK,
              ravu_ipc_direct_connect(R"({"s":"home2","t":"EUabcdefgh1234","p":"pw-secret-77"})", 0));
    EXPECT_STREQ("home2", gw->gw_wsm.ssid);
    EXPECT_STREQ("pw-secret-77", gw->gw_wsm.passwd);
    EXPECT_STREQ("EU", gw->gw_wsm.region);
    EXPECT_STREQ("abcdefgh", gw->gw_wsm.token);
    // Taken once: a second code changes nothing until the mark is cleared.
    EXPECT_EQ(OPRT_OK, ravu_ipc_direct_connect(R"({"s":"other","t":"AYzzzzzzzz9999","p":"x"})", 0));
    EXPECT_STREQ("home2", gw->gw_wsm.ssid);
    ravu_ipc_qrcode_recon_init();
    EXPECT_EQ(OPRT_OK, ravu_ipc_direct_connect(R"({"s":"other","t":"AYzzzzzzzz9999"})", 0));
    EXPECT_STREQ("other", gw->gw_wsm.ssid);

    // Sniffer channel time.
    for (const UINT_T ms : {99u, 2001u}) {
        EXPECT_EQ(-4, ravu_ipc_wifi_switch_signal_channel_time_set(ms)) << ms;
    }
    for (const UINT_T ms : {100u, 2000u}) {
        EXPECT_EQ(OPRT_OK, ravu_ipc_wifi_switch_signal_channel_time_set(ms)) << ms;
    }

    // Device id: exactly its length fits, without a terminator; one less does not.
    std::snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", "devid0a1b2c3d");
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    INT_T len = 13;
    ASSERT_EQ(OPRT_OK, ravu_ipc_get_device_id(buf, &len));
    EXPECT_EQ(13, len);
    EXPECT_EQ("devid0a1b2c3d", std::string(buf, 13));
    EXPECT_EQ('x', buf[13]);
    len = 12;
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_get_device_id(buf, &len));
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_get_device_id(nullptr, &len));

    // Heartbeat bytes.
    BYTE_T hb[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    UINT_T hb_len = 1;
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_get_heartbeat_data(hb, &hb_len));
    hb_len = 2;
    ASSERT_EQ(OPRT_OK, ravu_ipc_get_heartbeat_data(hb, &hb_len));
    EXPECT_EQ(2u, hb_len);
    EXPECT_EQ(0xF0, hb[0]);
    EXPECT_EQ(0x00, hb[1]);

    // Neither the passwords nor the tokens reached the log; the SSID did.
    const std::string log = media_test::LogCapture::text();
    EXPECT_NE(std::string::npos, log.find("Parse ssid:home2 token:******")) << log;
    EXPECT_NE(std::string::npos, log.find("Parse passwd:******")) << log;
    for (const char* secret :
         {"pw-secret-77", "abcdefgh", "zzzzzzzz", "AYabcdefgh1234", "case-secret-1", "case-secret-2"}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret << "\n" << log;
    }
    gw->gw_wsm = saved;
    gw->gw_if.id[0] = '\0';
    set_gw_ext_stat(EXT_UNAUTH);
}

TEST_F(IpcSdkFronts, FreeRamOverBothLayouts)
{
    struct Row {
        const char* file;
        OPERATE_RET result;
        UINT_T kb;
    };
    const Row rows[] = {
        {"meminfo_current.txt", OPRT_OK, 9876 + 4321},
        {"meminfo_shared.txt", OPRT_OK, 1000 + 234},
        {"meminfo_old.txt", OPRT_OK, (10485760 >> 10) + (2097152 >> 10)},
        {"missing.txt", OPRT_COM_ERROR, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        const std::string path = std::string(RAVU_SOURCE_DIR) + "/tests/media/fixtures/" + r.file;
        ravu_ipc_set_meminfo_path(path.c_str());
        UINT_T kb = 0;
        EXPECT_EQ(r.result, ravu_ipc_get_free_ram(&kb));
        EXPECT_EQ(r.kb, kb);
    }
}

TEST_F(IpcSdkFronts, ReportRefusalsSendNothing)
{
    unlinked::reset();
    INT_T v = 1;
    EXPECT_EQ(OPRT_COM_ERROR, ravu_ipc_dp_report(nullptr, 1, 5, &v, 1));
    EXPECT_TRUE(media_test::LogCapture::has("type[5] not support"));
    EXPECT_EQ(OPRT_COM_ERROR, ravu_ipc_dp_report(nullptr, 1, PROP_BOOL, nullptr, 1));
    EXPECT_TRUE(media_test::LogCapture::has("input error"));
    EXPECT_EQ(OPRT_COM_ERROR, ravu_ipc_dp_report_sync(nullptr, 1, PROP_ENUM, nullptr, 1, 5));
    EXPECT_EQ(OPRT_COM_ERROR, ravu_ipc_dp_report_async(nullptr, 1, 9, &v, 1));
    EXPECT_TRUE(unlinked::calls().empty());
}

TEST_F(IpcSdkFronts, NotifySequenceIsMadeOnce)
{
    LOG_SEQ_S* first = nullptr;
    LOG_SEQ_S* second = nullptr;
    ASSERT_EQ(OPRT_OK, notify_log_seq_init(&first));
    ASSERT_EQ(OPRT_OK, notify_log_seq_init(nullptr));
    ASSERT_EQ(OPRT_OK, notify_log_seq_init(&second));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    EXPECT_STREQ("notify", first->name);
}

TEST_F(IpcSdkFronts, StartBeforeInitStartsNothing)
{
    unlinked::reset();
    EXPECT_EQ(OPRT_COM_ERROR, ravu_ipc_start_sdk(WIFI_INIT_DEBUG, "AYabcdefgh1234"));
    EXPECT_TRUE(media_test::LogCapture::has("sdk not inited"));
    EXPECT_TRUE(unlinked::calls().empty());
    EXPECT_FALSE(get_gw_cntl()->is_init);
    EXPECT_EQ(OPRT_INVALID_PARM, ravu_ipc_init_sdk(nullptr));
    EXPECT_TRUE(media_test::LogCapture::has("input is null"));
}

} // namespace
