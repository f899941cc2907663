#include "common/loop_turns.h"
#include "common/thread_state.h"
#include "common/tick_clock.h"
#include "mqtt_test_client.h"
#include "platform/mono_clock.h"
#include "platform/resolver.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace mqtt_client_test
{

namespace
{

using namespace mqtttest;

// ---- without a network --------------------------------------------------

using MqttClient = MqttBase;

TEST_F(MqttClient, BackoffBounds)
{
    struct Case {
        UINT_T fail_cnt;
        UINT_T rnd;
        UINT_T ms;
    };
    const Case cases[] = {
        {1, 0, 1000},    {1, 5999, 6999},       {1, 6000, 1000},
        {2, 6999, 7999}, {295, 299999, 300000}, {1000, 0xFFFFFFFFu, 300000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ms, mq_backoff_ms(c.fail_cnt, c.rnd)) << c.fail_cnt << " " << c.rnd;
    }
    for (UINT_T r = 0; r < 20000; r += 7) {
        const UINT_T ms = mq_backoff_ms(1, r * 2654435761u);
        EXPECT_GE(ms, 1000u);
        EXPECT_LE(ms, 6999u);
    }
}

TEST_F(MqttClient, RefusesBadArguments)
{
    const CHAR_T* hosts[] = {"broker.test"};
    const MQ_CLIENT_IF_S ok{"t", "c", "u", nullptr};
    const MQ_CLIENT_IF_S no_topic{nullptr, "c", "u", nullptr};
    const MQ_CLIENT_IF_S no_user{"t", "c", nullptr, nullptr};
    MQ_HANDLE h = nullptr;
    EXPECT_EQ(OPRT_INVALID_PARM, create_mqtt_hand(hosts, 1, 1, FALSE, &ok, 0, nullptr, &h));
    EXPECT_EQ(OPRT_INVALID_PARM, create_mqtt_hand(hosts, 0, 1, FALSE, &ok, 0, on_msg, &h));
    EXPECT_EQ(OPRT_INVALID_PARM, create_mqtt_hand(nullptr, 1, 1, FALSE, &ok, 0, on_msg, &h));
    EXPECT_EQ(OPRT_INVALID_PARM, create_mqtt_hand(hosts, 1, 1, FALSE, &no_topic, 0, on_msg, &h));
    EXPECT_EQ(OPRT_INVALID_PARM, create_mqtt_hand(hosts, 1, 1, FALSE, &no_user, 0, on_msg, &h));
    EXPECT_EQ(nullptr, h);

    MQ_CNTL_S* cntl = make(1, FALSE, 0, false);
    EXPECT_EQ(60, cntl->mq.alive);
    const BYTE_T data[] = {1};
    EXPECT_EQ(OPRT_INVALID_PARM, mqtt_publish_async(hand_, "t", 2, data, 1, 0, nullptr, nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM, mqtt_publish_async(hand_, "t", 1, data, 0, 0, nullptr, nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM, mqtt_publish_async(nullptr, "t", 1, data, 1, 0, nullptr, nullptr));
    // Not connected: the write is refused and no slot stays taken.
    EXPECT_NE(OPRT_OK, mqtt_publish_async(hand_, "t", 1, data, 1, 0, on_qos, nullptr));
    EXPECT_EQ(0, cntl->mpa.b_use);
    EXPECT_EQ(OPRT_OK, mqtt_add_topic_without_subcribe(hand_, "dev/b"));
    EXPECT_EQ(OPRT_COM_ERROR, mqtt_add_topic_without_subcribe(hand_, "dev/c"));
    EXPECT_FALSE(get_mqtt_conn_stat(hand_));
}

MQ_CNTL_S* g_hooked = nullptr;

// A send routine that lets the PUBACK "arrive" while the PUBLISH is still being written.
int puback_during_write(void* /*info*/, const void* buf, unsigned int count)
{
    const auto* p = static_cast<const BYTE_T*>(buf);
    if (MQTTParseMessageType(p) == MQTT_MSG_PUBLISH && mqtt_check_publish(p, count)) {
        mq_puback_arrived(g_hooked, mqtt_parse_msg_id(p));
    }
    return static_cast<int>(count);
}

TEST_F(MqttClient, PubackArrivingBeforeTheWriteReturnsCompletesWithZero)
{
    MQ_CNTL_S* cntl = make(1, FALSE, 0, false);
    g_hooked = cntl;
    cntl->mq.sendBuf = puback_during_write;
    const BYTE_T data[] = {'x'};
    ASSERT_EQ(OPRT_OK, mqtt_publish_async(hand_, "t", 1, data, 1, 0, on_qos, nullptr));
    EXPECT_EQ((std::vector<std::string>{"qos 0"}), ev_.names());
    EXPECT_EQ(0, cntl->mpa.b_use);
}

// A send routine that takes every byte and leaves the PUBACK out.
int swallow_write(void* /*info*/, const void* /*buf*/, unsigned int count)
{
    return static_cast<int>(count);
}

// A publish still waiting for its PUBACK when the client quits gets its one
// answer then, a failure: the caller's state and the data it lent the
// completion are never left behind.
TEST_F(MqttClient, QuitCompletesAPublishStillWaitingForItsAck)
{
    MQ_CNTL_S* cntl = make(1, FALSE, 0, false);
    cntl->mq.sendBuf = swallow_write;
    const BYTE_T data[] = {'x'};
    ASSERT_EQ(OPRT_OK, mqtt_publish_async(hand_, "t", 1, data, 1, 0, on_qos, nullptr));
    EXPECT_TRUE(ev_.names().empty());
    EXPECT_EQ(OPRT_OK, mqtt_client_quit(hand_));
    hand_ = nullptr;
    EXPECT_EQ((std::vector<std::string>{"qos " + std::to_string(OPRT_MQ_ACK_TIMEOUT)}), ev_.names());
}

// A socket pair stands in for the broker; the client end belongs to the client.
struct Pair {
    int client = -1;
    int broker = -1;
    Pair()
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        client = sv[0];
        broker = sv[1];
    }
    ~Pair() { ::close(broker); }
    void send(const std::vector<BYTE_T>& b) const { ::send(broker, b.data(), b.size(), MSG_NOSIGNAL); }
};

TEST_F(MqttClient, PingrespShrinksFailCountAndKeepsFramesBehindIt)
{
    MQ_CNTL_S* cntl = make(1, FALSE, 0, false);
    Pair pair;
    mq_attach_socket(cntl, pair.client, MQTT_REC_MSG);
    cntl->fail_cnt = 9;
    // PINGRESP, an UNSUBACK and a PUBLISH in one read.
    pair.send({0xD0, 0x00, 0xB0, 0x02, 0x00, 0x05, 0x30, 0x08, 0x00, 0x05, 'd', 'e', 'v', '/', 'a', 'z'});
    ASSERT_EQ(OPRT_OK, mq_recv_pass(cntl));
    EXPECT_EQ(2u, cntl->fail_cnt);
    EXPECT_EQ((std::vector<std::string>{"msg z"}), ev_.names());
    // A topic that only starts like the subscribed one is not delivered.
    pair.send({0x30, 0x07, 0x00, 0x03, 'd', 'e', 'v', 'y', 'y'});
    ASSERT_EQ(OPRT_OK, mq_recv_pass(cntl));
    EXPECT_EQ(1u, ev_.count("msg"));
}

TEST_F(MqttClient, Qos1TimeoutsRunOnTheTickAndThreeInARowClose)
{
    MQ_CNTL_S* cntl = make(1, FALSE, 0, false);
    Pair pair;
    mq_attach_socket(cntl, pair.client, MQTT_REC_MSG);
    // The tick moves only where the test moves it: 300 ms stays 300 ms on a
    // busy machine, short of the slots' 1 s.
    const ravu_test::StillTick still;
    plat_tick_set_now(0xFFFFFFFFu - 100u); // the slots straddle the 32-bit tick wrap
    const BYTE_T data[] = {'x'};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(OPRT_OK, mqtt_publish_async(hand_, "t", 1, data, 1, 1, on_qos, nullptr));
    }
    // The sweeps below are the test's own: the system timer that the waiting
    // publishes started would sweep too, on its thread, whenever a loaded
    // machine let it in between two of them.
    sys_delete_timer(cntl->pact_tm);
    cntl->pact_tm = 0;
    // Setting the wall clock back, or crossing the tick wrap, expires nothing.
    uni_time_set_posix(1000000, 0);
    plat_tick_set_offset(plat_tick_get_offset() + 300);
    mq_pact_timer_cb(0, cntl);
    EXPECT_EQ(0u, ev_.count("qos"));
    plat_tick_set_offset(plat_tick_get_offset() + 1000);
    for (int i = 0; i < 3; ++i) {
        mq_pact_timer_cb(0, cntl); // one slot per sweep
        EXPECT_EQ(static_cast<size_t>(i + 1), ev_.count("qos -926"));
    }
    EXPECT_EQ(-1, cntl->fd.load()); // the third time-out in a row closed the link
    // Each time-out is logged with the count of those before it.
    const std::string log = cloudtest::LogCapture::get().text();
    EXPECT_NE(std::string::npos, log.find("qos1 package timeout. cnt:0"));
    EXPECT_NE(std::string::npos, log.find("qos1 package timeout. cnt:2"));
    EXPECT_EQ(std::string::npos, log.find("qos1 package timeout. cnt:3"));
    plat_tick_set_offset(0);
}

// ---- against mosquitto ----------------------------------------------------

class MqttClientPeer : public MqttBase, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        MqttBase::SetUp();
        ASSERT_TRUE(Pki::get().ok());
        setenv("DEVICE_ROOT", Pki::get().dir().c_str(), 1);
        plat_setting_set(RAVU_TLS_CA_SETTING, "/ca.pem");
    }
    void TearDown() override
    {
        MqttBase::TearDown();
        plat_setting_reset();
    }
};

TEST_P(MqttClientPeer, LoginSubscribePublishAndSlots)
{
    const bool tls = GetParam();
    Mosquitto broker;
    ASSERT_TRUE(broker.ok());
    const USHORT_T port = tls ? broker.tls_port() : broker.plain_port();
    MQ_CNTL_S* cntl = make(port, tls ? TRUE : FALSE, 60, false);
    ASSERT_EQ(OPRT_OK, mqtt_add_topic_without_subcribe(hand_, "dev/b"));
    ASSERT_EQ(OPRT_OK, mqtt_client_start(hand_, "mq_test"));
    ASSERT_TRUE(ev_.wait("conn"));
    EXPECT_TRUE(get_mqtt_conn_stat(hand_));
    EXPECT_GE(mqtt_get_socket_fd(hand_), 0);

    ASSERT_EQ(0, broker.publish("dev/a", "to-a"));
    ASSERT_EQ(0, broker.publish("DEV/b", "wrong-case topic, not subscribed"));
    ASSERT_EQ(0, broker.publish("dev/b", "to-b", 1));
    ASSERT_TRUE(ev_.wait("msg", 2));
    EXPECT_EQ(1u, ev_.count("msg to-a"));
    EXPECT_EQ(1u, ev_.count("msg to-b"));

    const BYTE_T data[] = "{\"dp\":1}";
    ASSERT_EQ(OPRT_OK, mqtt_publish_async(hand_, "dev/up", 1, data, sizeof data - 1, 0, on_qos, nullptr));
    ASSERT_TRUE(ev_.wait("qos 0"));

    // With the broker stopped, eight publishes fill the slots; the ninth is sent but refused.
    broker.pause();
    for (int i = 0; i < MQ_QOS1_SLOT_NUM; ++i) {
        EXPECT_EQ(OPRT_OK,
                  mqtt_publish_async(hand_, "dev/up", 1, data, sizeof data - 1, 30, on_qos, nullptr));
    }
    EXPECT_EQ(OPRT_COM_ERROR,
              mqtt_publish_async(hand_, "dev/up", 1, data, sizeof data - 1, 30, on_qos, nullptr));
    EXPECT_EQ(0xFF, cntl->mpa.b_use);
    broker.resume();
    ASSERT_TRUE(ev_.wait("qos 0", 1 + MQ_QOS1_SLOT_NUM));
    EXPECT_EQ(0u, ev_.count("qos -926"));
    EXPECT_EQ(0, cntl->mpa.b_use);
    EXPECT_FALSE(cloudtest::LogCapture::get().text().find(Mosquitto::kPass) != std::string::npos)
        << "the broker password reached the log";
}

// Connected and idle, with no QoS 1 publish waiting for its PUBACK, the slot
// sweep does not run: the timer thread wakes only at its own bound (once a
// second), not on the sweep's 500 ms step. A publish the broker leaves
// unacknowledged starts the sweep and still times out on it.
TEST_P(MqttClientPeer, SlotSweepRunsOnlyWhileAPublishWaitsForItsAck)
{
    const bool tls = GetParam();
    Mosquitto broker;
    ASSERT_TRUE(broker.ok());
    make(tls ? broker.tls_port() : broker.plain_port(), tls ? TRUE : FALSE, 60, true);
    ASSERT_TRUE(ev_.wait("conn"));
    const pid_t timer = ravu_test::wait_thread_named("sys_timer");
    ASSERT_NE(timer, 0);
    const auto sleeps = [timer] { return static_cast<uint64_t>(ravu_test::thread_sleeps(timer)); };
    uint64_t idle = 0;
    for (int window = 0; window < 3; ++window) {
        idle += ravu_test::turns_in_a_second(sleeps);
    }
    // One wake-up a second at the bound, and one spare.
    EXPECT_LE(idle, 4u) << "the timer thread wakes for a sweep with no slot in use";

    broker.pause();
    const BYTE_T data[] = "{\"dp\":1}";
    ASSERT_EQ(OPRT_OK, mqtt_publish_async(hand_, "dev/up", 1, data, sizeof data - 1, 1, on_qos, nullptr));
    EXPECT_TRUE(ev_.wait("qos " + std::to_string(OPRT_MQ_ACK_TIMEOUT)));
    broker.resume();
}

// The sweep that started with a publish stops once the last publish waiting
// for its PUBACK has it: after the broker's acknowledgements the timer is
// found stopped, and it stays so with no publish waiting.
TEST_P(MqttClientPeer, SlotSweepStopsOnceTheLastAckArrived)
{
    const bool tls = GetParam();
    Mosquitto broker;
    ASSERT_TRUE(broker.ok());
    MQ_CNTL_S* cntl = make(tls ? broker.tls_port() : broker.plain_port(), tls ? TRUE : FALSE, 60, true);
    ASSERT_TRUE(ev_.wait("conn"));
    EXPECT_FALSE(IsThisSysTimerRun(cntl->pact_tm)) << "the sweep runs before any publish";

    broker.pause();
    const BYTE_T data[] = "{\"dp\":1}";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(OPRT_OK,
                  mqtt_publish_async(hand_, "dev/up", 1, data, sizeof data - 1, 30, on_qos, nullptr));
    }
    EXPECT_TRUE(IsThisSysTimerRun(cntl->pact_tm)) << "no sweep while two publishes wait";
    broker.resume();
    ASSERT_TRUE(ev_.wait("qos 0", 2));
    EXPECT_EQ(0, cntl->mpa.b_use);
    ASSERT_TRUE(ravu_test::wait_until([&] { return IsThisSysTimerRun(cntl->pact_tm) == FALSE; }))
        << "the sweep still runs after the last PUBACK";

    // The next publish starts it again, and its PUBACK stops it again.
    ASSERT_EQ(OPRT_OK, mqtt_publish_async(hand_, "dev/up", 1, data, sizeof data - 1, 30, on_qos, nullptr));
    ASSERT_TRUE(ev_.wait("qos 0", 3));
    EXPECT_TRUE(ravu_test::wait_until([&] { return IsThisSysTimerRun(cntl->pact_tm) == FALSE; }))
        << "the sweep still runs after the PUBACK of a later publish";
    EXPECT_EQ(0u, ev_.count("qos -"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, MqttClientPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

} // namespace

} // namespace mqtt_client_test
