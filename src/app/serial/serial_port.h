// The board's UARTs: set-up (9600 baud, 8N1, raw), open, byte reads and whole
// writes. The link to the intercom controller uses port 1, "/dev/ttyAMA1".
#pragma once

#include "base/types.h"

#include <cstddef>

#define UART_PORT_CNT 3

// A serial device number in range.
inline bool uart_dev_valid(INT_T dev)
{
    return dev >= 0 && dev < UART_PORT_CNT;
}
#define UART_TALK_PORT 1

extern const CHAR_T UartPath[UART_PORT_CNT][16];

// Opens the port, applies 9600 baud 8N1 raw without flow control, closes it.
// A port that cannot be opened is not logged here: errno tells the caller why.
OPERATE_RET SerialInit(INT_T dev);
// Opens the port (read-write, no controlling terminal, non-blocking) and keeps
// the descriptor; a failure is the caller's to report, as above.
OPERATE_RET SerialOpen(INT_T dev);
// Closes the port when it is open.
VOID_T SerialClose(INT_T dev);
BOOL_T SerialIsOpen(INT_T dev);

// What SerialRead returns when the line is gone (hung up, or failing with an
// error other than "nothing yet"): the port is of no use until opened again.
#define SERIAL_READ_GONE (-2)

// Reads at most one byte without blocking; 0 when a byte was read, -1 when
// none is there yet, SERIAL_READ_GONE when the line is gone.
INT_T SerialRead(INT_T dev, BYTE_T* byte);
// Waits up to timeout_ms for input; TRUE when a byte can be read or the line
// is gone (a read tells which).
BOOL_T SerialWaitInput(INT_T dev, INT_T timeout_ms);
// The same, ended early too when wake_fd (an eventfd, or -1 for none) becomes
// readable; TRUE only when the port has input or is gone.
BOOL_T SerialWaitInputOrWake(INT_T dev, INT_T wake_fd, INT_T timeout_ms);

// Writes len bytes. A write the line takes only in part is completed within a
// short bound so that a frame never goes out cut; OPRT_COM_ERROR otherwise.
OPERATE_RET SerialWrite(INT_T dev, const BYTE_T* data, size_t len);

// After a frame: the 30 ms turn-around pause. Unread input is kept: a frame
// the controller sends meanwhile is read after the pause.
VOID_T SerialSettleAfterWrite(INT_T dev);
