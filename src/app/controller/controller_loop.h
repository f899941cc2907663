// The intercom's control loop on the serial thread: it runs the application
// timers, sends the orders queued by other threads, and acts on each command
// frame of the controller (calls, unlock results, line busy, monitor and talk
// state, input format, Wi-Fi enable, snapshot and time requests). A second
// thread counts the timers down in 10 ms ticks. Neither spins: the serial
// thread waits for a byte or a wake-up (an expired timer, a queued order, the
// stop), the tick thread for the earliest timer's due time or a timer set.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/types.h"

// Controller command codes (d0 of a received frame).
typedef enum {
    CTRL_CMD_QUERY = 0,
    CTRL_CMD_RESET = 2,
    CTRL_CMD_CALL = 4,
    CTRL_CMD_UNLOCKED = 7,
    CTRL_CMD_GATE_UNLOCKED = 9,
    CTRL_CMD_BUSY = 12,
    CTRL_CMD_MONITOR_RELEASED = 17,
    CTRL_CMD_DOOR_OPEN = 19,
    CTRL_CMD_STATUS = 21,
    CTRL_CMD_SNAPSHOT = 24,
    CTRL_CMD_RINGING_OVER = 26,
    CTRL_CMD_TIME_REQUEST = 28,
    CTRL_CMD_AUDIO = 52,
    CTRL_CMD_SSID_REQUEST = 54,
} CTRL_CMD_E;

// Orders sent to the controller (d0 of a sent frame).
typedef enum {
    ORDER_STATUS_REPLY = 1,
    ORDER_FACTORY_RESET = 3,
    ORDER_CALL_ACK = 5,
    ORDER_UNLOCK_DOOR = 6,
    ORDER_UNLOCK_GATE = 8,
    ORDER_TALK = 10,
    ORDER_BUSY_ACK = 13,
    ORDER_BRIDGE_STARTED = 14,
    ORDER_HANG_UP = 16,
    ORDER_SELECT_DOOR = 18,
    ORDER_CLOUD_LOST = 22,
    ORDER_SNAPSHOT_ACK = 25,
} ORDER_CODE_E;

// What the loop does to the world beyond the serial line and the hook record.
// The defaults are the real ones; the fuzz target counts them instead.
typedef struct {
    INT_T (*set_video_para)(UINT_T height, UINT_T width);
    VOID_T (*request_idr)(VOID_T);
    VOID_T (*start_capture_picture)(VOID_T);
    VOID_T (*start_send_image)(VOID_T);
    OPERATE_RET (*send_order)(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c);
} CONTROLLER_ACTIONS_S;

// NULL restores the real actions.
VOID_T ControllerSetActions(const CONTROLLER_ACTIONS_S* actions);

// Serial thread body: thread start, then passes while the run flag is set;
// returns (VOID_T*)1 once it is cleared.
VOID_T* ProcessTalkData(VOID_T* arg);
// Tick thread body; arg is a const std::atomic<bool>* stop flag (NULL: never
// stops, as on the device).
VOID_T* TimeTaskThread(VOID_T* arg);

// Starts the serial thread (after TalkInit). OPRT_OK or OPRT_COM_ERROR when
// it already runs.
OPERATE_RET ControllerLoopStart(VOID_T);
// Clears the run flag (before an upgrade) and waits for the serial thread; the
// tick thread is stopped too.
VOID_T ControllerLoopStop(VOID_T);
// Whether the serial thread is in its passes (order 14 went out).
BOOL_T ControllerLoopRunning(VOID_T);
// Whether the caller is the serial thread, the only one that sends queued
// orders: code on it must not wait for a queued order to leave.
BOOL_T ControllerLoopOnThread(VOID_T);

// Ends the serial thread's wait for the port at once (after an order was
// queued, a timer expired or the run flag was cleared).
VOID_T ControllerLoopWake(VOID_T);

// Test seams: turns of the tick thread's and of the serial thread's loop so far.
uint64_t ControllerTickTurns(VOID_T);
uint64_t ControllerSerialTurns(VOID_T);
// Test seam: tries of the serial thread to open a port that was closed.
uint64_t ControllerPortTries(VOID_T);
// Test seam: the longest sleep of either thread with nothing due (0 restores
// 1000 ms for the tick thread, no limit for the serial thread).
VOID_T ControllerSetIdleWaitMs(INT_T ms);

// The timer steps of one pass: door-open wait, the minute, the unlock display
// and the overlays.
VOID_T ControllerTimerPass(VOID_T);
// Acts on one checked frame as ReadComData gives it (byte 1 is d0).
VOID_T ControllerHandleFrame(const BYTE_T frame[12]);
