// The cloud-storage slice buffer: frames packed as 24-byte little-endian
// records (type u32, size u32, timestamp ms u64, pts u64) followed by the
// payload. I-frames and audio are AES-128-CBC (PKCS#7) under the cloud key,
// each chained from the fixed IV on its own; P-frames are stored plain and
// only after an I-frame of the same slice.
#pragma once

#include "base/types.h"
#include "media/media_types.h"

#define CLOUD_SLICE_HEAD_LEN 24
// The append refuses a frame when fewer than this much room plus the frame
// would remain (header plus the worst-case pad).
#define CLOUD_SLICE_ROOM_MARGIN 40
#define OPRT_CLOUD_SLICE_FULL (-112)

typedef struct {
    BYTE_T* buffer; // slice bytes, `size` long, owned by the caller
    UINT_T size;
    UINT_T position;   // bytes filled
    BOOL_T waitIFrame; // P-frames are dropped until an I-frame opens the slice
    BYTE_T* encOut;    // encryption output, encOutSize long (largest frame + 16)
    UINT_T encOutSize;
    BYTE_T key[16];
    BYTE_T iv[16];
} CLOUD_SLICE_S;

// The fixed IV every encrypted record starts from. The cloud knows it; it is
// never sent.
extern const BYTE_T CLOUD_SLICE_DEFAULT_IV[16];

// Appends one ring node read in place. 0 appended or a P-frame dropped
// (*dropped set); OPRT_CLOUD_SLICE_FULL when the frame does not fit (nothing
// written); OPRT_RING_FRAME_LATE when the writer reused the node's bytes
// while they were copied or encrypted (nothing kept: the record is taken back
// out); -2 bad arguments or a frame larger than the encryption buffer.
OPERATE_RET cloud_slice_append(CLOUD_SLICE_S* slice, const Ring_Buffer_Node_S* node, BOOL_T* dropped);

// Empties the slice for the next one.
VOID_T cloud_slice_reset(CLOUD_SLICE_S* slice);
