// The two side threads of a door call: one takes the snapshot a second after
// the controller asks for it, the other waits for that snapshot (falling back
// to "/logo.jpg") and sends the doorbell notification with it. Both detached.
// One notification is on its way at a time: rings meanwhile wait as one for
// the newest snapshot, so a cloud that does not answer holds one thread; one
// snapshot is taken at a time, with at most one more waiting.
#pragma once

#include "base/types.h"

#define DOORBELL_LOGO_FILE "/logo.jpg"
// Largest picture read for a notification.
#define DOORBELL_PICTURE_MAX (1024 * 1024)
#define DOORBELL_PICTURE_TRIES 10

VOID_T* SendImageThread(VOID_T* arg);
VOID_T* threadCapturePicture(VOID_T* arg);

// Start the thread detached, each only when none of its kind runs: a ring
// while a sender runs is queued behind it; a snapshot request while one is
// being taken waits as one more snapshot, and further requests meanwhile are
// dropped (logged), so at most two "doorbell_pic" threads run.
VOID_T StartSendImageThread(VOID_T);
VOID_T StartCapturePictureThread(VOID_T);

// Side threads still running.
INT_T DoorbellPictureThreadsRunning(VOID_T);

// Every wait of the side threads (1 s before reading the snapshot and before
// taking it, 2 s between tries) goes through this; NULL: sleep, the wait
// between tries ending early once a snapshot is taken.
typedef VOID_T (*DOORBELL_WAIT_FN)(UINT_T ms);
VOID_T DoorbellPictureSetWait(DOORBELL_WAIT_FN wait);
