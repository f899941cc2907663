/*
 * Waits with poll until fd is readable, restarting the full wait whenever a signal interrupts it.
 */
#include "cloud/net_wait.h"

#include <cerrno>
#include <poll.h>

int cloud_wait_readable(int fd, int wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    int r = 0;
    do {
        r = poll(&p, 1, wait_ms);
    } while (r < 0 && errno == EINTR);
    return r;
}
