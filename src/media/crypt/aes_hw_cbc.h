// The application's AES-128-CBC operations handed to the recorders
// (`ravu_ipc_ss_init`, the cloud-storage start). Entries may be NULL.
#pragma once

#include "base/types.h"

struct AES_HW_CBC_FUNC {
    // 0 when ready.
    INT_T (*init)(VOID_T);
    // len bytes (a multiple of 16) of in under key (16 bytes) from iv (16
    // bytes) into out, no padding; *out_len set. 0, or -1.
    INT_T(*encrypt)
    (const BYTE_T* in, UINT_T len, BYTE_T* out, UINT_T* out_len, const BYTE_T* key, const BYTE_T* iv);
    INT_T(*decrypt)
    (const BYTE_T* in, UINT_T len, BYTE_T* out, UINT_T* out_len, const BYTE_T* key, const BYTE_T* iv);
    INT_T (*destory)(VOID_T);
};
typedef struct AES_HW_CBC_FUNC AES_HW_CBC_FUNC;
