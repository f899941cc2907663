// String-keyed hash map that keeps several values under one key, newest
// first. Keys are stored by pointer (the caller keeps them alive), values are
// the caller's pointers. Nothing here locks; the owner does.
//
// The allocation pair is process-wide: hashmap_new given a pair installs it for
// every map (the initial pair is the system heap's). Create maps at start-up,
// all with the same pair.
#pragma once

#include "base/types.h"
#include "base/util/ravu_list.h"

#define MAP_OK 0
#define MAP_OMEM (-1)
#define MAP_MISSING (-2)

typedef void* any_t;
typedef any_t* any_t_iter; // points at the data of one element
typedef any_t map_t;
typedef void* (*MAP_MALLOC_FUNC)(size_t size);
typedef void (*MAP_FREE_FUNC)(void* ptr);

typedef struct {
    const CHAR_T* key;
    any_t data;
    HLIST_NODE node;
} hashmap_element;

typedef struct {
    INT_T table_size; // buckets
    INT_T size;       // elements
    HLIST_HEAD* list;
} hashmap_map;

// NULL when table_size is 0, when only one of the pair is given, or on no memory.
map_t hashmap_new(UINT_T table_size, MAP_MALLOC_FUNC malloc_fn, MAP_FREE_FUNC free_fn);
// Adds at the front of the key's bucket, also when the key is already there.
INT_T hashmap_put(map_t in, const CHAR_T* key, any_t data);
// The data put last under key; MAP_MISSING and NULL when absent.
INT_T hashmap_get(map_t in, const CHAR_T* key, any_t* arg);
// With *iter NULL: the first element of key; otherwise the next one of the same
// key. MAP_MISSING and NULL when there is none. Read the value as **iter.
INT_T hashmap_data_traversal(map_t in, const CHAR_T* key, any_t_iter* iter);
// Removes the first element of key (and of that data, when data is not NULL).
INT_T hashmap_remove(map_t in, const CHAR_T* key, any_t data);
// Frees the map and its element records, never the keys or data.
VOID_T hashmap_free(map_t in);
INT_T hashmap_length(map_t in);
// The bucket of a key.
UINT_T hashmap_hash_int(map_t in, const CHAR_T* key);
