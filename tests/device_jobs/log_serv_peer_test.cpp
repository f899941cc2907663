// The online log service against mosquitto and the Python cloud, in a
// network namespace of the test's own: records stored while offline arrive
// in order once the channel is up, and the cloud's "mqttRLog" order brings
// raw log lines to "log/realtime/<id>".
#include "common/log_lines.h"
#include "mqc_env.h"

#include "base/log/log.h"
#include "base/time/uni_time.h"
#include "cloud/cloud_peers.h"
#include "common/loopback_namespace.h"
#include "common/wait_until.h"
#include "device/jobs/log_seq_store.h"
#include "device/jobs/log_serv.h"
#include "device/mqc/mqc_app.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace
{

// Outside the namespace: re-runs the current test inside one and returns.
#define IN_OWN_NAMESPACE()                                                                                   \
    if (!ravu_test::LoopbackNamespace::inside()) {                                                           \
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());                                      \
        return;                                                                                              \
    }

std::string text_of_line(const std::string& line)
{
    cJSON* j = cJSON_Parse(line.c_str());
    const cJSON* t = cJSON_GetObjectItem(j, "text");
    std::string out = cJSON_IsString(t) ? t->valuestring : "";
    cJSON_Delete(j);
    return out;
}

TEST(LogServBrokerPeer, StoredRecordsThenRealtimeLines)
{
    IN_OWN_NAMESPACE();
    cloudtest::DeviceBroker broker(mqctest::kDevId, mqctest::py_passwd(mqctest::kKey));
    ASSERT_TRUE(broker.ok()) << broker.log_text();
    cloudtest::MqttCloud cloud(mqctest::kDevId, mqctest::kLocalKey);
    ASSERT_TRUE(cloud.ok());
    mqctest::Device dev;
    ASSERT_TRUE(dev.ok());
    // The service's folder under the device root (the store's).
    const std::string prefix = std::string(std::getenv("DEVICE_ROOT")) + "/logpeer/";
    std::filesystem::create_directories(prefix);
    ASSERT_EQ(OPRT_OK, log_serv_init(nullptr, "/logpeer/"));

    // Offline: three files of records; the middle one is then torn (no
    // closing "/"), as a cut write would leave it.
    const std::string a(600, 'a');
    const std::string b(600, 'b');
    const std::string c(600, 'c');
    for (const std::string& r : {a, b, c}) {
        ASSERT_EQ(OPRT_OK, log_serv_upload_custom_seq_log(r.c_str()));
    }
    LOG_SEQ_STAT_S st = {};
    ASSERT_TRUE(ravu_test::wait_until(
        [&] { return log_seq_stat_read(prefix, &st) == OPRT_OK && st.max == 3 && st.last == 2; }));
    std::ofstream(log_seq_file(prefix, 1), std::ios::binary | std::ios::trunc) << b;

    // Online: the files go oldest first, each as one message; the torn one is
    // removed unsent and the next one still goes.
    ASSERT_EQ(OPRT_OK, mqc_app_init());
    ASSERT_TRUE(cloud.follow(get_gw_cntl()->gw_if.prtl_ver)); // the version the device chose
    ASSERT_TRUE(ravu_test::wait_until([] { return get_mqc_conn_stat() == 1; }));
    devtest::advance_clock_ms(5000);
    const std::string topic = std::string("log/log_seq/") + mqctest::kDevId;
    const std::string second = cloud.wait_line(topic, 2);
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(ravu_test::wait_until([&] {
        return log_seq_stat_read(prefix, &st) == OPRT_OK && st.max == 0 && st.last == 0 &&
               !std::filesystem::exists(log_seq_file(prefix, 0)) &&
               !std::filesystem::exists(log_seq_file(prefix, 1)) &&
               !std::filesystem::exists(log_seq_file(prefix, 2));
    }));
    const auto lines = cloud.lines(topic);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(a, text_of_line(lines[0]));
    EXPECT_EQ(c, text_of_line(lines[1]));

    // The cloud's order: raw lines to the realtime topic until "ts".
    const std::string order = R"({"op":"send","protocol":55,"data":{"reqType":"mqttRLog","data":{"ts":)" +
                              std::to_string(uni_time_get_posix() + 600) + "}}}";
    ASSERT_TRUE(cloud.command(order));
    const std::string reply = cloud.wait_line("\"reqType\": \"mqttRLog\"");
    ASSERT_FALSE(reply.empty());
    EXPECT_NE(std::string::npos, reply.find("\"ret\": true")) << reply;
    // The output is in place before the reply goes out.
    PrintLogRaw("raw line for the cloud\n");
    const std::string rt = cloud.wait_line(std::string("log/realtime/") + mqctest::kDevId);
    ASSERT_FALSE(rt.empty());
    // The record's whole line, as the device log has it.
    const std::string rt_text = text_of_line(rt);
    EXPECT_TRUE(ravu_test::log_has_line(rt_text, "raw line for the cloud", "Notice")) << rt_text;
    EXPECT_EQ(rt_text.find("\r\n"), rt_text.size() - 2) << rt_text;

    // A frozen broker never holds logging up: eight threads of raw lines
    // finish; once it runs again the lines flow.
    broker.pause();
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (int t = 0; t < 8; ++t) {
        std::thread([finished, t] {
            for (int i = 0; i < 300; ++i) {
                PrintLogRaw("frozen %d %d\n", t, i);
            }
            ++*finished;
        }).detach();
    }
    EXPECT_TRUE(ravu_test::wait_until([&] { return *finished == 8; }));
    broker.resume();
    // Lines logged while the queue is still full are dropped: log until one arrives.
    EXPECT_TRUE(ravu_test::wait_until([&] {
        PrintLogRaw("after the thaw\n");
        return !cloud.lines("after the thaw").empty();
    }));

    // An hour later the run state.
    devtest::advance_clock_ms(3600000);
    const std::string run = cloud.wait_line(std::string("log/runstat/") + mqctest::kDevId);
    ASSERT_FALSE(run.empty());
    cJSON* j = cJSON_Parse(text_of_line(run).c_str());
    ASSERT_NE(nullptr, j) << run;
    for (const char* m : {"time", "sum-t", "mem", "rssi"}) {
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(j, m))) << m << " " << run;
    }
    EXPECT_EQ(-1, cJSON_GetObjectItem(j, "mem")->valueint);
    EXPECT_EQ(4, cJSON_GetArraySize(j));
    cJSON_Delete(j);
    log_serv_uninit();
    mqc_app_uninit();
}

} // namespace

// The next file of a unity build unit does not see it.
#undef IN_OWN_NAMESPACE
