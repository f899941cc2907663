// The one source of random bytes for the whole system: the kernel's generator.
#pragma once

#include <cstddef>

// Fills buf with len random bytes; 0, or -1 when the kernel refuses.
int plat_random_bytes(void* buf, size_t len);
