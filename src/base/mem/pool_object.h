// Objects with C++ members placed in blocks of the SDK allocator, so records
// count against the same pools as the rest of the SDK and a failed allocation
// is a result code rather than an exception.
#pragma once

#include "base/mem/mem_pool.h"

#include <new>
#include <utility>

template <typename T, typename... Args> T* pool_new(Args&&... args)
{
    void* mem = Malloc(sizeof(T));
    if (mem == nullptr) {
        return nullptr;
    }
    return new (mem) T(std::forward<Args>(args)...);
}

template <typename T> void pool_delete(T* obj)
{
    if (obj != nullptr) {
        obj->~T();
        Free(obj);
    }
}
