// Orders from the serial thread, the time frame from the main thread and SSID
// frames at once: every frame reaches the simulator whole.
#include "app/controller/cloud_status.h"
#include "app/serial/serial_link.h"
#include "app/serial/server_time.h"
#include "device_root.h"
#include "doorsim_process.h"
#include "platform/sys_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

// Fixed cloud time with a zone of -5 h.
OPERATE_RET CloudTime(TIME_T* utc, INT_T* zone)
{
    *utc = 1700000000;
    *zone = -18000;
    return OPRT_OK;
}
OPERATE_RET NoSummerTime(TIME_T, BOOL_T* in_dls)
{
    *in_dls = FALSE;
    return OPRT_OK;
}

TEST(SerialWritersConcurrency, FramesOfConcurrentWritersParseWhole)
{
    DeviceRoot root;
    DoorSimProcess sim;
    // The simulator's pseudo-terminal must exist before TalkInit opens it.
    ASSERT_TRUE(sim.Start(root.Path("/dev/ttyAMA1")));
    ASSERT_EQ(TalkInit(), OPRT_OK);
    const SERVER_TIME_SOURCE_S src{CloudTime, NoSummerTime};
    SetServerTimeSource(&src);
    // Time frames go out only with MQTT status 1.
    SetMqttStatus(1);

    constexpr int kEach = 8;
    std::atomic<int> sent{0};
    std::vector<std::thread> writers;
    // Three threads, eight frames each, write to the one line at once.
    writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
            sent += SendServerTime() == OPRT_OK;
        }
    });
    writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
            sent += SendTalkOrder(18, static_cast<BYTE_T>(i), 0, 0) == OPRT_OK;
        }
    });
    writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
            sent += SendSSID(static_cast<BYTE_T>(i), 0xFF) == OPRT_OK;
        }
    });
    for (auto& t : writers) {
        t.join();
    }
    ASSERT_EQ(sent.load(), 3 * kEach);

    int time_frames = 0;
    // Every one of the 24 frames must appear as its own RX line.
    for (int i = 0; i < 3 * kEach; ++i) {
        const std::string line = sim.Next("RX");
        ASSERT_FALSE(line.empty()) << "frame " << i << " missing";
        time_frames += line.find(" cmd=27 ") != std::string::npos;
    }
    // Exactly eight carry the time command, so no frame of another writer took its place or merged
    // with it.
    EXPECT_EQ(time_frames, kEach);
    // No malformed bytes or noise were seen, so no frame was split by another writer.
    EXPECT_EQ(sim.Next("BAD", 0), "");
    EXPECT_EQ(sim.Next("NOISE", 0), "");

    // Resets what the test set, as the fixtures of the other link tests do.
    TalkClose();
    SetServerTimeSource(nullptr);
    SetMqttStatus(0);
    plat_clock_reset();
}

} // namespace
