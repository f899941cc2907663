// What the media paths of the transfer module (live sender, playback,
// download, talkback) reach outside themselves: the engine's data calls, a
// sleep and a monotonic millisecond clock. Tests put an in-memory engine and
// a fake clock in their place.
#pragma once

#include "base/types.h"

#include <cstdint>

typedef struct {
    int (*check_buffer)(int handle, int channel, uint32_t* send_used, uint32_t* recv_used);
    int (*send_data)(int handle, int channel, const void* buf, int len, int timeout_ms);
    int (*recv_data)(int handle, int channel, void* buf, int* len, int timeout_ms);
    // How many messages of len bytes a send takes whole now (the engine loop's writes).
    int (*send_room)(int handle, int channel, int len);
} TRANSFER_DATA_CALLS_S;

typedef VOID_T (*TRANSFER_SLEEP_CB)(UINT_T ms);
typedef UINT_T (*TRANSFER_CLOCK_CB)(VOID_T);

// NULL restores the engine's calls.
VOID_T transfer_set_data_calls(const TRANSFER_DATA_CALLS_S* calls);
const TRANSFER_DATA_CALLS_S* transfer_data_calls(VOID_T);
// NULL restores the real sleep or the platform's monotonic clock.
VOID_T transfer_set_media_time_hooks(TRANSFER_SLEEP_CB sleep_ms, TRANSFER_CLOCK_CB now_ms);
VOID_T transfer_media_sleep_ms(UINT_T ms);
// Monotonic milliseconds, 32 bits (wraps; compared as unsigned differences).
UINT_T transfer_media_now_ms(VOID_T);
