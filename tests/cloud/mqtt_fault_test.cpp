// The client against brokers that misbehave: the scripted fake broker for
// refusals, silence, split, oversized and unknown frames and QoS 1 deliveries,
// and a mosquitto that is killed and started again.
#include "mqtt_test_client.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace mqtt_fault_test
{

namespace
{

using namespace mqtttest;

constexpr UINT_T kFastBackoffMs = 50;

class MqttFaultPeer : public MqttBase
{
protected:
    // A started client of the fake broker with a short back-off.
    MQ_CNTL_S* client_of(const FakeBroker& fb, USHORT_T alive = 60, TIME_MS resp_ms = MQ_RESP_TIMEOUT_MS)
    {
        MQ_CNTL_S* cntl = make(fb.port(), FALSE, alive, false);
        cntl->backoff_cap_ms = kFastBackoffMs;
        cntl->resp_timeout_ms = resp_ms;
        EXPECT_EQ(OPRT_OK, mqtt_client_start(hand_, "mq_fault"));
        return cntl;
    }

    // A client of fb that gets the publish named after (the frames before it
    // read past), still connected.
    void reads_on_to(const FakeBroker& fb, const std::string& after)
    {
        ASSERT_TRUE(fb.ok());
        client_of(fb);
        ASSERT_TRUE(ev_.wait("msg " + after));
        EXPECT_EQ(1u, ev_.count("conn"));
        EXPECT_EQ(0u, ev_.count("dis"));
    }

    MQ_REFUSALS_S refusals() const
    {
        MQ_REFUSALS_S r{};
        mqtt_get_refusals(hand_, &r);
        return r;
    }
};

TEST_F(MqttFaultPeer, RefusedLoginsCountUp)
{
    FakeBroker fb("deny");
    ASSERT_TRUE(fb.ok());
    client_of(fb);
    ASSERT_TRUE(ev_.wait("deny", 3));
    const auto names = ev_.names();
    EXPECT_EQ((std::vector<std::string>{"deny 1", "deny 2", "deny 3"}),
              std::vector<std::string>(names.begin(), names.begin() + 3));
    EXPECT_EQ(0u, ev_.count("conn"));
}

TEST_F(MqttFaultPeer, SilentBrokerClosedOnSecondResponseTimeout)
{
    FakeBroker fb("silent");
    ASSERT_TRUE(fb.ok());
    const UINT_T before = mq_resp_timeout_count();
    client_of(fb, 1, 300);
    ASSERT_TRUE(ev_.wait("conn"));
    ASSERT_TRUE(ev_.wait("dis"));
    const UINT_T at_close = mq_resp_timeout_count();
    // The close comes on an even expiry; an odd one re-armed the ping and the timer.
    EXPECT_EQ(0u, at_close % 2);
    EXPECT_GE(at_close - before, 1u);
    EXPECT_LE(at_close - before, 2u);
    if (before % 2 == 0) {
        EXPECT_EQ(2u, at_close - before);
        EXPECT_NE(std::string::npos, cloudtest::LogCapture::get().text().find("mqtt_ping -->>"));
    }
}

TEST_F(MqttFaultPeer, FramesSplitAtEveryOffset)
{
    FakeBroker fb("split");
    ASSERT_TRUE(fb.ok());
    client_of(fb);
    ASSERT_TRUE(ev_.wait("msg END", 1, std::chrono::seconds(60)));
    std::istringstream end(ev_.names().back().substr(8));
    size_t splits = 0;
    size_t long_splits = 0;
    end >> splits >> long_splits;
    ASSERT_GT(splits, 10u);
    EXPECT_EQ(splits, ev_.count("msg alpha"));
    EXPECT_EQ(splits, ev_.count("msg beta"));
    size_t longs = 0;
    for (const std::string& n : ev_.names()) {
        longs += n.size() == 4 + 700 ? 1 : 0;
    }
    EXPECT_EQ(long_splits, longs);
    EXPECT_EQ(0u, ev_.count("dis"));
}

// A frame longer than the client takes is read past and dropped: the publish
// behind it arrives on the same connection.
TEST_F(MqttFaultPeer, OversizedFrameIsReadPastAndDropped)
{
    FakeBroker fb("oversize");
    ASSERT_NO_FATAL_FAILURE(reads_on_to(fb, "after-oversize"));
    EXPECT_EQ(1u, ev_.count("msg"));
    const MQ_REFUSALS_S r = refusals();
    EXPECT_EQ(1u, r.long_frames);
    EXPECT_EQ(0u, r.bad_publish + r.qos2_publish + r.bad_length + r.bad_ack);
}

// At the figure: a frame of 16384 bytes, header included, is taken whole; one
// of 16385 is read past and dropped, and the publish behind them arrives.
TEST_F(MqttFaultPeer, FramesOfTheMostBytesAreTakenAndOneMoreDropped)
{
    FakeBroker fb("limit");
    ASSERT_NO_FATAL_FAILURE(reads_on_to(fb, "after-limit"));
    EXPECT_EQ(2u, ev_.count("msg"));
    size_t at_limit = 0;
    for (const std::string& n : ev_.names()) {
        if (n.rfind("msg y", 0) == 0) {
            ++at_limit;
            // The payload is the frame less its fixed header (3), topic length (2) and topic.
            EXPECT_EQ(n.find_first_not_of('y', 4), std::string::npos);
            EXPECT_GT(n.size(), 4u + 16384 - 3 - 2 - 128);
        }
        EXPECT_NE(n.rfind("msg z", 0), 0u);
    }
    EXPECT_EQ(1u, at_limit);
    // Only the frame of 16385 bytes is refused.
    EXPECT_EQ(1u, refusals().long_frames);
}

TEST_F(MqttFaultPeer, UnknownFrameTypeDoesNotSwallowThePublishBehindIt)
{
    FakeBroker fb("unknown");
    ASSERT_TRUE(fb.ok());
    client_of(fb);
    ASSERT_TRUE(ev_.wait("msg after-unknown"));
    EXPECT_EQ(0u, ev_.count("dis"));
}

TEST_F(MqttFaultPeer, Qos1DeliveryIsAcknowledgedWithItsId)
{
    FakeBroker fb("qos1in");
    ASSERT_TRUE(fb.ok());
    client_of(fb);
    ASSERT_TRUE(ev_.wait("msg puback-ok"));
    EXPECT_EQ(1u, ev_.count("msg to-device"));
    EXPECT_EQ(1u, ev_.count("msg puback-ok 258"));
}

INT_T permit_and_record()
{
    g_ev->push("permit");
    return 1;
}

// Leave is asked before every pass but a connected one's reads: once more
// after the subscription, then no longer while the link is quiet.
TEST_F(MqttFaultPeer, LeaveAskedOnceMoreAfterTheSubscription)
{
    FakeBroker fb("echo");
    ASSERT_TRUE(fb.ok());
    make(fb.port(), FALSE, 60, false);
    ASSERT_EQ(OPRT_OK, mqtt_register_cb(hand_, on_conn, on_dis, on_deny, permit_and_record, nullptr));
    ASSERT_EQ(OPRT_OK, mqtt_client_start(hand_, "mq_fault"));
    std::unique_lock<std::mutex> lock(ev_.m);
    const bool asked = ev_.cv.wait_for(lock, std::chrono::seconds(10), [&] {
        const auto conn =
            std::find_if(ev_.list.begin(), ev_.list.end(), [](const auto& e) { return e.first == "conn"; });
        return conn != ev_.list.end() &&
               std::any_of(conn, ev_.list.end(), [](const auto& e) { return e.first == "permit"; });
    });
    EXPECT_TRUE(asked);
}

class MqttReconnectPeer : public MqttBase
{
};

// The broker dies with a publish outstanding: the slot completes with -926
// before the new connection, after a first back-off of 1 to 7 s.
TEST_F(MqttReconnectPeer, BrokerKilledAndRestarted)
{
    Mosquitto broker;
    ASSERT_TRUE(broker.ok());
    make(broker.plain_port(), FALSE);
    ASSERT_TRUE(ev_.wait("conn"));
    broker.pause();
    const BYTE_T data[] = "pending";
    ASSERT_EQ(OPRT_OK, mqtt_publish_async(hand_, "dev/up", 1, data, sizeof data - 1, 60, on_qos, nullptr));
    broker.kill();
    ASSERT_TRUE(ev_.wait("dis"));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(ev_.wait("conn", 2, std::chrono::seconds(30)));
    EXPECT_EQ((std::vector<std::string>{"conn", "dis", "qos -926", "conn"}), ev_.names());
    const auto gap = ev_.at("conn", 1) - ev_.at("dis", 0);
    EXPECT_GE(gap, std::chrono::milliseconds(1000));
    EXPECT_LE(gap, std::chrono::milliseconds(6999 + 2000));
    // And the link works again.
    ASSERT_EQ(0, broker.publish("dev/a", "again"));
    ASSERT_TRUE(ev_.wait("msg again"));
}

// A broker that restarts again and again, faster than the keep-alive: each
// accepted connection clears the failures, so the next back-off is drawn as
// after a first failure again.
TEST_F(MqttReconnectPeer, FlappingBrokerDoesNotLengthenTheBackOff)
{
    Mosquitto broker;
    ASSERT_TRUE(broker.ok());
    MQ_CNTL_S* cntl = make(broker.plain_port(), FALSE);
    cntl->backoff_cap_ms = 200;
    ASSERT_TRUE(ev_.wait("conn"));
    for (size_t restart = 1; restart <= 5; ++restart) {
        SCOPED_TRACE(restart);
        broker.kill();
        ASSERT_TRUE(ev_.wait("dis", restart));
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(ev_.wait("conn", restart + 1, std::chrono::seconds(60)));
        EXPECT_EQ(0u, cntl->fail_cnt);
    }
    ASSERT_EQ(0, broker.publish("dev/a", "again"));
    ASSERT_TRUE(ev_.wait("msg again"));
}

} // namespace

} // namespace mqtt_fault_test
