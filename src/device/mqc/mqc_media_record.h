// The media channel's flow record: an 8-byte head (0x55AA, type 0, version 0,
// body length), the body (id, posix, step, offset, len, data) padded with
// PKCS#7 and encrypted with AES-128-ECB, then a CRC-32 over head and
// ciphertext. All integers big-endian.
#pragma once

#include "base/types.h"

#define FLOW_BODY_HEAD_LEN 13
#define FLOW_HEAD_LEN 8
// The largest data length whose padded body still fits the 16-bit fr_len.
#define FLOW_DATA_MAX 65506

typedef struct {
    USHORT_T id;
    UINT_T posix;
    BYTE_T step;
    UINT_T offset;
    USHORT_T len;
    const BYTE_T* data;
} FLOW_BODY_ST;

// Room a record of data length len needs.
UINT_T flow_record_room(UINT_T len);
// Writes the record into out (cap bytes) under the 16-byte key; *out_len gets
// its length. -2 for a missing argument, a len above FLOW_DATA_MAX or too
// little room.
OPERATE_RET flow_record_build(const FLOW_BODY_ST* body, const BYTE_T key[16], BYTE_T* out, UINT_T cap,
                              UINT_T* out_len);
