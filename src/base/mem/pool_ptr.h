// A block of the SDK allocator owned by a unique_ptr, so it goes back to its
// pool on every path.
#pragma once

#include "base/mem/mem_pool.h"

#include <memory>

struct PoolFree {
    void operator()(void* p) const { Free(p); }
};

template <typename T> using PoolPtr = std::unique_ptr<T, PoolFree>;
