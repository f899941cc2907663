// The cloud's "lanLog" order: raw log lines, each with its terminator, as UDP
// broadcasts that a Python listener on the LAN receives. The test runs in a
// network namespace of its own with a LAN link (a veth pair) of documentation addresses.
#include "base/log/log.h"
#include "base/time/uni_time.h"
#include "cloud_test_env.h"
#include "common/file_util.h"
#include "common/loopback_namespace.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/jobs/log_serv.h"
#include "device_core/gw_cntl.h"
#include "device_env.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr int kPort = 6667;

TEST(LanLogPeer, RawLinesReachTheLanListener)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        EXPECT_EQ(0, ravu_test::LoopbackNamespace::run_current_test());
        return;
    }
    int rc = -1;
    // The device's end of a LAN link (a veth pair) with the default route.
    ravu_test::run_command(
        "ip link add lan0 type veth peer name lan1 && ip addr add 192.0.2.10/24 dev lan0 && "
        "ip addr add 192.0.2.11/24 dev lan1 && ip link set lan0 up && ip link set lan1 up && "
        "ip route add default dev lan0",
        &rc);
    ASSERT_EQ(0, rc);
    ravu_test::TempDir dir("/tmp/ravu_lanlog_");
    const std::string heard = dir.path() + "/heard.txt";
    ravu_test::Child listener({RAVU_PYTHON, "-c",
                               "import socket\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
                               "s.bind(('', " +
                                   std::to_string(kPort) +
                                   "))\n"
                                   "print('ready', flush=True)\n"
                                   "while True:\n"
                                   "    print(repr(s.recvfrom(4096)[0]), flush=True)\n"},
                              heard);
    ASSERT_TRUE(ravu_test::wait_until(
        [&] { return ravu_test::read_file(heard).find("ready") != std::string::npos; }));

    cloudtest::base_up();
    devtest::start_runners();
    std::strcpy(get_gw_cntl()->gw_if.id, "devlan1");
    setenv("DEVICE_ROOT", dir.path().c_str(), 1);
    ASSERT_EQ(OPRT_OK, log_serv_init(nullptr, "/"));
    cJSON* j = cJSON_Parse((R"({"data":{"reqType":"lanLog","data":{"port":)" + std::to_string(kPort) +
                            R"(,"ts":)" + std::to_string(uni_time_get_posix() + 60) + "}}}")
                               .c_str());
    ASSERT_EQ(OPRT_OK, log_serv_handle_mqtt_req(j));
    cJSON_Delete(j);
    // Each record's line goes whole, with its terminator.
    EXPECT_TRUE(ravu_test::wait_until([&] {
        PrintLogRaw("lan line one\n");
        return ravu_test::read_file(heard).find(" RAVU Notice][lan_log_peer_test.cpp:") !=
                   std::string::npos &&
               ravu_test::read_file(heard).find("] lan line one\\r\\n\\x00'") != std::string::npos;
    }));
    // At "ts" the output goes and the socket is closed.
    devtest::advance_clock_ms(61000);
    EXPECT_TRUE(ravu_test::wait_until([] {
        return cloudtest::LogCapture::get().text().find("timeout. close udp log") != std::string::npos;
    }));
    log_serv_uninit();
}

} // namespace
