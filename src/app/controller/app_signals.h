// SIGINT and SIGTERM end the program. The handler only records the first
// signal; the main routine's loop sees it and does the teardown on its own
// thread (nothing else is safe inside a handler). Later signals are ignored.
// SIGPIPE is ignored, so a peer closing a socket never ends the process.
#pragma once

#include "base/types.h"

#define APP_EXIT_LINE "\033[0;31mprogram exit abnormally!\033[0;39m"

VOID_T SAMPLE_AUDIO_HandleSig(INT_T signo);
// Installs the handler for SIGINT and SIGTERM and ignores SIGPIPE.
VOID_T AppSignalsInstall(VOID_T);
// The signal recorded (SIGINT or SIGTERM), or 0.
INT_T AppSignalPending(VOID_T);
// Forgets a recorded signal (tests).
VOID_T AppSignalClear(VOID_T);
