// The packager singleton the streamer asks for. Packing is not done here: the
// streamer packs its frames itself, so Pack only answers -3.
#pragma once

#include "base/types.h"

typedef enum {
    PACK_TYPE_RAW = 0,
} PACK_TYPE_E;

typedef struct {
    BOOL_T inited;
    PACK_TYPE_E sourceType;
    PACK_TYPE_E targetType;
    BOOL_T encryptNeeded;
    OPERATE_RET(*Pack)
    (const VOID_T* frameHead, const BYTE_T* data, UINT_T size, BYTE_T** packedData, UINT_T* packedSize);
} PACKAGER_S;

// Filled once; later calls return the same record whatever types they name.
PACKAGER_S* GetPackagerInstance(PACK_TYPE_E sourceType, PACK_TYPE_E targetType);
