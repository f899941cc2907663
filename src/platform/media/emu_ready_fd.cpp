#include "platform/media/emu_ready_fd.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/plat_log.h"

namespace mpi_emu
{

namespace
{

bool Watch(int ep, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

} // namespace

int ReadyFdOpen(ReadyFd& r)
{
    if (r.fd >= 0) {
        return r.fd;
    }
    // The kernel's timer fires at a frame's due time without a thread of ours;
    // the eventfd reads ready at once when frames already wait (a timer set in
    // the past fires a moment later, not within the call that sets it).
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const int now = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep < 0 || timer < 0 || now < 0 || !Watch(ep, timer) || !Watch(ep, now)) {
        PLAT_ERR("mpi emulator: channel descriptor: %s", std::strerror(errno));
        for (int fd : {ep, timer, now}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return -1;
    }
    r.fd = ep;
    r.timer = timer;
    r.now = now;
    return r.fd;
}

void ReadyFdSet(ReadyFd& r, bool ready, std::chrono::steady_clock::time_point due)
{
    if (r.fd < 0) {
        return;
    }
    if (ready != r.ready) {
        uint64_t v = 1;
        const ssize_t n = ready ? write(r.now, &v, sizeof v) : read(r.now, &v, sizeof v);
        if (n < 0 && errno != EAGAIN) {
            PLAT_ERR("mpi emulator: channel descriptor: %s", std::strerror(errno));
        }
        r.ready = ready;
    }
    if (ready) {
        // The eventfd says so; the timer is left as it is (setting a timer
        // costs more than the one expiry it may still add).
        return;
    }
    const int64_t want =
        due == std::chrono::steady_clock::time_point{}
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    if (want == r.armed_ns) {
        return; // a frame's time passed moves the due time on: an unchanged one has not fired
    }
    // Setting the timer also clears an expiry nobody took: the descriptor
    // reads ready again only at the new time.
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(want / 1000000000);
    its.it_value.tv_nsec = static_cast<long>(want % 1000000000);
    if (want != 0 && its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) {
        its.it_value.tv_nsec = 1;
    }
    if (timerfd_settime(r.timer, TFD_TIMER_ABSTIME, &its, nullptr) != 0) {
        PLAT_ERR("mpi emulator: channel timer: %s", std::strerror(errno));
        return;
    }
    r.armed_ns = want;
}

} // namespace mpi_emu
