// The millisecond tick, sleep, and the fixed answers the host gives for the
// board's system calls (heap, serial number, reset reason).
#pragma once

#include "base/types.h"

SYS_TICK_T GetSystemTickCount(VOID_T);
VOID_T SystemSleep(TIME_MS msTime);
void* SysMalloc(size_t reqSize);
VOID_T SysFree(void* pReqMem);
CHAR_T* GetSerialNo(VOID_T);
const CHAR_T* system_get_rst_info(VOID_T);
