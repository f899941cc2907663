// Every file operation of the key-value database and the SD-card services
// passes through this small layer. Production code gets the plain stdio and POSIX calls; a test can make
// the N-th counted call fail (once, or from then on, which stands for a power
// cut at that point) or cut the N-th write short, to check each crash point;
// a power-cut model then shows what such a cut may leave on the medium.
#pragma once

#include "base/types.h"

#include <cstdio>
#include <dirent.h>

// Operation kinds, as bits of a mask.
enum : UINT_T {
    KVF_OP_OPEN = 1u << 0,
    KVF_OP_READ = 1u << 1,
    KVF_OP_WRITE = 1u << 2,
    KVF_OP_SEEK = 1u << 3,
    KVF_OP_FLUSH = 1u << 4,
    KVF_OP_FSYNC = 1u << 5,
    KVF_OP_RENAME = 1u << 6,
    KVF_OP_REMOVE = 1u << 7,
    KVF_OP_MKDIR = 1u << 8,
    KVF_OP_RMDIR = 1u << 9,
    KVF_OP_TRUNCATE = 1u << 10,
    KVF_OP_OPENDIR = 1u << 11,
    KVF_OP_ALL = 0xFFFu,
};

#define KVF_OP_KINDS 12

// Opens with a stdio mode ("rb", "rb+", "wb+", "ab"); a created file gets mode 0600.
// On failure NULL and *err (when given) the errno value.
FILE* kvf_open(const char* path, const char* mode, INT_T* err);
INT_T kvf_close(FILE* f);
// Bytes read (short at end of file), or -1 on an I/O error.
INT_T kvf_read(FILE* f, VOID_T* buf, UINT_T len);
// Bytes written; fewer than len on failure.
UINT_T kvf_write(FILE* f, const VOID_T* buf, UINT_T len);
// 0 or -1. whence as for fseek.
INT_T kvf_seek(FILE* f, long off, INT_T whence);
// Size of the open file, or -1 (counted as a seek).
long kvf_size(FILE* f);
INT_T kvf_flush(FILE* f);
// Flushes stdio buffers and the file's data to the medium; 0 or -1.
INT_T kvf_fsync(FILE* f);
// Makes the entries of a directory durable (after a create or rename); 0 or -1.
INT_T kvf_fsync_dir(const char* dir);
INT_T kvf_rename(const char* from, const char* to);
// 0, or -1 with errno (ENOENT when there was nothing to remove).
INT_T kvf_remove(const char* path);
// Directory calls of the SD-card services; 0 or -1 with errno.
INT_T kvf_mkdir(const char* path, UINT_T mode);
INT_T kvf_rmdir(const char* path);
// Cuts the open file back to len bytes (stdio position moved to its end).
INT_T kvf_ftruncate(FILE* f, long len);
// A directory stream for readdir/closedir, or NULL with errno.
DIR* kvf_opendir(const char* path);

// ---- Test seam ----
typedef enum {
    KVF_FAULT_FAIL = 0, // the N-th counted call fails
    KVF_FAULT_SHORT = 1 // the N-th counted call, a write, stores only half of its bytes
} KVF_FAULT_E;

// Arms a fault at the nth (1-based) call among the operations in op_mask,
// counted from now. With sticky set every later call of any kind fails too,
// as if the device lost power there. errno_value is what a failed call reports.
VOID_T kvf_fault_set(UINT_T op_mask, UINT_T nth, KVF_FAULT_E kind, BOOL_T sticky, INT_T errno_value);
VOID_T kvf_fault_clear(VOID_T);
// TRUE once the armed fault has fired.
BOOL_T kvf_fault_fired(VOID_T);

// ---- Power-cut model ----
// From now on, remembers for every file under `root` (an absolute path) the
// length made durable by its last fsync, and for every directory entry made,
// renamed or removed there whether a fsync of its directory followed. 0 or -1.
INT_T kvf_power_model_start(const CHAR_T* root);
// After a sticky cut (and once the services stopped): rewrites the tree as a
// card may be found when power returns. A file's tail beyond its durable
// length is kept, cut at a random byte, or zero-filled to its written length;
// each entry change no directory fsync covered is kept or undone. The seed
// decides every choice. Ends the model; the number of entry changes undone
// and tails changed, or -1 when no model ran.
INT_T kvf_power_cut_apply(UINT_T seed);
// The same, but every entry change no directory fsync covered is undone (the
// worst a card may do); file tails as the seed decides.
INT_T kvf_power_cut_apply_losing_entries(UINT_T seed);
// The length a fsync made durable of a file the model follows, or -1: a
// test cuts the tail beyond it as it likes (a write landed sector by sector).
long kvf_power_durable_length(const CHAR_T* path);
// Ends the model without touching the tree.
VOID_T kvf_power_model_stop(VOID_T);

typedef struct {
    UINT_T calls[KVF_OP_KINDS]; // per operation bit, in bit order
    UINT64_T bytes_written;
} KVF_STATS_S;

VOID_T kvf_stats_reset(VOID_T);
VOID_T kvf_stats_get(KVF_STATS_S* stats);
// Calls of the operations in op_mask since the last reset.
UINT_T kvf_stats_calls(UINT_T op_mask);
