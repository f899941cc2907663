// Publishers on three threads while the link is closed under them twice: every
// accepted QoS 1 publish completes exactly once, with 0 or -926.
#include "mqtt_test_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mqtt_concurrency_test
{

namespace
{

using namespace mqtttest;

class MqttConcurrency : public MqttBase
{
};

TEST_F(MqttConcurrency, PublishersWhileTheLinkIsClosed)
{
    FakeBroker fb("echo");
    ASSERT_TRUE(fb.ok());
    MQ_CNTL_S* cntl = make(fb.port(), FALSE, 60, false);
    cntl->backoff_cap_ms = 20;
    ASSERT_EQ(OPRT_OK, mqtt_client_start(hand_, "mq_conc"));
    ASSERT_TRUE(ev_.wait("conn"));
    std::atomic<int> accepted{0};
    std::vector<std::thread> pubs;
    for (int t = 0; t < 3; ++t) {
        pubs.emplace_back([&] {
            const BYTE_T data[] = "{\"1\":true}";
            for (int i = 0; i < 100; ++i) {
                if (mqtt_publish_async(hand_, "dev/up", 1, data, sizeof data - 1, 30, on_qos, nullptr) ==
                    OPRT_OK) {
                    ++accepted;
                }
                std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ev_.wait("conn", static_cast<size_t>(i + 1)));
        EXPECT_EQ(OPRT_OK, mqtt_close(hand_));
    }
    for (std::thread& t : pubs) {
        t.join();
    }
    ASSERT_TRUE(ev_.wait("conn", 3));
    const size_t want = static_cast<size_t>(accepted.load());
    ASSERT_TRUE(ev_.wait("qos", want));
    EXPECT_EQ(want, ev_.count("qos 0") + ev_.count("qos -926"));
    EXPECT_EQ(want, ev_.count("qos"));
}

} // namespace

} // namespace mqtt_concurrency_test
