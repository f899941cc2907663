// links: base platform
// Cost of a filtered log line (no lock should be taken) and printed lines per
// second to /dev/null against a bare write(2) loop, which is the limit.
#include "base/log/log.h"
#include "base/time/uni_time.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

int g_null_fd = -1;

void null_output(const char* str, FILE*)
{
    const ssize_t n = write(g_null_fd, str, std::strlen(str));
    benchmark::DoNotOptimize(n);
}

// The manager as the system runs it, with its one output on /dev/null.
struct Setup {
    Setup()
    {
        g_null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        uni_time_init();
        uni_time_set_posix(784111777, 1);
        CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, null_output);
    }
} g_setup;

void BM_PrintLogFiltered(benchmark::State& state)
{
    SetLogManageAttr(LOG_LEVEL_ERR);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PR_DEBUG("frame %d sent to %s", ++i, "peer"));
    }
}
BENCHMARK(BM_PrintLogFiltered)->Threads(1)->Threads(8)->UseRealTime();

void BM_PrintLogToDevNull(benchmark::State& state)
{
    SetLogManageAttr(LOG_LEVEL_DEBUG);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PR_DEBUG("frame %d sent to %s", ++i, "peer"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintLogToDevNull)->Threads(1)->Threads(8)->UseRealTime();

// The same line as PrintLog makes, written with nothing around it.
void BM_WriteDevNull(benchmark::State& state)
{
    const char line[] = "[11-06 08:49:37-- RAVU Debug][log_bench.cpp:51] frame 12345 sent to peer\r\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(g_null_fd, line, sizeof(line) - 1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteDevNull)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
