// The media head in front of every RTP packet on channels 1 and 2
// (little-endian): request id, padding, time stamp in ms, extension length
// (8 or 0), padding, the optional extension of four u16, the RTP length.
#pragma once

#include "base/types.h"

enum : UINT_T {
    P2P_MEDIA_HEAD_FIXED = 24,
    P2P_MEDIA_HEAD_SHORT = 28, // no extension
    P2P_MEDIA_HEAD_LONG = 36,  // with the extension
    P2P_MEDIA_EXT_LEN = 8,
};

typedef struct {
    UINT_T request_id;
    UINT_T pad0;
    UINT64_T time_ms;
    UINT_T extension_length;
    UINT_T pad1;
} C2C_AV_TRANS_FIXED_HEADER;
static_assert(sizeof(C2C_AV_TRANS_FIXED_HEADER) == P2P_MEDIA_HEAD_FIXED, "wire head");

// Writes the head (RTP length 0) into out (36 bytes of room); ext is NULL for
// none. Returns the head's length, 28 or 36.
UINT_T p2p_media_head_pack(INT_T request_id, UINT64_T time_ms, const USHORT_T* ext, BYTE_T* out);
// Puts the RTP length into the last 4 bytes of a head of head_len bytes.
VOID_T p2p_media_head_set_rtp_len(BYTE_T* head, UINT_T head_len, UINT_T rtp_len);
