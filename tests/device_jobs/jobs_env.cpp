#include "jobs_env.h"

#include "base/queue/work_queue.h"
#include "base/time/uni_time.h"
#include "common/wait_until.h"
#include "device_core/gw_cntl.h"
#include "device_core/upgrade_state.h"
#include "device_env.h"
#include "platform/settings.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace jobstest
{

namespace
{

// The device's queued uploads have their answers. Each answer carries the
// double's clock of its request and sets the device's clock: read after the
// test moved the clock (or in the next test), it would set it back.
void wait_queued_work()
{
    ASSERT_TRUE(ravu_test::wait_until([] {
        UINT_T n = 0;
        return qz_work_queue_get_unfinished(&n) != OPRT_OK || n == 0;
    })) << "the device's queued work never ended";
}

} // namespace

void JobsWorld::SetUp()
{
    // The store's temporary root stays the device root: the TLS CA goes there too.
    const std::string root = std::getenv("DEVICE_ROOT");
    httpctest::env_up();
    setenv("DEVICE_ROOT", root.c_str(), 1);
    std::filesystem::copy_file(cloudtest::Pki::get().dir() + "/ca.pem", root + "/ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    dptest::Engine::SetUp();
    if (HasFatalFailure()) {
        return;
    }
    fresh_cloud();
    set_gw_ext_stat(EXT_NORMAL_S);
    upgrade_state_clear();
    devtest::set_station_ip("192.0.2.10");
    devtest::wifi().mqtt = 1;
}

void JobsWorld::TearDown()
{
    wait_queued_work();
    devtest::wifi().mqtt = 0;
    dptest::Engine::TearDown();
    httpctest::env_down();
}

void JobsWorld::fresh_cloud()
{
    cloud().fresh();
    // The engine's device is "own1": the double issues that id.
    cloud().sim().state("api", R"({"issued":{"devId":"own1"}})");
    GW_CNTL_S* gw = get_gw_cntl();
    std::strcpy(gw->gw_if.id, "own1");
    gw->gw_wsm.nc_tp = GNC_CONN_DONE;
}

void JobsWorld::jobs_state(const std::string& json)
{
    cloud().sim().state("jobs", json);
}

void JobsWorld::set_clock(TIME_T t)
{
    cloud().sim().state("api", R"({"clock":{"mode":"fixed","value":)" + std::to_string(t) + "}}");
    // Backwards too: a jump beyond the clock's tolerance always takes.
    uni_time_set_posix(t, 1);
}

void JobsWorld::advance(int64_t ms)
{
    wait_queued_work();
    const TIME_T next = uni_time_get_posix() + static_cast<TIME_T>(ms / 1000);
    cloud().sim().state("api", R"({"clock":{"mode":"fixed","value":)" + std::to_string(next) + "}}");
    devtest::advance_clock_ms(ms);
}

std::vector<std::string> JobsWorld::bodies(const std::string& api)
{
    std::vector<std::string> out;
    for (const apitest::Json& n : cloud().notes()) {
        if (apitest::text_of(n.get(), "a") == api) {
            out.push_back(apitest::text_of(n.get(), "body_text"));
        }
    }
    return out;
}

std::vector<std::string> JobsWorld::commands()
{
    std::vector<std::string> out;
    for (const std::string& e : dptest::events()) {
        if (e.rfind("obj ", 0) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

} // namespace jobstest
