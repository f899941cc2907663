// The MQTT client tests' shared part: a record of what the client's callbacks
// reported and a fixture that makes (and quits) one client of "broker.test".
#pragma once

#include "cloud/mqtt/mqtt_client_internal.h"
#include "cloud_peers.h"
#include "cloud_test_env.h"
#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace mqtttest
{

using cloudtest::FakeBroker;
using cloudtest::Mosquitto;
using cloudtest::Pki;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;

// What the client's callbacks reported, in order ("conn", "dis", "deny N",
// "qos N", "msg <payload>"), with the time of each.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    // Kept in push order and guarded by m; the callbacks push from the client's threads while
    // tests read.
    std::vector<std::pair<std::string, Clock::time_point>> list;

    void push(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(m);
        list.emplace_back(e, Clock::now());
        // Each waiter has its own prefix and count, so all are woken to recheck.
        cv.notify_all();
    }
    size_t count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m);
        return count_locked(prefix);
    }
    bool wait(const std::string& prefix, size_t n = 1,
              std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate runs under the lock, so events pushed before the call count too; matching
        // is by prefix, so "qos" counts both "qos 0" and "qos -926". Returns false if fewer than n
        // match within limit.
        return cv.wait_for(lock, limit, [&] { return count_locked(prefix) >= n; });
    }
    std::vector<std::string> names()
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (const auto& e : list) {
            out.push_back(e.first);
        }
        return out;
    }
    // Time of the n-th (0-based) event starting with prefix.
    Clock::time_point at(const std::string& prefix, size_t n)
    {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& e : list) {
            // n counts down over matches only: at("conn", 1) skips the first "conn" and returns
            // the second; with fewer matches the default time point is returned.
            if (e.first.rfind(prefix, 0) == 0 && n-- == 0) {
                return e.second;
            }
        }
        return {};
    }

private:
    size_t count_locked(const std::string& prefix)
    {
        return static_cast<size_t>(std::count_if(
            list.begin(), list.end(), [&](const auto& e) { return e.first.rfind(prefix, 0) == 0; }));
    }
};
// The callbacks carry no context, so they reach the running test's Events through this pointer,
// set in SetUp and cleared in TearDown.
inline Events* g_ev = nullptr;

inline void on_msg(BYTE_T* data, UINT_T len)
{
    g_ev->push("msg " + std::string(reinterpret_cast<char*>(data), len));
}
inline void on_conn()
{
    g_ev->push("conn");
}
inline void on_dis()
{
    g_ev->push("dis");
}
inline void on_deny(BYTE_T n)
{
    g_ev->push("deny " + std::to_string(n));
}
inline void on_qos(OPERATE_RET ret, VOID_T* /*prv*/)
{
    g_ev->push("qos " + std::to_string(ret));
}

class MqttBase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cloudtest::base_up();
        g_ev = &ev_;
        plat_resolver_map("broker.test", kLoopback);
    }
    void TearDown() override
    {
        // The client is quit before g_ev is cleared, so no callback runs after the pointer is
        // null.
        if (hand_ != nullptr) {
            EXPECT_EQ(OPRT_OK, mqtt_client_quit(hand_));
            hand_ = nullptr;
        }
        g_ev = nullptr;
    }
    // A client of "broker.test" on port; started unless start is false.
    MQ_CNTL_S* make(USHORT_T port, BOOL_T tls, USHORT_T alive = 60, bool start = true,
                    const char* pass = Mosquitto::kPass)
    {
        const CHAR_T* hosts[] = {"broker.test"};
        const MQ_CLIENT_IF_S ident{"dev/a", "client-1", Mosquitto::kUser, pass};
        EXPECT_EQ(OPRT_OK, create_mqtt_hand(hosts, 1, port, tls, &ident, alive, on_msg, &hand_));
        EXPECT_EQ(OPRT_OK, mqtt_register_cb(hand_, on_conn, on_dis, on_deny, nullptr, nullptr));
        // The handle is the client's control block, so tests can set fields such as backoff_cap_ms
        // before starting it; that is why start can be false.
        auto* cntl = static_cast<MQ_CNTL_S*>(hand_);
        if (start) {
            EXPECT_EQ(OPRT_OK, mqtt_client_start(hand_, "mq_test"));
        }
        return cntl;
    }
    Events ev_;
    MQ_HANDLE hand_ = nullptr;
};

} // namespace mqtttest
