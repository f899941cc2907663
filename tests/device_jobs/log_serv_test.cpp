// The online log service without a cloud: the record files and their
// counters, the service storing what it cannot send, and the cloud's log
// orders of protocol 55.
#include "base/log/log.h"
#include "base/time/uni_time.h"
#include "cloud_test_env.h"
#include "common/file_util.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/jobs/log_seq_store.h"
#include "device/jobs/log_serv.h"
#include "device/jobs/log_serv_rt.h"
#include "device_core/gw_cntl.h"
#include "device_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Binary mode writes the bytes unchanged; the default open mode truncates, so a file left by an
// earlier row is replaced.
void put(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_all(const std::string& path)
{
    return ravu_test::read_file(path);
}

// Each test gets a fresh temporary folder. The prefix ends in "/" because log_seq_file appends its
// file name directly, as the "logseq0" check shows.
class LogSeqStore : public ::testing::Test
{
protected:
    void SetUp() override { cloudtest::base_up(); }
    ravu_test::TempDir dir_{"/tmp/ravu_logseq_"};
    std::string prefix() const { return dir_.path() + "/"; }
};

TEST_F(LogSeqStore, RecordsKeepWithinTheirFile)
{
    const std::string f = log_seq_file(prefix(), 0);
    EXPECT_EQ(prefix() + "logseq0", f);
    // Records are joined by a "/" terminator, so the file holds "one/two/" (8 bytes). The read
    // gives the records without the final terminator.
    ASSERT_EQ(OPRT_OK, log_seq_append(f, "one"));
    ASSERT_EQ(OPRT_OK, log_seq_append(f, "two"));
    std::string out;
    ASSERT_EQ(OPRT_OK, log_seq_read(f, &out));
    EXPECT_EQ("one/two", out);
    // 1024 bytes at most, terminator included: 8 + 1015 + 1 fits, one more does not.
    ASSERT_EQ(OPRT_OK, log_seq_append(f, std::string(1015, 'x')));
    EXPECT_EQ(1024u, read_all(f).size());
    // Even an empty record needs its terminator byte, which would make 1025.
    EXPECT_EQ(OPRT_LOG_SEQ_FULL, log_seq_append(f, ""));
    // A 1024-byte record needs 1025 bytes, so it is refused even in a new file.
    EXPECT_EQ(OPRT_LOG_SEQ_FULL, log_seq_append(log_seq_file(prefix(), 1), std::string(1024, 'y')));
    // The refused append leaves file 1 absent or empty.
    EXPECT_FALSE(fs::exists(log_seq_file(prefix(), 1)) && fs::file_size(log_seq_file(prefix(), 1)) != 0);

    // Each row is a probe file's content, the read's expected return, and whether the file still
    // exists afterwards. Empty and oversized files are removed, while one without a final "/"
    // stays.
    struct Row {
        const char* what;
        std::string content; // nullptr-like: "<none>" for no file
        OPERATE_RET rc;
        bool kept;
    } rows[] = {
        {"no trailing slash", "abc/def", OPRT_COM_ERROR, true},
        {"empty", "", OPRT_COM_ERROR, false},
        {"above 1024", std::string(1025, 'a') + "/", OPRT_COM_ERROR, false},
        {"missing", "<none>", OPRT_LOG_SEQ_NO_FILE, false},
        {"one record", "r1/", OPRT_OK, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The probe is removed first so a row never sees the file an earlier row left.
        const std::string g = prefix() + "probe";
        fs::remove(g);
        if (r.content != "<none>") {
            put(g, r.content);
        }
        EXPECT_EQ(r.rc, log_seq_read(g, &out));
        EXPECT_EQ(r.kept, fs::exists(g));
    }
}

TEST_F(LogSeqStore, CounterBlockIsWholeOrRebuiltFromTheFiles)
{
    // The fields are given as {max, first, last}, so this writes max 2, first 3, last 4.
    ASSERT_EQ(OPRT_OK, log_seq_stat_write(prefix(), {2, 3, 4}));
    const std::string block = read_all(log_seq_stat_file(prefix()));
    // The block is always 64 bytes: the JSON text, then NUL padding to the end.
    ASSERT_EQ(64u, block.size());
    EXPECT_STREQ(R"({"max":2,"last":4,"first":3})", block.c_str());
    EXPECT_EQ(std::string(64 - std::strlen(block.c_str()), '\0'), block.substr(std::strlen(block.c_str())));
    EXPECT_FALSE(fs::exists(log_seq_stat_file(prefix()) + ".tmp"));
    LOG_SEQ_STAT_S st = {};
    ASSERT_EQ(OPRT_OK, log_seq_stat_read(prefix(), &st));
    EXPECT_EQ(2u, st.max);
    EXPECT_EQ(3u, st.first);
    EXPECT_EQ(4u, st.last);

    // Each of these is refused: torn text, max 17 (above the 16-file limit), first and last beyond
    // max, a negative max, empty text and an array. The eight NULs stand for the block's padding.
    for (const char* bad :
         {R"({"max":2,"la)", R"({"max":17,"last":16,"first":0})", R"({"max":1,"last":2,"first":3})",
          R"({"max":-1,"last":0,"first":0})", "", "[]"}) {
        EXPECT_NE(OPRT_OK, log_seq_stat_parse(std::string(bad) + std::string(8, '\0'), &st)) << bad;
    }

    // Files left from before (with a gap) are renumbered oldest first.
    put(log_seq_file(prefix(), 9), "nine/");
    put(log_seq_file(prefix(), 5), "five/");
    put(prefix() + "logseqX", "not ours/");
    st = log_seq_stat_rebuild(prefix());
    EXPECT_EQ(2u, st.max);
    EXPECT_EQ(0u, st.first);
    EXPECT_EQ(1u, st.last);
    EXPECT_EQ("five/", read_all(log_seq_file(prefix(), 0)));
    EXPECT_EQ("nine/", read_all(log_seq_file(prefix(), 1)));
    EXPECT_TRUE(fs::exists(prefix() + "logseqX"));
}

// The service itself, offline: what it cannot send waits in the files.
class LogServ : public ::testing::Test
{
protected:
    // Setting DEVICE_ROOT to the temporary folder makes the service's device path "/" that folder.
    void SetUp() override
    {
        cloudtest::base_up();
        devtest::start_runners();
        std::strcpy(get_gw_cntl()->gw_if.id, "devlog1");
        // The service's folder is the device path "/".
        setenv("DEVICE_ROOT", dir_.path().c_str(), 1);
    }
    // Stopping the service after each test lets the next test's init start from its own folder.
    void TearDown() override { log_serv_uninit(); }
    std::string prefix() const { return dir_.path() + "/"; }
    // If the block cannot be read, all counters read as zero.
    LOG_SEQ_STAT_S stat()
    {
        LOG_SEQ_STAT_S st = {};
        log_seq_stat_read(prefix(), &st);
        return st;
    }
    ravu_test::TempDir dir_{"/tmp/ravu_logserv_"};
};

TEST_F(LogServ, OfflineRecordsFillFilesUpToSixteen)
{
    ASSERT_EQ(OPRT_OK, log_serv_init(nullptr, "/"));
    EXPECT_EQ(OPRT_INVALID_PARM, log_serv_upload_custom_seq_log(nullptr));
    // 600 bytes plus the terminator is 601, and two such records would be 1202, above 1024. So
    // each file here holds exactly one record.
    const std::string rec(600, 'r');
    ASSERT_EQ(OPRT_OK, log_serv_upload_custom_seq_log(rec.c_str()));
    // The call returns before its record is on disk, so the counters are polled.
    ASSERT_TRUE(ravu_test::wait_until([&] { return stat().max == 1; }));
    // The next one would pass 1024 bytes: it opens file 1.
    ASSERT_EQ(OPRT_OK, log_serv_upload_custom_seq_log(rec.c_str()));
    ASSERT_TRUE(ravu_test::wait_until([&] { return stat().max == 2; }));
    EXPECT_EQ(1u, stat().last);
    EXPECT_EQ(rec + "/", read_all(log_seq_file(prefix(), 0)));
    EXPECT_EQ(rec + "/", read_all(log_seq_file(prefix(), 1)));
    // Records 3 to 17: with the first two, seventeen are handed to the service against a limit of
    // sixteen files.
    for (int i = 2; i < 17; ++i) {
        ASSERT_EQ(OPRT_OK, log_serv_upload_custom_seq_log(rec.c_str()));
    }
    ASSERT_TRUE(ravu_test::wait_until([&] { return stat().max == 16; }));
    // The seventeenth is dropped, not written over the oldest.
    ASSERT_TRUE(ravu_test::wait_until(
        [&] { return cloudtest::LogCapture::get().text().find("reach max.16") != std::string::npos; }));
    EXPECT_FALSE(fs::exists(log_seq_file(prefix(), 16)));
    // last is the index of the newest file, so files 0 to 15 exist.
    EXPECT_EQ(15u, stat().last);

    // A restart keeps the counters.
    log_serv_uninit();
    // Init reads the counter block back rather than rebuilding it, so the values stay as they
    // were.
    ASSERT_EQ(OPRT_OK, log_serv_init(nullptr, "/"));
    EXPECT_EQ(16u, stat().max);
    EXPECT_EQ(15u, stat().last);
}

TEST_F(LogServ, TornOrImpossibleCountersAreRebuiltAtStart)
{
    // One block is torn and one is impossible (first 3 with max 1). Both must give way to counters
    // rebuilt from the two files.
    for (const char* block : {R"({"max":2,"la)", R"({"max":1,"last":0,"first":3})"}) {
        SCOPED_TRACE(block);
        // The folder is emptied between rows so files and counters from the previous row never
        // carry over.
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        put(log_seq_file(prefix(), 0), "a/");
        put(log_seq_file(prefix(), 1), "b/");
        put(log_seq_stat_file(prefix()), block);
        ASSERT_EQ(OPRT_OK, log_serv_init(nullptr, "/"));
        const LOG_SEQ_STAT_S st = stat();
        EXPECT_EQ(2u, st.max);
        EXPECT_EQ(0u, st.first);
        EXPECT_EQ(1u, st.last);
        log_serv_uninit();
    }
}

TEST_F(LogServ, CloudLogOrdersTable)
{
    ASSERT_EQ(OPRT_OK, log_serv_init(nullptr, "/"));
    const TIME_T now = uni_time_get_posix();
    // This wraps an order in the protocol-55 envelope and returns the handler's code.
    auto req = [](const std::string& type, const std::string& inner) {
        cJSON* j = cJSON_Parse(
            (R"({"protocol":55,"data":{"reqType":")" + type + R"(","data":)" + inner + "}}").c_str());
        const INT_T rc = log_serv_handle_mqtt_req(j);
        cJSON_Delete(j);
        return rc;
    };
    const std::string later = std::to_string(now + 60);
    // Going by the rows, a missing field or one of the wrong JSON type returns -803. A number that
    // is present but out of range, fractional or not a 32-bit time returns -1, as do an unknown
    // type and a "ts" that is not in the future.
    struct Row {
        const char* type;
        std::string inner;
        INT_T rc;
    } rows[] = {
        {"localLog", R"({"level":5,"ts":)" + std::to_string(now) + "}", -1},
        {"localLog", R"({"level":6,"ts":)" + later + "}", -1},
        {"localLog", R"({"ts":)" + later + "}", -803},
        {"lanLog", R"({"port":0,"ts":)" + later + "}", -1},
        {"lanLog", R"({"port":65536,"ts":)" + later + "}", -1},
        {"lanLog", R"({"ts":)" + later + "}", -803},
        {"mqttRLog", R"({"ts":"soon"})", -803},
        {"mqttRLog", "7", -803},
        // A "ts" no 32-bit time holds is refused, and so logged, unconverted.
        {"mqttRLog", R"({"ts":5000000000})", -1},
        {"mqttRLog", R"({"ts":1e300})", -1},
        {"mqttRLog", R"({"ts":-1e300})", -1},
        {"mqttRLog", R"({"ts":)" + later + ".5}", -1},
        {"localLog", R"({"level":2.5,"ts":)" + later + "}", -1},
        {"localLog", R"({"level":1e300,"ts":)" + later + "}", -1},
        {"lanLog", R"({"port":-1e300,"ts":)" + later + "}", -1},
        {"other", R"({"ts":)" + later + "}", -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.rc, req(r.type, r.inner)) << r.type << " " << r.inner;
    }
    // An order without "reqType" counts as a missing field.
    cJSON* no_type = cJSON_Parse(R"({"protocol":55,"data":{"data":{}}})");
    EXPECT_EQ(-803, log_serv_handle_mqtt_req(no_type));
    cJSON_Delete(no_type);

    // "localLog" raises the level until its "ts".
    LOG_LEVEL before = 0;
    ASSERT_EQ(OPRT_OK, GetLogManageAttr(&before));
    ASSERT_EQ(OPRT_OK, req("localLog", R"({"level":1,"ts":)" + std::to_string(now + 30) + "}"));
    LOG_LEVEL cur = 0;
    GetLogManageAttr(&cur);
    EXPECT_EQ(1, cur);
    // 31 s passes the order's "ts" of now + 30, after which the level must go back to its earlier
    // value.
    devtest::advance_clock_ms(31000);
    ASSERT_TRUE(ravu_test::wait_until([&] {
        GetLogManageAttr(&cur);
        return cur == before;
    }));
}

// Only the provisioning sequences keep their text, in "net_cfg_log", read
// back through the same name.
TEST_F(LogServ, ProvisioningSequencesKeepTheirText)
{
    ASSERT_EQ(OPRT_OK, log_serv_init(nullptr, "/"));
    for (const char* name : {"def", "ap_cfg"}) {
        LOG_SEQ_S* ls = nullptr;
        ASSERT_EQ(OPRT_OK, create_log_seq(name, log_serv_handle_netcfg_err_log_seq_cb, &ls));
        LS_DATA_S err = {};
        err.seq_num = 3;
        err.ldt = LDT_DEC;
        err.data.dec_data = -7;
        ASSERT_EQ(OPRT_OK, insert_error_log_seq(ls, &err));
        free_log_seq(ls);
        // The extra byte leaves room for the text's terminating NUL.
        CHAR_T out[LOG_SEQ_FILE_MAX + 1] = {};
        if (std::string(name) == "def") {
            EXPECT_FALSE(fs::exists(net_cfg_log_file(prefix()))) << "written for " << name;
            EXPECT_EQ(OPRT_LOG_SEQ_NO_FILE, get_net_cfg_log_seq(out, sizeof out));
        } else {
            ASSERT_EQ(OPRT_OK, get_net_cfg_log_seq(out, sizeof out));
            EXPECT_NE(nullptr, std::strstr(out, "ap_cfg")) << out;
            // The file holds the text with its "/" terminator, and the read returns it without
            // that terminator.
            EXPECT_EQ(std::string(out) + "/", read_all(net_cfg_log_file(prefix())));
        }
    }
}

// A process may end with an output still on (the service is never stopped
// on the device): it ends cleanly, in a child of its own.
TEST(LogServExit, ProcessEndsWithAnOutputOn)
{
    // The parent re-runs this test in a child process with this variable set, and judges only the
    // child's exit code.
    constexpr const char* kChild = "RAVU_LOGSERV_EXIT_CHILD";
    if (std::getenv(kChild) == nullptr) {
        int rc = -1;
        const std::string out = ravu_test::run_child(
            ravu_test::self_command("LogServExit.ProcessEndsWithAnOutputOn", std::string(kChild) + "=1"),
            &rc);
        // Only the last 4000 characters of the child's output are shown on failure.
        EXPECT_EQ(0, rc) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        return;
    }
    cloudtest::base_up();
    devtest::start_runners();
    std::strcpy(get_gw_cntl()->gw_if.id, "devlog1");
    // Being static, the folder outlives the test body and lasts until the process exits.
    static ravu_test::TempDir dir("/tmp/ravu_logexit_");
    setenv("DEVICE_ROOT", dir.path().c_str(), 1);
    ASSERT_EQ(OPRT_OK, log_serv_init(nullptr, "/"));
    cJSON* j = cJSON_Parse((R"({"data":{"reqType":"mqttRLog","data":{"ts":)" +
                            std::to_string(uni_time_get_posix() + 600) + "}}}")
                               .c_str());
    ASSERT_EQ(OPRT_OK, log_serv_handle_mqtt_req(j));
    cJSON_Delete(j);
    // The test body ends with the realtime output still on and no uninit; the process must still
    // exit with code 0.
    PrintLogRaw("a line before the end\n");
}

TEST(HalRandom, BytesStayInTheirRange)
{
    // A range of 0 acts as a modulus of 255; each other range is its own modulus.
    for (BYTE_T range : {BYTE_T{0}, BYTE_T{1}, BYTE_T{7}, BYTE_T{200}}) {
        BYTE_T buf[512];
        // Filling with 0xFF makes any byte the call left unwritten fail the check below, since
        // 0xFF is not below any modulus.
        std::memset(buf, 0xFF, sizeof buf);
        ravu_hal_get_random_data(buf, sizeof buf, range);
        const unsigned mod = range == 0 ? 255 : range;
        bool varied = false;
        for (BYTE_T b : buf) {
            EXPECT_LT(b, mod) << int(range);
            varied = varied || b != buf[0];
        }
        // With a modulus above 1, 512 bytes must not all be equal. With range 1 every byte must be
        // 0.
        EXPECT_EQ(mod > 1, varied) << int(range);
    }
    EXPECT_NE(ravu_hal_random(), ravu_hal_random());
}

TEST(LogServConcurrency, RawLinesNeverWaitForTheSender)
{
    cloudtest::base_up();
    devtest::start_runners();
    std::strcpy(get_gw_cntl()->gw_if.id, "devlog1");
    ravu_test::TempDir dir("/tmp/ravu_logrt_");
    setenv("DEVICE_ROOT", dir.path().c_str(), 1);
    ASSERT_EQ(OPRT_OK, log_serv_init(nullptr, "/"));
    cJSON* j = cJSON_Parse((R"({"data":{"reqType":"mqttRLog","data":{"ts":)" +
                            std::to_string(uni_time_get_posix() + 600) + "}}}")
                               .c_str());
    ASSERT_EQ(OPRT_OK, log_serv_handle_mqtt_req(j));
    cJSON_Delete(j);
    // A sender that takes nothing (a frozen broker): logging still finishes,
    // the queue drops and counts.
    log_serv_rt_hold(TRUE);
    const UINT_T dropped = log_serv_rt_dropped();
    std::vector<std::thread> loggers;
    for (int t = 0; t < 8; ++t) {
        loggers.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                PrintLogRaw("raw %d %d\n", t, i);
            }
        });
    }
    for (std::thread& th : loggers) {
        th.join();
    }
    // 8 threads × 200 lines is 1600, and the test allows at most 128 of them to remain queued, so
    // at least 1472 must be counted as dropped.
    EXPECT_GE(log_serv_rt_dropped() - dropped, 1600u - 128u);
    const UINT_T sent = log_serv_rt_sent();
    log_serv_rt_hold(FALSE);
    // Once the hold is released, at least one queued line must be sent.
    EXPECT_TRUE(ravu_test::wait_until([&] { return log_serv_rt_sent() >= sent + 1; }));
    log_serv_uninit();
}

} // namespace
