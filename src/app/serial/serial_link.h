// The link layer to the intercom controller on port 1: port set-up, the ring
// of frames sent, the byte-by-byte receiver with its ring of checked frames,
// and the order and SSID frames. Reading runs on the serial thread only; any
// thread may send, and each frame goes out whole with its 30 ms turn-around.
#pragma once

#include "app/serial/serial_frame.h"
#include "base/types.h"

#define SERIAL_RING_SLOTS 10

// Configures and opens port 1 and resets the port state. When the port cannot
// be opened the link stays closed (reads fail, nothing is received) and errno
// says why; the serial thread reports it once and tries again.
OPERATE_RET TalkInit(VOID_T);
// Closes port 1 (upgrade, tests, and a line that hung up until it opens again).
VOID_T TalkClose(VOID_T);

// Feeds one received byte to the receiver of port dev.
VOID_T uart0_isr(INT_T dev, BYTE_T byte);
// Copies the oldest checked frame (12 bytes, decoded: byte 1 is d0 ... byte 9
// is d8, byte 0 reads 0) into buffer; 1, or 0 when none is waiting.
INT_T ReadComData(BYTE_T* buffer, INT_T dev);

// Frames and writes 9 carried bytes plus their checksum (10 bytes).
OPERATE_RET SendComData(const BYTE_T* bytes, INT_T dev);
// Builds a frame of 9 values and sends it on port 1; a value above 0xEF is
// refused (logged, nothing sent).
OPERATE_RET SendTalkFrame(const BYTE_T values[SERIAL_FRAME_VALUES]);

OPERATE_RET SendTalkOrder(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c);
// Orders with this command written to the line since start.
UINT_T TalkOrdersSent(BYTE_T cmd);
// mac4, mac5: bytes 4 and 5 of the Wi-Fi MAC, the suffix of the access point's SSID.
OPERATE_RET SendSSID(BYTE_T mac4, BYTE_T mac5);
