// The card layout shared by the recorder and playback: names of the date and
// event directories and slices, the ".info" text, and look-ups in a day.
#pragma once

#include "base/types.h"

#define SS_PATH_LEN 128
#define SS_EVENT_NAME_LEN 15 // "<10-digit start>_<4-digit length>"

typedef struct {
    UINT_T type;    // event type
    UINT_T version; // 1 when missing
    UINT_T codec;   // RAVU_CODEC_ID, 2 (H.264) when missing
} SS_EVENT_INFO_S;

// "<start>_<length>": 0 with both, -1 for any other name.
INT_T ss_parse_event_name(const CHAR_T* name, UINT_T* start, INT_T* length);
// A number of exactly `digits` decimal digits (day "01"-"31" uses 2): the
// number, or -1.
INT_T ss_parse_fixed_number(const CHAR_T* name, UINT_T digits);
// ".info" text to its fields; anything unreadable gives type 0, version 1,
// codec 2. Returns 0 when the text was read, -1 when defaults were used.
INT_T ss_info_parse(const CHAR_T* text, UINT_T len, SS_EVENT_INFO_S* info);
// Reads "<event_dir>/.info" (defaults when unreadable).
VOID_T ss_info_read(const CHAR_T* event_dir, SS_EVENT_INFO_S* info);
// Writes "<event_dir>/.info" under a temporary name, syncs and renames it.
OPERATE_RET ss_info_write(const CHAR_T* event_dir, UINT_T type, UINT_T codec);
// Slice number of "NNNN.media", or -1 for any other name.
INT_T ss_slice_number(const CHAR_T* name);
// Highest "%04d.media" number in the directory, 0 when none.
INT_T ss_max_slice_number(const CHAR_T* event_dir);
// The event directory of `day_dir` whose name starts with `start`: 0 with its
// name (SS_EVENT_NAME_LEN + 1 bytes) and length, -1 when none.
INT_T ss_find_event(const CHAR_T* day_dir, UINT_T start, CHAR_T* name, INT_T* length);
// "<base>/<YYYY>/<MM>/<DD>" of the local day of `t`.
VOID_T ss_day_dir_of(const CHAR_T* base, TIME_T t, CHAR_T* out, UINT_T cap);
// TRUE when the path exists and its owner may write it.
BOOL_T ss_path_writable(const CHAR_T* path);
// Makes every missing component with mode 0755; 0 or -1.
OPERATE_RET ss_mkdirs(const CHAR_T* path);
// Syncs the directory that holds `path`; 0 or -1.
INT_T ss_fsync_parent(const CHAR_T* path);
