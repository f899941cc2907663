// Reading slice files back. A power cut can leave a slice's tail short or
// zero-filled: a short header, short data or a size-0 record is read as the
// slice's end, never as an error, so everything before it stays playable.
#pragma once

#include "base/types.h"
#include "media/stream_storage/ss_types.h"

#include <cstdio>

typedef enum {
    SS_REC_OK = 0,      // a whole record header (and data, when asked) was read
    SS_REC_END = 1,     // end of the slice, including a damaged tail
    SS_REC_TOO_BIG = 2, // a size above the caller's limit; the data is not read
} SS_REC_E;

// Reads the next record header; `file_len` is the slice's length.
SS_REC_E ss_read_head(FILE* f, long file_len, STORAGE_FRAME_HEAD_S* head);
// Reads the record's data into buf (cap bytes).
SS_REC_E ss_read_data(FILE* f, const STORAGE_FRAME_HEAD_S* head, BYTE_T* buf, UINT_T cap);

// Seconds an event left open (never renamed with its length) covers: up to
// the last whole record of its highest slice; the highest slice number when
// that slice has none, 0 when there is no slice.
INT_T ss_open_event_length(const CHAR_T* event_dir, UINT_T start);

#define SS_SEEK_MAX_I_FRAMES 50

// Finds where playing from `play_time` (POSIX s) starts in an open slice and
// moves f there: 0, or -1 for a record above SS_MAX_RECORD_SIZE.
INT_T ss_seek_in_slice(FILE* f, UINT_T play_time, long* offset);
