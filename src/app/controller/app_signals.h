// SIGINT and SIGTERM end the program. The handler only records the first
// signal and wakes the main routine (asleep in AppSignalWait), which does the teardown on its own
// thread (nothing else is safe inside a handler). Later signals are ignored.
// SIGPIPE is ignored, so a peer closing a socket never ends the process.
#pragma once

#include "base/types.h"

// The teardown's last line: a stop by SIGINT or SIGTERM is a clean end and
// names its signal (a notice); only an end without one is abnormal (an error).
#define APP_EXIT_LINE "program exit"
#define APP_EXIT_ABNORMAL_LINE "program exit abnormally!"

VOID_T SAMPLE_AUDIO_HandleSig(INT_T signo);
// Installs the handler for SIGINT and SIGTERM and ignores SIGPIPE.
VOID_T AppSignalsInstall(VOID_T);
// Returns once SIGINT or SIGTERM is recorded; asleep until then.
VOID_T AppSignalWait(VOID_T);
// The signal recorded (SIGINT or SIGTERM), or 0.
INT_T AppSignalPending(VOID_T);
// "SIGINT" or "SIGTERM" for a recorded signal, else nullptr.
const CHAR_T* AppSignalName(INT_T signo);
// Forgets a recorded signal (tests).
VOID_T AppSignalClear(VOID_T);
