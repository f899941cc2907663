// links: device cloud device_core base platform GTest::gtest
// sources: tests/device/device_env.cpp tests/device/radio_sniffer.cpp tests/device_dp/unlinked_service_fakes_real_engine.cpp tests/base/kv_test_util.cpp
// The LAN link's heartbeat round trip (24-byte frame out, 28-byte answer
// back) on loopback, with no other client and with a slowloris client that
// announced a 4000-byte frame, sent 40 bytes of it and went silent. Goal: the
// second within 2x of the first. Fixed port 6668: the run moves into a
// network namespace of its own (needs root).
#include "cloud/cloud_test_env.h"
#include "common/loopback_namespace.h"
#include "common/wait_until.h"
#include "device/lan/lan_pro_cntl.h"
#include "device_lan/lan_test_util.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace
{

bool service_up()
{
    static const bool up = [] {
        cloudtest::base_up();
        return lan_pro_cntl_init(FALSE) == OPRT_OK && ravu_test::wait_until([] {
                   const int fd = lantest::connect_lan();
                   close(fd);
                   return fd >= 0;
               });
    }();
    return up;
}

// Arg 0: no other client; 1: a slowloris client holds a frame open.
void BM_HeartbeatRoundTrip(benchmark::State& state)
{
    if (!service_up()) {
        state.SkipWithError("LAN service not up");
        return;
    }
    int slow = -1;
    if (state.range(0) == 1) {
        slow = lantest::connect_lan();
        // head, fr_num, type 7, len 4000: the rest never comes.
        unsigned char part[40] = {0, 0, 0x55, 0xAA, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0x0F, 0xA0};
        if (slow < 0 || send(slow, part, sizeof(part), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(part))) {
            state.SkipWithError("slowloris client not connected");
            return;
        }
    }
    const int fd = lantest::connect_lan();
    for (auto _ : state) {
        if (!lantest::heartbeat(fd)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    close(fd);
    if (slow >= 0) {
        close(slow);
    }
    // Let the service see both go before the next run connects.
    ravu_test::wait_until([] { return lan_pro_cntl_get_valid_connect_cnt() == 0; });
}

BENCHMARK(BM_HeartbeatRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (!ravu_test::LoopbackNamespace::inside()) {
        return ravu_test::LoopbackNamespace::run_program(argc, argv); // fixed port 6668
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::_Exit(0); // the service's threads are never stopped
}
