// links: device device_core cloud base platform
// Raw log lines (PrintLogRaw) with the cloud's "mqttRLog" output on against
// off: the cost the output adds to every logging thread (a copy into the
// bounded queue; the sender publishes on its own thread). No broker: the
// sender's publishes end at once, so only the logging side is measured.
#define UNLINKED_SERVICE_FAKES_REAL_DP_LAN
#define UNLINKED_SERVICE_FAKES_REAL_TIMER
#define UNLINKED_SERVICE_FAKES_REAL_UPGRADE
#define UNLINKED_SERVICE_FAKES_REAL_LOG
#define UNLINKED_SERVICE_FAKES_REAL_LOG_UPLOAD
#include "../fuzz/wifi_hwl_stubs.h"
#include "../tests/device/unlinked_service_fakes.cpp"
#include "base/log/log.h"
#include "base/queue/cmmod.h"
#include "base/time/uni_time.h"
#include "common/temp_dir.h"
#include "device/device_hooks.h"
#include "device/jobs/log_serv.h"
#include "device_core/gw_cntl.h"

#include <benchmark/benchmark.h>

#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <string>

INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}

namespace
{

void discard_term(const char*, FILE*) {}

void up()
{
    static const bool done = [] {
        CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, discard_term);
        SetlogFile(discard_term);
        uni_time_init();
        cmmod_init();
        std::snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "%s", "benchdev");
        // Removed when the program ends.
        static const ravu_test::TempDir dir("/tmp/ravu_bench_rawlog_");
        if (dir.path().empty()) {
            return false;
        }
        setenv("DEVICE_ROOT", dir.path().c_str(), 1);
        return log_serv_init(nullptr, "/") == OPRT_OK;
    }();
    (void)done;
}

void order(bool on)
{
    const TIME_T ts = on ? uni_time_get_posix() + 3600 : uni_time_get_posix() + 1;
    cJSON* j =
        cJSON_Parse((R"({"data":{"reqType":"mqttRLog","data":{"ts":)" + std::to_string(ts) + "}}}").c_str());
    log_serv_handle_mqtt_req(j);
    cJSON_Delete(j);
}

void BM_RawLog(benchmark::State& state)
{
    up();
    const bool on = state.range(0) != 0;
    if (on) {
        order(true);
    } else {
        DelOutputTerm("mqttRLog");
    }
    for (auto _ : state) {
        PrintLogRaw("a raw line of the application, %d\n", 42);
    }
    state.SetItemsProcessed(state.iterations());
    DelOutputTerm("mqttRLog");
}

BENCHMARK(BM_RawLog)->Arg(0)->Arg(1)->ArgName("mqttRLog")->Threads(1)->Threads(4)->UseRealTime();

} // namespace
