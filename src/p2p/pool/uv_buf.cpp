/*
 * Deep-copies bytes into a libuv buffer with an extra terminating zero, frees such a copy, and
 * orders two buffers by length first and then by content.
 */
#include "p2p/pool/uv_buf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

int uv_buf_clone(uv_buf_t* destination, const void* source, size_t len)
{
    if (destination == nullptr) {
        return -1;
    }
    destination->base = nullptr;
    destination->len = 0;
    // An empty copy succeeds as {null, 0} before source is checked, so a null source with len 0 is
    // accepted.
    if (len == 0) {
        return 0;
    }
    if (source == nullptr) {
        return -1;
    }
    auto* copy = static_cast<char*>(malloc(len + 1));
    if (copy == nullptr) {
        return -1;
    }
    memcpy(copy, source, len);
    copy[len] = '\0';
    destination->base = copy;
    destination->len = len;
    return 0;
}

void uv_buf_release(void* base, size_t len)
{
    // A zero length means no block was made, matching uv_buf_clone's null base for len 0.
    if (len != 0) {
        free(base);
    }
}

int uv_buf_cmp(const uv_buf_t* a, const uv_buf_t* b)
{
    if (a->len != b->len) {
        // Clamped to the int range so very large length differences keep their sign.
        const long long diff = static_cast<long long>(a->len) - static_cast<long long>(b->len);
        if (diff > INT_MAX) {
            return INT_MAX;
        }
        return diff < INT_MIN ? INT_MIN : static_cast<int>(diff);
    }
    if (a->len == 0) {
        return 0;
    }
    return memcmp(a->base, b->base, a->len);
}
