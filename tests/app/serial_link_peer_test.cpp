// The link against the independent door-station simulator over a real
// pseudo-terminal, both ways.
#include "app/controller/cloud_status.h"
#include "app/serial/serial_link.h"
#include "app/serial/serial_port.h"
#include "app/serial/server_time.h"
#include "device_root.h"
#include "doorsim_process.h"
#include "link_helpers.h"
#include "platform/sys_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Fixed cloud time with a zone of +1 h, so the frame should show 23:13:20 local.
OPERATE_RET FixedCloudTime(TIME_T* utc, INT_T* zone)
{
    *utc = 1700000000; // 2023-11-14 22:13:20 UTC
    *zone = 3600;
    return OPRT_OK;
}
// Set by each case before the send and read back by SetCloudTime with zone 0.
TIME_T g_cloud_utc = 0;
OPERATE_RET SetCloudTime(TIME_T* utc, INT_T* zone)
{
    *utc = g_cloud_utc;
    *zone = 0;
    return OPRT_OK;
}
// Summer-time lookups that ignore the time and give a fixed answer.
OPERATE_RET InSummerTime(TIME_T, BOOL_T* in_dls)
{
    *in_dls = TRUE;
    return OPRT_OK;
}
OPERATE_RET NotInSummerTime(TIME_T, BOOL_T* in_dls)
{
    *in_dls = FALSE;
    return OPRT_OK;
}

class SerialLinkPeer : public ::testing::Test
{
protected:
    // The simulator creates the pseudo-terminal at the root's /dev/ttyAMA1 first, so TalkInit
    // finds a line to open.
    void SetUp() override
    {
        ASSERT_TRUE(sim_.Start(root_.Path("/dev/ttyAMA1")));
        ASSERT_EQ(TalkInit(), OPRT_OK);
    }
    // Undoes the time source, MQTT status and clock the tests set, so later tests start from
    // defaults.
    void TearDown() override
    {
        TalkClose();
        SetServerTimeSource(nullptr);
        SetMqttStatus(0);
        plat_clock_reset();
    }

    DeviceRoot root_;
    DoorSimProcess sim_;
};

TEST_F(SerialLinkPeer, SimulatorReadsTheDevicesFrames)
{
    ASSERT_EQ(SendTalkOrder(6, 1, 0, 3), OPRT_OK);
    // Next waits for the simulator's next line with this prefix; the line gives the wire hex, then
    // the values the simulator decoded.
    EXPECT_EQ(sim_.Next("RX"), "RX 02161110404145131015B503 cmd=6 v=6,1,0,48,49,53,3,0,5 name=unlock-door");
    ASSERT_EQ(SendSSID(0x3C, 0xA5), OPRT_OK);
    EXPECT_EQ(sim_.Next("RX"), "RX 0247131C1A1510101010E503 cmd=55 v=55,3,12,10,5,0,0,0,0 name=ssid");

    // Before the cloud link is up no time frame goes out.
    const SERVER_TIME_SOURCE_S plain{FixedCloudTime, NotInSummerTime};
    SetServerTimeSource(&plain);
    // MQTT status 0 means the cloud link is down, so the time frame is refused.
    EXPECT_NE(SendServerTime(), OPRT_OK);
    SetMqttStatus(1);
    ASSERT_EQ(SendServerTime(), OPRT_OK);
    std::string line = sim_.Next("RX");
    // Local time 23:13:20 (zone +1 h); the seconds may have moved on.
    EXPECT_EQ(line.rfind("RX ", 0), 0u);
    // Matching stops at the tens of seconds: 20 may have become 21 to 29 by the time the frame is
    // built.
    EXPECT_NE(line.find("cmd=27 v=27,53,11,14,23,13,2"), std::string::npos) << line;

    const SERVER_TIME_SOURCE_S summer{FixedCloudTime, InSummerTime};
    SetServerTimeSource(&summer);
    ASSERT_EQ(SendServerTime(), OPRT_OK);
    line = sim_.Next("RX");
    // One more hour takes 23:13 past midnight to 00:13 on the 15th.
    EXPECT_NE(line.find("cmd=27 v=27,53,11,15,0,13,2"), std::string::npos)
        << "summer time adds an hour: " << line;

    // With no wait, nothing reported as malformed or as noise is pending.
    EXPECT_EQ(sim_.Next("BAD", 0), "");
    EXPECT_EQ(sim_.Next("NOISE", 0), "");
}

// The camera chip's time_t has 32 bits: past 2038-01-19 03:14:07 the clock
// read back wraps to 1901. The frame still carries the cloud's date.
TEST_F(SerialLinkPeer, TimeFramePast2038CarriesTheCloudsDate)
{
    // 2147483647 is the last second a signed 32-bit time_t holds; the year field is the year minus
    // 1970, so 2038 gives 68 and 2100 gives 130.
    const struct {
        TIME_T utc;
        const char* values;
    } cases[] = {
        {2147483647u, "v=27,68,1,19,3,14,7,"},
        {2147483648u, "v=27,68,1,19,3,14,8,"},
        {2208988800u, "v=27,70,1,1,0,0,0,"},  // 2040-01-01
        {4102444800u, "v=27,130,1,1,0,0,0,"}, // 2100-01-01
    };
    const SERVER_TIME_SOURCE_S cloud{SetCloudTime, NotInSummerTime};
    SetServerTimeSource(&cloud);
    SetMqttStatus(1);
    for (const auto& c : cases) {
        g_cloud_utc = c.utc;
        ASSERT_EQ(SendServerTime(), OPRT_OK) << c.utc;
        const std::string line = sim_.Next("RX");
        EXPECT_NE(line.find(std::string("cmd=27 ") + c.values), std::string::npos) << c.utc << ": " << line;
    }
}

TEST_F(SerialLinkPeer, DeviceReceivesTheSimulatorsFrames)
{
    // The simulator speaks only after the device's first frame.
    ASSERT_EQ(SendTalkOrder(14, 1, 0, 0), OPRT_OK);
    ASSERT_EQ(sim_.Command("call 1"), "OK");
    BYTE_T frame[SERIAL_FRAME_LEN];
    ASSERT_TRUE(ReceiveTalkFrame(frame, 5000));
    EXPECT_EQ(Hex(frame, sizeof(frame)), "000401000000000000018603") << "call from door 2, sequence 1";

    // Noise and a broken frame, then a whole one: only the whole one arrives.
    ASSERT_EQ(sim_.Command("raw 55 AA 02 14 11 03 02 17"), "OK");
    ASSERT_EQ(sim_.Command("status 3 1 1"), "OK");
    ASSERT_TRUE(ReceiveTalkFrame(frame, 5000));
    EXPECT_EQ(Hex(frame, 10), "00150301000000010002");
    // The raw bytes included a started but broken frame; within 100 ms nothing more arrives.
    EXPECT_FALSE(ReceiveTalkFrame(frame, 100)) << "the broken frame was not taken";

    // The device answers, the simulator waits for that answer.
    ASSERT_EQ(SendTalkOrder(5, 1, 0, 2), OPRT_OK);
    // The simulator answers OK with the hex of the matching frame it read.
    EXPECT_EQ(sim_.Command("expect 5"), "OK 02151110404145121015B303");
}

TEST(SerialScenarioPeer, ScenarioRunsAgainstTheLinkAndLogsBothWays)
{
    DeviceRoot root;
    DoorSimProcess sim;
    const std::string log = root.Path("/doorsim.log");
    ASSERT_TRUE(
        sim.Start(root.Path("/dev/ttyAMA1"),
                  {"--scenario", std::string(RAVU_SOURCE_DIR) + "/tools/doorsim/scenarios/call_answered.txt",
                   "--log", log}));
    ASSERT_EQ(TalkInit(), OPRT_OK);
    ASSERT_EQ(SendTalkOrder(14, 1, 0, 0), OPRT_OK);
    BYTE_T frame[SERIAL_FRAME_LEN];
    ASSERT_TRUE(ReceiveTalkFrame(frame, 5000));
    ASSERT_EQ(frame[1], 4) << "a call";
    // The answer echoes the caller's door from byte 2 and the low nibble of byte 9 of the received
    // frame.
    ASSERT_EQ(SendTalkOrder(5, frame[2], 0, frame[9] & 0x0F), OPRT_OK);
    // Exit code 0 from the simulator means every step of the scenario passed.
    EXPECT_EQ(sim.Wait(5000), 0) << "every step of the scenario passed";
    TalkClose();

    const std::string text = root.Read("/doorsim.log");
    // The log marks the device's frames with dev> and the simulator's with sim>.
    EXPECT_NE(text.find(" dev> RX 021E"), std::string::npos) << text;
    EXPECT_NE(text.find(" sim> TX 0214"), std::string::npos) << text;
    EXPECT_NE(text.find(" dev> RX 0215"), std::string::npos) << text;
}

TEST(SerialScenarioPeer, ScenarioFailsWhenTheDeviceStaysSilent)
{
    DeviceRoot root;
    // The scenario waits 200 ms for a command 14 that never comes, since TalkInit is never called.
    root.Write("/silent.txt", "expect 14 200\nsend 1\n");
    DoorSimProcess sim;
    ASSERT_TRUE(sim.Start(root.Path("/dev/ttyAMA1"), {"--scenario", root.Path("/silent.txt")}));
    EXPECT_EQ(sim.Wait(5000), 1);
    EXPECT_EQ(sim.Next("TX", 0), "") << "nothing sent to a line the device has not set up";
}

} // namespace
