// Downloads of recorded frames on channel 3: each frame as a 32-byte head
// and its data, written in pieces of 1250 bytes; the completion and failure
// replies on channel 0 under the download-start command's head.
#pragma once

#include "base/types.h"
#include "media/hooks/media_session_hooks.h"

enum : UINT_T {
    P2P_DL_HEAD_LEN = 32,
    P2P_DL_PIECE = 1250,
};

typedef struct {
    UINT_T type;
    UINT_T size;
    UINT64_T timestamp;
    UINT64_T pts;
    INT_T reqId;
    UINT_T pad;
} C2C_DOWNLOAD_HEAD;
static_assert(sizeof(C2C_DOWNLOAD_HEAD) == P2P_DL_HEAD_LEN, "wire head");
