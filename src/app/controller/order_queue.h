// Orders for the intercom controller travel through a System V message queue:
// any thread posts, the serial thread alone takes and sends them. The queue is
// the kernel's, so it outlives the process; the serial thread empties it when
// it starts, so an order from before a restart is never sent.
#pragma once

#include "base/types.h"

#define ORDER_MSG_TYPE 1239
#define ORDER_QUEUE_PROJ 127
#define ORDER_SPARE_QUEUE_PROJ 123

// Order codes sent to the door station (cmd of an order).
constexpr BYTE_T kOrderUnlock = 6;
constexpr BYTE_T kOrderGate = 8;
constexpr BYTE_T kOrderTalk = 10;
constexpr BYTE_T kOrderHangUp = 16;
constexpr BYTE_T kOrderMonitor = 18;
constexpr BYTE_T kOrderCloudLost = 22;

typedef struct {
    long type;       // ORDER_MSG_TYPE
    BYTE_T mtext[4]; // cmd, a, b, c
} ORDER_MSG_S;

// Creates (or finds) both queues, mode 0600, keyed on the device's root folder.
OPERATE_RET OrderQueueOpen(VOID_T);
// Posts an order (blocking send). 0, or -1 when the queue cannot be had.
INT_T SendOrderToQueue(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c);
// Takes one order without waiting; OPRT_OK when one was taken.
OPERATE_RET OrderQueueTake(ORDER_MSG_S* msg);
// Drops and logs every queued order; the number dropped.
INT_T OrderQueueDropStale(VOID_T);
// Removes both queues (teardown and tests).
VOID_T OrderQueueRemove(VOID_T);
