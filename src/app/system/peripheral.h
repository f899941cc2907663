// GPIO and pin functions through mapped physical memory, the audio path
// switch, and the LED thread that follows LedStatus.
#pragma once

#include "base/types.h"

#define GPIO_BASE 0x120B0000UL
#define GPIO_GROUP_STRIDE 0x1000UL
#define GPIO_DIR_OFFSET 0x400UL

// Pointer to phys inside a mapping (shared with earlier maps of the same
// pages), or NULL for size 0 or a failure (logged).
VOID_T* memmap(ULONG_T phys, ULONG_T size);
// 0, or -1 for an address not mapped.
INT_T memunmap(VOID_T* ptr);
// One 32-bit access; with no mapping the access is skipped and logged (read gives 0).
VOID_T WriteReg(ULONG_T addr, UINT_T value);
UINT_T ReadReg(ULONG_T addr);

// Closes the memory descriptor while no mapping is in use, so the next map
// opens it again (tests). 0, or -1 while mappings remain.
INT_T PeripheralReleaseMem(VOID_T);

VOID_T GPIO_SetDirection(UINT_T group, UINT_T pin, BOOL_T out);
VOID_T GPIO_SetValue(UINT_T group, UINT_T pin, UINT_T value);
UINT_T GPIO_GetValue(UINT_T group, UINT_T pin);
// Replaces the low 4 bits of a pin-function register.
VOID_T GPIO_SetMux(ULONG_T reg, UINT_T function);

VOID_T PeripheralInit(VOID_T);
// The audio path switch: GPIO group 1 pin 0.
VOID_T Per_CtrAudioChannel(INT_T on);
// LEDs 0 to 2; values 0, 1 and 255. No LED is wired on this board.
VOID_T Per_CtrLed(INT_T led, INT_T value);

// One step of the LED thread for the current LedStatus; returns its pause in ms.
UINT_T PeripheralLedStep(VOID_T);
// The LED thread; start twice is refused (-1). It keeps a blinking state's
// pause, and sleeps while the LEDs stay the same until the LED state or the
// link type is set.
INT_T PeripheralThreadStart(VOID_T);
VOID_T PeripheralThreadStop(VOID_T);
// Test seam: the steps the LED thread has taken.
uint64_t PeripheralLedTurns(VOID_T);
