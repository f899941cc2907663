#include "app/controller/app_signals.h"

#include <csignal>

namespace
{

volatile std::sig_atomic_t g_signal = 0;

} // namespace

VOID_T SAMPLE_AUDIO_HandleSig(INT_T signo)
{
    if ((signo == SIGINT || signo == SIGTERM) && g_signal == 0) {
        g_signal = signo;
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
    return g_signal;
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
    g_signal = 0;
}
