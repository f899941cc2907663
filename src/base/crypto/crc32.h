// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320). The step operations
// take 16-bit lengths because the wire formats that carry these CRCs count
// their payloads in 16 bits; chain the steps for longer data.
#pragma once

#include "base/types.h"

UINT_T hash_crc32i_init(VOID_T);
UINT_T hash_crc32i_update(UINT_T hash, const VOID_T* data, USHORT_T size);
UINT_T hash_crc32i_finish(UINT_T hash);
UINT_T hash_crc32i_total(const VOID_T* data, USHORT_T size);

// The bare table step over any length: no initial value, no final inversion.
// The hash map's bucket hash starts from 0 with it.
UINT_T crc32_table_run(UINT_T reg, const VOID_T* data, size_t size);
