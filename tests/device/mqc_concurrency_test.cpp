// The channels' tables and clients while other threads use them: a handler
// registered while the client's thread dispatches, and each channel's client
// given up while other threads ask it. Run under ThreadSanitizer too.
#include "mqc_env.h"

#include "common/wait_until.h"
#include "device/mqc/mqc_app.h"
#include "device/mqc/mqc_media_app.h"
#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mqc_concurrency_test
{

namespace
{

// Each document a fresh command: the channel's guard takes a stamp once, so
// one sent again before its handler was registered would never reach it.
std::string doc(int protocol)
{
    static std::atomic<long long> next{1700000000};
    return "{\"protocol\":" + std::to_string(protocol) + ",\"t\":" + std::to_string(next++) + ",\"data\":{}}";
}

std::atomic<int> g_reached{0};

template <int N> INT_T mark_handler(cJSON*)
{
    g_reached.fetch_or(1 << N);
    return 0;
}

// An activated device whose broker cannot be found: the client's thread
// runs (resolving, backing off) and never logs in.
class MqcAppConcurrency : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plat_resolver_set_offline(true);
        ASSERT_TRUE(dev_.ok());
        g_reached = 0;
    }
    void TearDown() override
    {
        mqc_app_uninit();
        plat_resolver_set_offline(false);
    }
    mqctest::Device dev_{mqctest::Brokers{"nobroker.test", "nobroker.test", "", 2}};
};

// Applications register their protocols whenever they like, also while the
// client's thread dispatches commands: each new handler is reached whole.
TEST_F(MqcAppConcurrency, RegistrationWhileCommandsAreDispatched)
{
    ASSERT_EQ(OPRT_OK, mqc_app_init());
    std::atomic<bool> stop{false};
    std::thread dispatcher([&stop] {
        const std::vector<std::string> texts = {doc(900), doc(901), doc(902), doc(903)};
        while (!stop) {
            for (const std::string& t : texts) {
                mqc_app_handle_text(t.c_str());
            }
        }
    });
    // Init took sixteen of the twenty places.
    EXPECT_EQ(OPRT_OK, mqc_app_register_cb(900, mark_handler<0>));
    EXPECT_EQ(OPRT_OK, mqc_app_register_cb(901, mark_handler<1>));
    EXPECT_EQ(OPRT_OK, mqc_app_register_cb(902, mark_handler<2>));
    EXPECT_EQ(OPRT_OK, mqc_app_register_cb(903, mark_handler<3>));
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_app_register_cb(904, mark_handler<4>));
    EXPECT_TRUE(ravu_test::wait_until([] { return g_reached == 0xF; }, ravu_test::kHungRunLimit))
        << g_reached;
    stop = true;
    dispatcher.join();
    EXPECT_EQ(0xF, g_reached.load());
}

// Three threads ask the channel (ask(i) returns how many answers found a live
// client) while uninit gives the client up, and go on asking after it.
// Returns the live answers, or -1 when the askers stalled.
int live_answers_around_uninit(const std::function<int(int)>& ask, void (*uninit)())
{
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::atomic<int> live{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 3; ++t) {
        askers.emplace_back([&] {
            for (int i = 0; !stop; ++i) {
                live += ask(i);
                ++asked;
            }
        });
    }
    bool moved = ravu_test::wait_until([&] { return asked > 30; }, ravu_test::kHungRunLimit);
    uninit();
    const int after_uninit = asked;
    moved =
        moved && ravu_test::wait_until([&] { return asked > after_uninit + 30; }, ravu_test::kHungRunLimit);
    stop = true;
    for (std::thread& t : askers) {
        t.join();
    }
    return moved ? live.load() : -1;
}

// The client is given up (uninit) while other threads ask for its link,
// its thread and a keep-alive: none of them reaches a client already freed,
// and each answers "no client" afterwards.
TEST_F(MqcAppConcurrency, ClientGivenUpWhileOtherThreadsAskIt)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(OPRT_OK, mqc_app_init());
        const int live = live_answers_around_uninit(
            [](int i) {
                const int online = get_mqc_conn_stat();
                (void)mqc_app_on_task_thread();
                if (i % 64 == 0) { // each one logs on a closed link
                    (void)ravu_mqtt_keep_alive();
                }
                return online;
            },
            mqc_app_uninit);
        EXPECT_EQ(0, live);
        EXPECT_EQ(0, get_mqc_conn_stat());
        EXPECT_FALSE(mqc_app_on_task_thread());
        EXPECT_EQ(OPRT_COM_ERROR, ravu_mqtt_keep_alive());
    }
}

// Enrolment starts the channel on its own thread while a power-off gives it
// up on another: the uninit never frees the client under the set-up, and
// either the start is refused or the client runs until the next uninit.
TEST_F(MqcAppConcurrency, UninitWhileInitSetsTheClientUp)
{
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> started{false};
        std::thread enrolment([&started] {
            started = true;
            (void)mqc_app_init();
        });
        while (!started) {
            std::this_thread::yield();
        }
        for (int i = 0; i < round % 5; ++i) {
            std::this_thread::yield();
        }
        mqc_app_uninit();
        enrolment.join();
        mqc_app_uninit();
        EXPECT_EQ(0, get_mqc_conn_stat());
        EXPECT_FALSE(mqc_app_on_task_thread());
    }
}

// The media channel the same way: its client is given up while other threads
// ask for its link and send on it.
class MqcMediaConcurrency : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plat_resolver_set_offline(true);
        ASSERT_TRUE(dev_.ok());
    }
    void TearDown() override
    {
        mqc_media_uninit();
        plat_resolver_set_offline(false);
    }
    mqctest::Device dev_{mqctest::Brokers{"nobroker.test", "nobroker.test", "nobroker.test", 2}};
};

// The media channel's table the same way: protocols registered while the
// client's thread dispatches messages are reached whole.
TEST_F(MqcMediaConcurrency, RegistrationWhileMessagesAreDispatched)
{
    g_reached = 0;
    std::atomic<bool> stop{false};
    std::thread dispatcher([&stop] {
        while (!stop) {
            for (int protocol = 900; protocol <= 904; ++protocol) {
                mqc_media_handle_text(doc(protocol).c_str());
            }
        }
    });
    EXPECT_EQ(OPRT_OK, mqc_media_register_cb(900, mark_handler<0>));
    EXPECT_EQ(OPRT_OK, mqc_media_register_cb(901, mark_handler<1>));
    EXPECT_EQ(OPRT_OK, mqc_media_register_cb(902, mark_handler<2>));
    EXPECT_EQ(OPRT_OK, mqc_media_register_cb(903, mark_handler<3>));
    EXPECT_EQ(OPRT_OK, mqc_media_register_cb(904, mark_handler<4>));
    EXPECT_EQ(OPRT_INVALID_PARM, mqc_media_register_cb(905, mark_handler<5>));
    EXPECT_TRUE(ravu_test::wait_until([] { return g_reached == 0x1F; })) << g_reached;
    stop = true;
    dispatcher.join();
    EXPECT_EQ(0x1F, g_reached.load());
}

int media_send()
{
    const BYTE_T data[2] = {1, 2};
    const FLOW_BODY_ST body{1, 2, 3, 4, 2, data};
    return mqc_media_pub_async(&body, 1, nullptr, nullptr);
}

TEST_F(MqcMediaConcurrency, ClientGivenUpWhileOtherThreadsAskIt)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(OPRT_OK, mqc_media_init());
        const int live = live_answers_around_uninit(
            [](int i) {
                int n = get_mqc_media_conn_stat() ? 1 : 0;
                if (i % 64 == 0) { // each one logs on a closed link
                    n += media_send() == OPRT_OK ? 1 : 0;
                }
                return n;
            },
            mqc_media_uninit);
        EXPECT_EQ(0, live);
        EXPECT_FALSE(get_mqc_media_conn_stat());
        EXPECT_EQ(OPRT_MQC_OFFLINE, media_send());
    }
}

} // namespace

} // namespace mqc_concurrency_test
