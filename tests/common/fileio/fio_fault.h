// The test kit's file seam: counts the device's file calls and makes the N-th
// of some kinds fail (once, or from then on, which stands for a power cut at
// that point) or cut the N-th write short, to check each crash point. The
// seam is installed by the first call below (or by fio_power_model_start).
#pragma once

#include "base/fileio/file_io.h"

typedef enum {
    FIO_FAULT_FAIL = 0, // the N-th counted call fails
    FIO_FAULT_SHORT = 1 // the N-th counted call, a write, stores only half of its bytes
} FIO_FAULT_E;

// Arms a fault at the nth (1-based) call among the operations in op_mask,
// counted from now. With sticky set every later call of any kind fails too,
// as if the device lost power there. errno_value is what a failed call reports.
VOID_T fio_fault_set(UINT_T op_mask, UINT_T nth, FIO_FAULT_E kind, BOOL_T sticky, INT_T errno_value);
VOID_T fio_fault_clear(VOID_T);
// TRUE once the armed fault has fired.
BOOL_T fio_fault_fired(VOID_T);

typedef struct {
    UINT_T calls[FIO_OP_KINDS]; // per operation bit, in bit order
    UINT64_T bytes_written;
} FIO_STATS_S;

VOID_T fio_stats_reset(VOID_T);
VOID_T fio_stats_get(FIO_STATS_S* stats);
// Calls of the operations in op_mask since the last reset.
UINT_T fio_stats_calls(UINT_T op_mask);

// Installs the seam (idempotent); the power-cut model calls it when it starts.
VOID_T fio_fault_seam_install(VOID_T);
