// Helpers on libuv's buffer record.
#pragma once

#include <cstddef>
#include <uv.h>

// Copies len bytes of source into a new block with a terminating zero (so a
// copied text can be used as a C string). len 0 gives a null base. On
// allocation failure destination is left as {null, 0} and -1 is returned.
int uv_buf_clone(uv_buf_t* destination, const void* source, size_t len);
// Frees base when len is non-zero.
void uv_buf_release(void* base, size_t len);
// Length difference when the lengths differ, else memcmp of the bytes.
int uv_buf_cmp(const uv_buf_t* a, const uv_buf_t* b);
