#include "p2p/pool/guarded_pool.h"

#include "base/util/ravu_list.h"
#include "p2p/p2p_assert.h"

#include <cstdlib>
#include <uv.h>

struct ravu_p2p_memory_pool_node {
    LIST_HEAD link; // first member
    uint32_t block_size;
    ravu_p2p_memory_pool* pool;
    uint32_t prefix;
    uint32_t suffix; // the last word before the block
};

struct ravu_p2p_memory_pool {
    uint32_t block_size;
    uint32_t block_count;
    uint32_t free_count;
    uint32_t fresh;      // blocks [fresh, count) were never handed out and are not written yet
    LIST_HEAD free_list; // blocks given back
    LIST_HEAD used_list;
    uv_mutex_t mutex;
};

namespace
{

using Node = ravu_p2p_memory_pool_node;

constexpr size_t kGuardAlign = 8;
constexpr size_t kHead = (sizeof(ravu_p2p_memory_pool) + kGuardAlign - 1) / kGuardAlign * kGuardAlign;
static_assert(sizeof(Node) % kGuardAlign == 0, "blocks must stay 8-aligned behind their node head");

size_t stride_of(uint32_t block_size)
{
    return sizeof(Node) + (size_t{block_size} + kGuardAlign - 1) / kGuardAlign * kGuardAlign;
}

Node* node_at(ravu_p2p_memory_pool* pool, uint32_t index)
{
    auto* base = reinterpret_cast<unsigned char*>(pool) + kHead;
    return reinterpret_cast<Node*>(base + index * stride_of(pool->block_size));
}

Node* node_of_link(LIST_HEAD* link)
{
    return reinterpret_cast<Node*>(link);
}

void check_guards(const Node* node)
{
    RAVU_P2P_ASSERT(node->prefix == 0x12345678);
    RAVU_P2P_ASSERT(node->suffix == 0x87654321);
}

class PoolLock
{
public:
    explicit PoolLock(ravu_p2p_memory_pool* pool) : pool_(pool) { uv_mutex_lock(&pool_->mutex); }
    ~PoolLock() { uv_mutex_unlock(&pool_->mutex); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    ravu_p2p_memory_pool* pool_;
};

void write_head(ravu_p2p_memory_pool* pool, uint32_t index)
{
    Node* node = node_at(pool, index);
    node->block_size = pool->block_size;
    node->pool = pool;
    node->prefix = RAVU_P2P_POOL_PREFIX;
    node->suffix = RAVU_P2P_POOL_SUFFIX;
    INIT_LIST_HEAD(&node->link);
}

// A block's head is written when the block before it is first handed out:
// a pool sized for the worst case holds pages only for the blocks it has
// used, and an overrun of the newest block still meets guard words.
Node* fresh_locked(ravu_p2p_memory_pool* pool)
{
    const uint32_t index = pool->fresh++;
    if (index == 0) {
        write_head(pool, 0);
    }
    if (index + 1 < pool->block_count) {
        write_head(pool, index + 1);
    }
    return node_at(pool, index);
}

// Under the pool's lock, with a block free. Blocks given back go first, then
// the never-used ones in address order.
void* take_locked(ravu_p2p_memory_pool* pool)
{
    Node* node = nullptr;
    if (!ravu_list_empty(&pool->free_list)) {
        node = node_of_link(pool->free_list.next);
    } else {
        node = fresh_locked(pool);
    }
    check_guards(node);
    ravu_list_del_init(&node->link);
    ravu_list_add_tail(&node->link, &pool->used_list);
    pool->free_count--;
    return node + 1;
}

// Under the pool's lock, the node's guards checked. The block goes to the
// front: handed out next, while its lines are likeliest still in the cache.
void give_back_locked(ravu_p2p_memory_pool* pool, Node* node)
{
    ravu_list_del_init(&node->link);
    ravu_list_add(&node->link, &pool->free_list);
    pool->free_count++;
}

} // namespace

ravu_p2p_memory_pool* ravu_p2p_memory_pool_create(uint32_t count, uint32_t block_size)
{
    if (count == 0 || block_size == 0) {
        return nullptr;
    }
    const uint64_t bytes = uint64_t{count} * stride_of(block_size) + kHead;
    if (bytes > SIZE_MAX / 2) {
        return nullptr;
    }
    auto* pool = static_cast<ravu_p2p_memory_pool*>(calloc(1, static_cast<size_t>(bytes)));
    if (pool == nullptr) {
        return nullptr;
    }
    if (uv_mutex_init(&pool->mutex) != 0) {
        free(pool);
        return nullptr;
    }
    pool->block_size = block_size;
    pool->block_count = count;
    pool->free_count = count;
    INIT_LIST_HEAD(&pool->free_list);
    INIT_LIST_HEAD(&pool->used_list);
    return pool;
}

void* ravu_p2p_memory_pool_allocate(ravu_p2p_memory_pool* pool)
{
    if (pool == nullptr) {
        return nullptr;
    }
    PoolLock lock(pool);
    return pool->free_count == 0 ? nullptr : take_locked(pool);
}

uint32_t ravu_p2p_memory_pool_allocate_n(ravu_p2p_memory_pool* pool, uint32_t n, void** blocks)
{
    if (pool == nullptr || blocks == nullptr || n == 0) {
        return 0;
    }
    PoolLock lock(pool);
    if (pool->free_count < n) {
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        blocks[i] = take_locked(pool);
    }
    return n;
}

void ravu_p2p_memory_pool_free(void* block)
{
    ravu_p2p_memory_pool_free_n(&block, 1);
}

void ravu_p2p_memory_pool_free_n(void* const* blocks, uint32_t n)
{
    ravu_p2p_memory_pool* pool = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        if (blocks[i] == nullptr) {
            continue;
        }
        Node* node = static_cast<Node*>(blocks[i]) - 1;
        check_guards(node);
        if (pool == nullptr) {
            pool = node->pool;
            uv_mutex_lock(&pool->mutex);
        }
        RAVU_P2P_ASSERT(node->pool == pool);
        give_back_locked(pool, node);
    }
    if (pool != nullptr) {
        uv_mutex_unlock(&pool->mutex);
    }
}

uint32_t ravu_p2p_memory_pool_get_free_number(ravu_p2p_memory_pool* pool)
{
    if (pool == nullptr) {
        return 0;
    }
    PoolLock lock(pool);
    return pool->free_count;
}

uint32_t ravu_p2p_memory_pool_get_block_size(const ravu_p2p_memory_pool* pool)
{
    return pool == nullptr ? 0 : pool->block_size;
}

void ravu_p2p_memory_pool_destroy(ravu_p2p_memory_pool* pool)
{
    if (pool == nullptr) {
        return;
    }
    uv_mutex_destroy(&pool->mutex);
    RAVU_P2P_ASSERT(ravu_list_empty(&pool->used_list));
    free(pool);
}
