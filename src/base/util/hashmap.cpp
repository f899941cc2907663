/*
 * Chained hash map from C-string keys to any_t values: each bucket is an intrusive list head, and
 * each element holds the key pointer, the value and its list node. Keys are not copied, so a key
 * string must outlive its entry. Puts never replace: equal keys pile up at the bucket's head, get
 * returns the newest, hashmap_data_traversal walks them all, and remove picks one by value. Memory
 * comes from one allocator pair shared by every map.
 */
#include "base/util/hashmap.h"

#include "base/crypto/crc32.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Set by the last hashmap_new that passed both functions; every map, older ones included, is then
// allocated and freed through that pair.
struct MapAlloc {
    MAP_MALLOC_FUNC malloc_fn = std::malloc;
    MAP_FREE_FUNC free_fn = std::free;
};

MapAlloc& alloc()
{
    static MapAlloc a;
    return a;
}

bool same_key(const CHAR_T* a, size_t alen, const CHAR_T* b)
{
    return std::strlen(b) == alen && std::memcmp(a, b, alen) == 0;
}

// The first element of key at or after node in its bucket.
hashmap_element* find_from(HLIST_NODE* node, const CHAR_T* key, any_t data)
{
    const size_t klen = std::strlen(key);
    for (; node != nullptr; node = node->next) {
        auto* e = ravu_list_entry(node, hashmap_element, node);
        // A null data matches any value; otherwise only the element holding that exact pointer
        // matches.
        if (same_key(key, klen, e->key) && (data == nullptr || e->data == data)) {
            return e;
        }
    }
    return nullptr;
}

HLIST_HEAD* bucket(hashmap_map* m, const CHAR_T* key)
{
    return &m->list[hashmap_hash_int(m, key)];
}

} // namespace

UINT_T hashmap_hash_int(map_t in, const CHAR_T* key)
{
    const auto* m = static_cast<const hashmap_map*>(in);
    // A null map, a null key and an empty key all give bucket 0.
    if (m == nullptr || key == nullptr || key[0] == '\0') {
        return 0;
    }
    // The key's CRC-32 is scrambled by multiply and shift steps, then reduced modulo table_size,
    // so with 16 buckets the result lies in 0..15.
    uint32_t h = crc32_table_run(0, key, std::strlen(key));
    h *= 4097u;
    h = (h ^ (h >> 22)) * 17u;
    h = (h ^ (h >> 9)) * 1025u;
    h = (h ^ (h >> 2)) * 129u;
    h = ((h ^ (h >> 12)) >> 3) * 0x9E3779B1u;
    return h % static_cast<uint32_t>(m->table_size);
}

map_t hashmap_new(UINT_T table_size, MAP_MALLOC_FUNC malloc_fn, MAP_FREE_FUNC free_fn)
{
    // table_size is kept as INT_T, hence the INT32_MAX cap; the allocators must be given both or
    // neither.
    if (table_size == 0 || table_size > INT32_MAX || (malloc_fn == nullptr) != (free_fn == nullptr)) {
        return nullptr;
    }
    if (malloc_fn != nullptr) {
        alloc().malloc_fn = malloc_fn;
        alloc().free_fn = free_fn;
    }
    auto* m = static_cast<hashmap_map*>(alloc().malloc_fn(sizeof(hashmap_map)));
    if (m == nullptr) {
        return nullptr;
    }
    m->list = static_cast<HLIST_HEAD*>(alloc().malloc_fn(sizeof(HLIST_HEAD) * table_size));
    if (m->list == nullptr) {
        alloc().free_fn(m);
        return nullptr;
    }
    for (UINT_T i = 0; i < table_size; ++i) {
        m->list[i].first = nullptr;
    }
    m->table_size = static_cast<INT_T>(table_size);
    m->size = 0;
    return m;
}

INT_T hashmap_put(map_t in, const CHAR_T* key, any_t data)
{
    auto* m = static_cast<hashmap_map*>(in);
    if (m == nullptr || key == nullptr) {
        return MAP_MISSING;
    }
    auto* e = static_cast<hashmap_element*>(alloc().malloc_fn(sizeof(hashmap_element)));
    if (e == nullptr) {
        return MAP_OMEM;
    }
    e->key = key;
    e->data = data;
    ravu_init_hlist_node(&e->node);
    // There is no check for an existing key: a second put of the same key adds another element
    // ahead of the first.
    ravu_hlist_add_head(&e->node, bucket(m, key));
    ++m->size;
    return MAP_OK;
}

INT_T hashmap_get(map_t in, const CHAR_T* key, any_t* arg)
{
    auto* m = static_cast<hashmap_map*>(in);
    if (arg == nullptr) {
        return MAP_MISSING;
    }
    *arg = nullptr;
    if (m == nullptr || key == nullptr) {
        return MAP_MISSING;
    }
    hashmap_element* e = find_from(bucket(m, key)->first, key, nullptr);
    if (e == nullptr) {
        return MAP_MISSING;
    }
    *arg = e->data;
    return MAP_OK;
}

INT_T hashmap_data_traversal(map_t in, const CHAR_T* key, any_t_iter* iter)
{
    auto* m = static_cast<hashmap_map*>(in);
    if (iter == nullptr) {
        return MAP_MISSING;
    }
    if (m == nullptr || key == nullptr) {
        *iter = nullptr;
        return MAP_MISSING;
    }
    HLIST_NODE* from = bucket(m, key)->first;
    if (*iter != nullptr) {
        // *iter is the address of the last element's data field; ravu_list_entry recovers that
        // element and the search resumes after it, so a walk starts with *iter null.
        from = ravu_list_entry(*iter, hashmap_element, data)->node.next;
    }
    hashmap_element* e = find_from(from, key, nullptr);
    *iter = (e != nullptr) ? &e->data : nullptr;
    return (e != nullptr) ? MAP_OK : MAP_MISSING;
}

INT_T hashmap_remove(map_t in, const CHAR_T* key, any_t data)
{
    auto* m = static_cast<hashmap_map*>(in);
    if (m == nullptr || key == nullptr) {
        return MAP_MISSING;
    }
    // With data null the newest element of the key is removed; with data given, only the element
    // holding it.
    hashmap_element* e = find_from(bucket(m, key)->first, key, data);
    if (e == nullptr) {
        return MAP_MISSING;
    }
    ravu_hlist_del(&e->node);
    alloc().free_fn(e);
    --m->size;
    return MAP_OK;
}

VOID_T hashmap_free(map_t in)
{
    auto* m = static_cast<hashmap_map*>(in);
    if (m == nullptr) {
        return;
    }
    for (INT_T i = 0; i < m->table_size; ++i) {
        HLIST_NODE* node = m->list[i].first;
        while (node != nullptr) {
            // next is read before the element is freed.
            HLIST_NODE* next = node->next;
            alloc().free_fn(ravu_list_entry(node, hashmap_element, node));
            node = next;
        }
    }
    // Key strings are left alone, since the map never owned them.
    alloc().free_fn(m->list);
    alloc().free_fn(m);
}

INT_T hashmap_length(map_t in)
{
    const auto* m = static_cast<const hashmap_map*>(in);
    return m != nullptr ? m->size : 0;
}
