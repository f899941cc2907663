/*
 * Fills the buffer from getrandom, looping over short reads and retrying on EINTR; any other error
 * gives -1.
 */
#include "platform/secure_random.h"

#include <cerrno>
#include <sys/random.h>

int plat_random_bytes(void* buf, size_t len)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}
