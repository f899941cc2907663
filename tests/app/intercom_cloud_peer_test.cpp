// The device program itself (ravu_intercom, the real libraries) on a device
// root of its own, in a network namespace with the local cloud: API double
// with activation and the P2P configuration, mosquitto. It activates with the
// debug start, goes online (the transfer module on the real engine), prints
// its ready line, and SIGTERM ends it with status 0: the module quits, then the
// engine, then the exit line, with no sanitizer report (nothing of the process
// runs on under the SDK's threads once it exits).
#include "app/controller/app_signals.h"
#include "cloud/cloud_peers.h"
#include "common/file_util.h"
#include "common/log_lines.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "device_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace intercom_cloud_peer_test
{

namespace
{

constexpr const char* kUuid = "uuid1c2d3e4f5a6b";
constexpr const char* kAuthKey = "AkPeer0123456789abcdefABCDEF0123";

// What the cloud issues at activation (test keys), and its addresses.
std::string Fixture()
{
    return std::string(R"({"api":{"identity":{"uuid":")") + kUuid + R"(","authKey":")" + kAuthKey +
           R"(","productKey":"hq3kz8wmpd2xra7n"},)"
           R"("issued":{"devId":"devid7e8f9a0b1c","secKey":"5c1d2e3f4a5b6c7d","localKey":"0a1b2c3d4e5f6a7b",)"
           R"("schemaId":"sch1","schema":"[{\"id\":241,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}}]"},)"
           R"("urls":{"httpUrl":"http://api.test/d.json","httpsUrl":"https://api.test/d.json",)"
           R"("httpsPSKUrl":"https://api.test/d.json","mqttsUrl":"broker.test","mqttUrl":"broker.test",)"
           R"("mediaMqttUrl":"media.test","stdTimeZone":"+01:00","dstIntervals":"[]"}},)"
           R"("enrol":{"token":"abcdefgh","region":"AY"}})";
}

TEST(IntercomCloudPeer, GoesOnlineAndExitsCleanly)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());
        return;
    }
    // The station's interface, with an address of the documentation range.
    int rc = -1;
    ravu_test::run_command("ip link add wlan0 type veth peer name wl0peer && ip link set wl0peer up && "
                           "ip addr add 192.0.2.10/24 dev wlan0 && ip link set wlan0 up 2>&1",
                           &rc);
    ASSERT_EQ(0, rc);

    DeviceRoot root;
    std::ofstream(root.Path("/fixture.json")) << Fixture();
    cloudtest::CloudSim cloud(
        {"--plugin", "api", "--plugin", "enrol", "--plugin", "p2p", "--fixture", root.Path("/fixture.json")},
        443, 80);
    ASSERT_TRUE(cloud.ok()) << cloud.output();
    std::istringstream users(ravu_test::read_file(cloud.file("../broker_users.txt")));
    std::string dev_id;
    std::string broker_pw;
    users >> dev_id >> broker_pw;
    cloudtest::DeviceBroker broker(dev_id, broker_pw);
    ASSERT_TRUE(broker.ok()) << broker.log_text();

    std::filesystem::copy_file(cloudtest::Pki::get().file("ca.pem"), root.Path("/etc/ca.pem"));
    root.Write("/etc/ravu_settings.conf",
               "tls.ca_file=/etc/ca.pem\n"
               "cloud.region.AY.api=https://api.test/d.json\n"
               "platform.resolver_map=api.test=127.0.0.1,broker.test=127.0.0.1 media.test=127.0.0.1\n"
               "intercom.start_mode=2\n"
               "intercom.start_token=AYabcdefgh1234\n"
               "intercom.log_level=2\n"
               "intercom.link_wait_ms=0\n"
               "wifi.debug_passwd=dbg-pass-93\n");
    root.Write("/DeviceInfo/device.conf",
               std::string("[Ravu]\nUUID=") + kUuid + "\nAUTHKEY=" + kAuthKey + "\n");

    const std::string out = root.Path("/device.log");
    ravu_test::Child device(ravu_test::program_argv(RAVU_INTERCOM), out);
    ASSERT_TRUE(ravu_test::wait_until(
        [&] { return ravu_test::read_file(out).find("] intercom ready\r\n") != std::string::npos; },
        std::chrono::seconds(90)))
        << ravu_test::read_file(out) << cloud.output();
    EXPECT_GE(broker.log_count(dev_id), 1u) << broker.log_text();

    device.signal(SIGTERM);
    EXPECT_EQ(0, device.wait());
    const std::string text = ravu_test::read_file(out);
    const std::string exit_text = "] program exit on SIGTERM\r\n";
    const size_t exit_line = text.find(exit_text);
    ASSERT_NE(std::string::npos, exit_line) << text;
    // A real start and stop: every line of the log is a record's line.
    EXPECT_EQ("", ravu_test::log_lines_problem(text)) << text;
    EXPECT_EQ(std::string::npos, text.find("program exit", exit_line + exit_text.size()));
    EXPECT_EQ(std::string::npos, text.find("abnormal")) << text;
    // The transfer module quits before the engine it runs on is taken down,
    // and both before the exit line.
    const size_t quit = text.rfind("p2p_quit");
    ASSERT_NE(std::string::npos, quit) << text;
    const size_t deinit = text.find("deinit\n", quit);
    ASSERT_NE(std::string::npos, deinit) << text;
    EXPECT_LT(deinit, exit_line) << text.substr(quit);
    EXPECT_EQ(std::string::npos, text.find("AddressSanitizer")) << text.substr(exit_line);
    EXPECT_EQ(std::string::npos, text.find("runtime error:")) << text;
    EXPECT_EQ(std::string::npos, text.find(kAuthKey));
}

} // namespace

} // namespace intercom_cloud_peer_test
