// The millisecond tick, sleep, and the fixed answers the host gives for the
// board's system calls (heap, serial number, reset reason).
#pragma once

#include "base/types.h"

SYS_TICK_T GetSystemTickCount(VOID_T);
UINT_T GetTickRateMs(VOID_T);
VOID_T SystemSleep(TIME_MS msTime);
BOOL_T SystemIsrStatus(VOID_T);
VOID_T SystemReset(VOID_T);
void* SysMalloc(size_t reqSize);
VOID_T SysFree(void* pReqMem);
INT_T SysGetHeapSize(VOID_T);
CHAR_T* GetSerialNo(VOID_T);
const CHAR_T* system_get_rst_info(VOID_T);
