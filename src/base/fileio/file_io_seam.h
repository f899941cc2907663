// The test seam of the file I/O: one table of two calls, null on the device.
// While a table is installed, every call is told to it before it runs (which
// may refuse it) and every call that changes the medium after it ran. The
// test kit's fault arming, counters and power-cut model stand behind it
// (tests/common/fileio/).
#pragma once

#include "base/types.h"

#include <cstdio>

// What the seam may answer before a call.
typedef enum {
    FIO_GO = 0,   // the call runs
    FIO_FAIL = 1, // the call fails with errno as the seam set it
    FIO_SHORT = 2 // a write stores only half of its bytes
} FIO_VERDICT_E;

typedef struct {
    UINT_T op;          // one FIO_OP_* bit
    const CHAR_T* path; // open, remove, mkdir, rmdir, opendir, a directory's fsync; rename: the old name
    const CHAR_T* to;   // rename: the new name
    const CHAR_T* mode; // open: the stdio mode
    FILE* file;         // the open file (open: once opened)
    long len;           // write: bytes written; truncate: the new length
    BOOL_T ok;          // after: whether the call succeeded
    UINT64_T note;      // the seam's own, from its before to its after
} FIO_CALL_S;

typedef struct {
    FIO_VERDICT_E (*before)(FIO_CALL_S* call);
    // After open, write, fsync, rename, remove, mkdir, rmdir and truncate;
    // errno as the call left it is kept for the caller.
    VOID_T (*after)(FIO_CALL_S* call);
} FIO_SEAM_S;

// Installs the table (NULL: none). Calls already running finish with the
// table they began with, which must stay valid.
VOID_T fio_seam_set(const FIO_SEAM_S* seam);
