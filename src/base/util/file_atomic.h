// Whole-file replacement that survives a power cut: the new content goes to a
// temporary file beside the target ("<target>.tmp"), is synced, and is renamed
// over the target, so the file holds either the old or the new content, never
// a part. The file operations come from a table, so a service with a file
// layer of its own (and its test seam) takes the same steps.
#pragma once

#include "base/types.h"

#include <cstddef>
#include <cstdio>

typedef struct {
    // Creates or truncates path for writing; NULL with *err the errno.
    FILE* (*open_write)(const char* path, INT_T* err);
    // Bytes written; fewer than len on failure.
    size_t (*write)(FILE* f, const void* buf, size_t len);
    // Flushes the file and syncs its data to the medium; 0 or -1.
    INT_T (*fsync)(FILE* f);
    INT_T (*close)(FILE* f);
    // 0 or -1.
    INT_T (*rename)(const char* from, const char* to);
    INT_T (*fsync_dir)(const char* dir);
    // Removes the temporary file after a failed write or rename; NULL leaves
    // it for the caller to clear.
    INT_T (*remove)(const char* path);
} FILE_ATOMIC_OPS_S;

typedef enum {
    FILE_ATOMIC_OK = 0,
    FILE_ATOMIC_OPEN_FAILED,     // the temporary file can't be made
    FILE_ATOMIC_WRITE_FAILED,    // writing or syncing it failed; the target is unchanged
    FILE_ATOMIC_RENAME_FAILED,   // the target is unchanged
    FILE_ATOMIC_DIR_SYNC_FAILED, // the target is replaced; the rename may not be durable yet
} FILE_ATOMIC_E;

// Replaces the file at host path with len bytes of data; dir is the folder
// whose entries are made durable. *err (when given) is the errno of the step
// that failed.
FILE_ATOMIC_E file_write_atomic(const FILE_ATOMIC_OPS_S* ops, const char* path, const char* dir,
                                const void* data, size_t len, INT_T* err);

// Writes the new content into the open temporary file, in pieces as it likes;
// 0 when all of it was written, else -1 (errno set).
typedef INT_T (*FILE_ATOMIC_FILL_CB)(FILE* f, void* ctx);

// As file_write_atomic, for content too large to hold at once (a copy of
// another file): fill writes it, then the same sync and rename follow.
FILE_ATOMIC_E file_fill_atomic(const FILE_ATOMIC_OPS_S* ops, const char* path, const char* dir,
                               FILE_ATOMIC_FILL_CB fill, void* ctx, INT_T* err);

// Plain POSIX operations; a file made gets mode 0644.
const FILE_ATOMIC_OPS_S* file_atomic_posix_ops(VOID_T);

// Replaces the file at a device path with the POSIX operations. OPRT_OK;
// OPRT_INVALID_PARM; OPRT_COM_ERROR (logged) when the file was not replaced.
OPERATE_RET WriteFileAtomic(const CHAR_T* device_path, const void* data, size_t len);
