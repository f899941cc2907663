// The device's file I/O: every file operation of the key-value database, the
// SD-card services and the firmware upgrade passes through this small layer,
// plain stdio and POSIX calls. A test installs a seam (file_io_seam.h) to
// count calls, make one fail or cut a write short, or follow what a power cut
// may leave on the medium; without one a call costs one pointer load more.
#pragma once

#include "base/types.h"

#include <cstdio>
#include <dirent.h>

// Operation kinds, as bits of a mask.
enum : UINT_T {
    FIO_OP_OPEN = 1u << 0,
    FIO_OP_READ = 1u << 1,
    FIO_OP_WRITE = 1u << 2,
    FIO_OP_SEEK = 1u << 3,
    FIO_OP_FLUSH = 1u << 4,
    FIO_OP_FSYNC = 1u << 5,
    FIO_OP_RENAME = 1u << 6,
    FIO_OP_REMOVE = 1u << 7,
    FIO_OP_MKDIR = 1u << 8,
    FIO_OP_RMDIR = 1u << 9,
    FIO_OP_TRUNCATE = 1u << 10,
    FIO_OP_OPENDIR = 1u << 11,
    FIO_OP_ALL = 0xFFFu,
};

#define FIO_OP_KINDS 12

// Opens with a stdio mode ("rb", "rb+", "wb+", "ab"); a created file gets mode 0600.
// On failure NULL and *err (when given) the errno value.
FILE* fio_open(const char* path, const char* mode, INT_T* err);
INT_T fio_close(FILE* f);
// Bytes read (short at end of file), or -1 on an I/O error.
INT_T fio_read(FILE* f, VOID_T* buf, UINT_T len);
// Bytes written; fewer than len on failure.
UINT_T fio_write(FILE* f, const VOID_T* buf, UINT_T len);
// 0 or -1. whence as for fseek.
INT_T fio_seek(FILE* f, long off, INT_T whence);
// Size of the open file, or -1 (counted as a seek).
long fio_size(FILE* f);
// Flushes stdio buffers and the file's data to the medium; 0 or -1.
INT_T fio_fsync(FILE* f);
// The same for data rewritten in place (no change of size or name): the
// file's times are left to the next fsync. Counted as a fsync.
INT_T fio_fdatasync(FILE* f);
// Makes the entries of a directory durable (after a create or rename); 0 or -1.
INT_T fio_fsync_dir(const char* dir);
INT_T fio_rename(const char* from, const char* to);
// 0, or -1 with errno (ENOENT when there was nothing to remove).
INT_T fio_remove(const char* path);
// Directory calls of the SD-card services; 0 or -1 with errno.
INT_T fio_mkdir(const char* path, UINT_T mode);
INT_T fio_rmdir(const char* path);
// Cuts the open file back to len bytes (stdio position moved to its end).
INT_T fio_ftruncate(FILE* f, long len);
// A directory stream for readdir/closedir, or NULL with errno.
DIR* fio_opendir(const char* path);
