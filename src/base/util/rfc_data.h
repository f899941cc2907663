// Reference-counted data block: one payload shared by several senders, freed
// by whichever releases the last reference.
#pragma once

#include "base/sys/sync_prims.h"
#include "base/types.h"

typedef struct {
    MUTEX_HANDLE mutex;
    BOOL_T malk; // the data was copied into the block
    INT_T rfc;   // references
    UINT_T data_len;
    BYTE_T* data;
} RFC_DATA_S;

// With malk the block holds a copy of data; otherwise it takes over data (a
// Malloc block, freed with the last reference). NULL for NULL data, length 0,
// no memory or a failed mutex.
RFC_DATA_S* cr_rfc_data(BYTE_T* data, UINT_T len, BOOL_T malk, INT_T cnt);
VOID_T get_rfc_data(RFC_DATA_S* rfc_data);
VOID_T put_rfc_data(RFC_DATA_S* rfc_data);
// Frees at once, whatever the count.
VOID_T del_rfc_data(RFC_DATA_S* rfc_data);
