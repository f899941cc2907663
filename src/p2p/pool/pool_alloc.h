// Heap allocation wrappers of the P2P library. Blocks from both are released
// with the system free().
#pragma once

#include <cstddef>
#include <memory>
#include <new>

void* ravu_p2p_pool_zmalloc(size_t size);
void* ravu_p2p_pool_malloc(size_t size);

// C++ records behind the C-style handles: made without throwing (null when
// memory runs out) and destroyed by ravu_p2p_delete.
template <class T> T* ravu_p2p_new() noexcept
{
    try {
        return std::make_unique<T>().release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

template <class T> void ravu_p2p_delete(T* record) noexcept
{
    std::unique_ptr<T> owner(record);
}
