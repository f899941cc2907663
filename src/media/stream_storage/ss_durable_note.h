// The recorder's note of what it made durable in an open event: after every
// write-out that reached the card (slice data synced, a new slice's entry
// synced), one record "slice, length" is appended to ".durable" and synced.
// What lies beyond the last whole record of the note was never confirmed: a
// cut may have left it short or zero-filled, and the repair cuts it off.
#pragma once

#include "base/types.h"

#define SS_DURABLE_NOTE_NAME ".durable"

// Creates the empty note of a new event and makes its entry durable; 0 or -1.
OPERATE_RET ss_note_create(const CHAR_T* event_dir);
// Appends "slice, length" and syncs it; 0 or -1.
OPERATE_RET ss_note_add(const CHAR_T* event_dir, UINT_T slice, UINT_T length);
// The last whole record: 1 with slice and length, 0 when the note holds none,
// -1 when there is no note (an event recorded before the note existed).
INT_T ss_note_last(const CHAR_T* event_dir, UINT_T* slice, UINT_T* length);
