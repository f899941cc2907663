// The cloud jobs' world: the data-point engine over the registered device
// "own1" (the fake application records every command), the device online
// (station address, MQTT up) and pointed at the local cloud's API double with
// the jobs plugin, and a clock the test steps 15 s at a time through the tick
// seam while the double's answers carry the same time.
#pragma once

#include "cloud_api_test_util.h"
#include "dp_engine_env.h"

#include <string>
#include <vector>

namespace jobstest
{

class JobsWorld : public dptest::Engine
{
protected:
    void SetUp() override;
    void TearDown() override;

    static apitest::ApiCloud& cloud() { return apitest::ApiCloud::with_jobs(); }
    // The double back to its fixture, the device's identity pointed at it.
    static void fresh_cloud();
    // Merges JSON into the double's "jobs" state.
    static void jobs_state(const std::string& json);
    // Sets the device's and the double's clock to t (POSIX seconds).
    static void set_clock(TIME_T t);
    // Moves both clocks ms forward once the device's queued work has ended;
    // the device's timers fall due.
    static void advance(int64_t ms);
    // Calls of an API in the double's journal, in order: their decoded bodies.
    static std::vector<std::string> bodies(const std::string& api);
    // "obj ..." commands the application received.
    static std::vector<std::string> commands();
};

} // namespace jobstest
