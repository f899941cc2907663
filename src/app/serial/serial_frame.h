// The 12-byte frame of the intercom controller's serial line: start byte 0x02,
// nine data values each carried as value + 0x10, a checksum (sum of the carried
// bytes with bit 7 set) and end byte 0x03. Carrying keeps every data byte at
// 0x10 or above and the checksum at 0x80 or above, so neither can be taken for
// a start or end byte.
#pragma once

#include "base/types.h"

#include <ctime>

#define SERIAL_FRAME_LEN 12
#define SERIAL_FRAME_VALUES 9
#define SERIAL_FRAME_START 0x02
#define SERIAL_FRAME_END 0x03
#define SERIAL_VALUE_OFFSET 0x10
// Largest value a frame can carry; 0xF0 and up would wrap to 0x00-0x0F.
#define SERIAL_VALUE_MAX 0xEF

// Checksum of the 9 carried bytes.
BYTE_T GetCheckSum(const BYTE_T* bytes);

// Builds a whole frame from 9 values. A value above SERIAL_VALUE_MAX is
// refused with OPRT_INVALID_PARM and nothing is built.
OPERATE_RET SerialFrameBuild(const BYTE_T values[SERIAL_FRAME_VALUES], BYTE_T frame[SERIAL_FRAME_LEN]);

// Values of the frames the device sends (d0 is the command code).
VOID_T TalkOrderValues(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c, BYTE_T values[SERIAL_FRAME_VALUES]);
VOID_T SsidValues(BYTE_T mac4, BYTE_T mac5, BYTE_T values[SERIAL_FRAME_VALUES]);
// tm is the broken-down local time.
VOID_T ServerTimeValues(const struct tm& tm, BYTE_T values[SERIAL_FRAME_VALUES]);
