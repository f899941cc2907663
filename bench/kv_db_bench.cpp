// links: base platform ravu_fio_testkit
// Cost of a changed value against the floor of the medium: one fsynced
// 28700-byte header rewrite (as `dd oflag=dsync bs=28700`). Counters give the
// bytes written and fsyncs per operation; an unchanged write skips all of it.
#include "base/kv/kv_pair.h"
#include "base/kv/kv_storage.h"
#include "common/fileio/fio_fault.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const BYTE_T kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Bench folder on the real disk (not tmpfs), so fsyncs cost what they cost.
struct Store {
    std::string root;
    Store()
    {
        char tmpl[] = "/var/tmp/kvdb-bench-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("DEVICE_ROOT", root.c_str(), 1);
        kvs_init("/s/", kKey, 16);
        for (int i = 0; i < 20; ++i) {
            const std::string v = "value-" + std::to_string(i);
            kvs_write(("key" + std::to_string(i)).c_str(), reinterpret_cast<const BYTE_T*>(v.data()),
                      static_cast<UINT_T>(v.size()));
        }
    }
    ~Store()
    {
        kvs_uninit();
        std::filesystem::remove_all(root);
    }
};

void report(benchmark::State& state)
{
    FIO_STATS_S s{};
    fio_stats_get(&s);
    const double n = static_cast<double>(state.iterations());
    state.counters["bytes_per_op"] = static_cast<double>(s.bytes_written) / n;
    state.counters["fsyncs_per_op"] = static_cast<double>(s.calls[5]) / n;
    state.counters["ops_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}

void BM_ChangedWrite(benchmark::State& state)
{
    Store store;
    std::string v(32, 'a');
    fio_stats_reset();
    for (auto _ : state) {
        v[0] = static_cast<char>('a' + (v[0] - 'a' + 1) % 26);
        benchmark::DoNotOptimize(kvs_write("key7", reinterpret_cast<const BYTE_T*>(v.data()), 32));
    }
    report(state);
}
BENCHMARK(BM_ChangedWrite)->UseRealTime();

void BM_UnchangedWrite(benchmark::State& state)
{
    Store store;
    const std::string v = "value-7";
    fio_stats_reset();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvs_write("key7", reinterpret_cast<const BYTE_T*>(v.data()), 7));
    }
    report(state);
}
BENCHMARK(BM_UnchangedWrite)->UseRealTime();

// A number rewritten on a command's road (the command guard's floor): two
// slots written in turn in place, one fdatasync each, against BM_ChangedWrite.
void BM_PairWrite(benchmark::State& state)
{
    Store store;
    UINT64_T v = 1700000000;
    kvs_pair_write("guard_mqtt", v);
    fio_stats_reset();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvs_pair_write("guard_mqtt", ++v));
    }
    report(state);
}
BENCHMARK(BM_PairWrite)->UseRealTime();

// The baseline: what `dd oflag=dsync bs=28700 count=N` does, in process.
void BM_DsyncHeaderBaseline(benchmark::State& state)
{
    char tmpl[] = "/var/tmp/kvdb-dd-XXXXXX";
    const int fd = mkstemp(tmpl);
    const int dfd = open(tmpl, O_WRONLY | O_DSYNC);
    std::vector<char> block(28700, 'h');
    for (auto _ : state) {
        benchmark::DoNotOptimize(pwrite(dfd, block.data(), block.size(), 0));
    }
    state.counters["bytes_per_op"] = 28700;
    state.counters["ops_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    close(dfd);
    close(fd);
    unlink(tmpl);
}
BENCHMARK(BM_DsyncHeaderBaseline)->UseRealTime();

} // namespace
