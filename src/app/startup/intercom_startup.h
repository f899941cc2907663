// The intercom program's start-up and end: the fixed start-up order of the
// device (peripherals, the wired link, the network, LED and serial threads,
// the camera SDK and, once the cloud is online, its services, then audio and
// video), the main routine's 1 s loop that waits for SIGINT or SIGTERM, and
// the teardown it then runs.
//
// The device-level steps are reached through one record of entries, so a test
// can journal the order; the real functions are the defaults. An entry set to
// NULL logs "<entry> not wired" and is skipped (the wired link then counts as
// down).
#pragma once

#include "base/types.h"

typedef struct {
    VOID_T (*peripheral_init)(VOID_T);
    OPERATE_RET (*set_mac)(VOID_T);
    INT_T (*wired_link)(VOID_T); // 1 link running, else down
    INT_T (*net_thread_start)(VOID_T);
    INT_T (*led_thread_start)(VOID_T);
    OPERATE_RET (*serial_start)(VOID_T); // port set-up and the serial thread
    VOID_T (*audio_start)(VOID_T);
    INT_T (*video_start)(UINT_T width, UINT_T height);
    OPERATE_RET (*transfer_start)(VOID_T); // the P2P transfer module, once online
    // Teardown: the threads first, the transfer module and engine after the
    // video path and audio.
    VOID_T (*threads_stop)(VOID_T); // serial, LED and network threads
    OPERATE_RET (*transfer_quit)(VOID_T);
    INT_T (*engine_deinit)(VOID_T);
    VOID_T (*sleep_ms)(UINT_T ms);
} STARTUP_OPS_S;

// NULL restores the real entries.
VOID_T IntercomSetStartupOps(const STARTUP_OPS_S* ops);

// The process entry: signals, console, first media init and the chip check,
// the main routine, then the media platform's exit. -1 when the media init
// or the chip id fails, else 0.
INT_T IntercomMain(VOID_T);

// Start-up, then the 1 s loop until a signal; after the teardown it returns 0
// (or the code of an early media failure).
INT_T SAMPLE_VIO_BT656_KAVOT(VOID_T);

// Stale files, the version file, the SDK's start, the wait for the cloud,
// then the SDK services. FALSE when a signal ended the wait.
BOOL_T ravuInit(VOID_T);

// The application's audio bring-up: capture into ring channel 9 and the
// talkback decoder bound to the output.
VOID_T SAMPLE_AUDIO_AiAenc(VOID_T);

// Stops what start-up started, in an order in which nothing runs on freed
// state: the serial, LED and network threads, the video path with its
// encoder stream thread, the audio threads, the transfer module, then the RTC engine it runs on, then
// the media platform. Prints the exit line ("program exit on SIGTERM" after a
// signal, the red abnormal line without one). Runs once; later calls do nothing.
VOID_T IntercomTeardown(VOID_T);

// After a firmware upgrade that failed: starts again what the upgrade's
// HisiUninit stopped, through the same entries as start-up: the media
// platform with the video pools, audio, the video path for the input format
// last applied, then the port and the serial thread (its first order tells
// the controller the bridge runs). 0, or -1 at the first step that failed.
INT_T IntercomServicesResume(VOID_T);

// Fills the controller loop's hook record with the SDK's calls and the
// device services.
VOID_T IntercomFillControllerHooks(VOID_T);
