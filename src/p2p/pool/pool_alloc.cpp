/*
 * Thin calls to calloc (zero-filled) and malloc (uninitialised).
 */
#include "p2p/pool/pool_alloc.h"

#include <cstdlib>

void* ravu_p2p_pool_zmalloc(size_t size)
{
    return calloc(1, size);
}

void* ravu_p2p_pool_malloc(size_t size)
{
    return malloc(size);
}
