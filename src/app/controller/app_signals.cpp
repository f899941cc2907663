#include "app/controller/app_signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace
{

struct SignalCtl {
    volatile std::sig_atomic_t signo = 0;
    // Written by the handler (write is safe there): the main routine sleeps
    // on it until a signal comes instead of looking on a step.
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};
SignalCtl s_sig;

} // namespace

VOID_T SAMPLE_AUDIO_HandleSig(INT_T signo)
{
    if ((signo == SIGINT || signo == SIGTERM) && s_sig.signo == 0) {
        s_sig.signo = signo;
        const int saved = errno;
        const uint64_t one = 1;
        if (write(s_sig.wake_fd, &one, sizeof one) < 0) {
            // Full or no descriptor: the waiter still sees the signal within its bound.
        }
        errno = saved;
    }
}

VOID_T AppSignalWait(VOID_T)
{
    while (s_sig.signo == 0) {
        pollfd p{s_sig.wake_fd, POLLIN, 0};
        // Without a descriptor, a bounded wait: the loop never spins.
        poll(&p, s_sig.wake_fd >= 0 ? 1 : 0, s_sig.wake_fd >= 0 ? -1 : 1000);
    }
}

VOID_T AppSignalsInstall(VOID_T)
{
    struct sigaction sa {
    };
    sa.sa_handler = [](int signo) { SAMPLE_AUDIO_HandleSig(signo); };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ign {
    };
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

INT_T AppSignalPending(VOID_T)
{
    return s_sig.signo;
}

const CHAR_T* AppSignalName(INT_T signo)
{
    switch (signo) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return nullptr;
    }
}

VOID_T AppSignalClear(VOID_T)
{
    s_sig.signo = 0;
    uint64_t n = 0;
    while (read(s_sig.wake_fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    }
}
