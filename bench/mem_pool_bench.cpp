// links: base platform
// The SDK's Malloc/Free against the C library's malloc/free, 1 and 8 threads.
#include "base/mem/mem_pool.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdlib>

namespace
{

// The pool exists before any benchmark runs, as after the base bring-up.
const OPERATE_RET g_pool_setup = SysMemoryPoolSetup();

struct Sdk {
    static void* alloc(size_t n) { return Malloc(n); }
    static void release(void* p) { Free(p); }
};
struct Libc {
    static void* alloc(size_t n) { return std::malloc(n); }
    static void release(void* p) { std::free(p); }
};

// One allocation and its release: the pattern of a short-lived message or node.
template <typename A> void BM_Pair(benchmark::State& state)
{
    if (g_pool_setup != OPRT_OK) {
        state.SkipWithError("pool setup failed");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = A::alloc(size);
        benchmark::DoNotOptimize(p);
        A::release(p);
    }
}

// Eight blocks held at once, then released: with 8 threads the 16-byte partition
// runs dry and requests fall through to larger partitions and the heap.
template <typename A> void BM_Batch8(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    std::array<void*, 8> held{};
    for (auto _ : state) {
        for (auto& p : held) {
            p = A::alloc(size);
            benchmark::DoNotOptimize(p);
        }
        for (void* p : held) {
            A::release(p);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(held.size()));
}

} // namespace

BENCHMARK_TEMPLATE(BM_Pair, Sdk)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_Pair, Libc)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_Batch8, Sdk)->Arg(16)->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_Batch8, Libc)->Arg(16)->Threads(1)->Threads(8);
