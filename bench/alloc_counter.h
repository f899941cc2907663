// Counts calls of the malloc family in a benchmark program (include it in
// the program's one source). Under the sanitizers, which own malloc, nothing
// is counted and RAVU_BENCH_COUNT_ALLOCS is 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVU_BENCH_COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVU_BENCH_COUNT_ALLOCS 0
#endif
#endif
#ifndef RAVU_BENCH_COUNT_ALLOCS
#define RAVU_BENCH_COUNT_ALLOCS 1
#endif

namespace
{

std::atomic<uint64_t> g_allocs{0};

} // namespace

#if RAVU_BENCH_COUNT_ALLOCS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

void* calloc(size_t n, size_t m)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}

void* realloc(void* p, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

void free(void* p)
{
    __libc_free(p);
}
}
#endif
