// Buffers of the storage services from the system heap (pictures and pieces
// are larger than the memory pool's blocks), released with free.
#pragma once

#include <cstdlib>
#include <memory>

struct HeapFree {
    void operator()(void* p) const { std::free(p); }
};

template <typename T> using HeapBuf = std::unique_ptr<T[], HeapFree>;

// n elements, uninitialised; empty when the heap refuses.
template <typename T> HeapBuf<T> heap_alloc(size_t n)
{
    return HeapBuf<T>(static_cast<T*>(std::malloc(n == 0 ? 1 : n * sizeof(T))));
}
