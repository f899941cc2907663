// The guard against replayed commands on a link without TLS, where anyone who
// captured a command could send it again: a command whose time stamp lies
// too far from the device's synced clock, or that repeats one already taken
// within that window, is refused.
#pragma once

#include "base/types.h"

#define MQC_REPLAY_WINDOW_S 600
#define MQC_REPLAY_SLOTS 128
#define MQC_REPLAY_DIGEST_LEN 16

typedef struct {
    TIME_T t;
    BYTE_T digest[MQC_REPLAY_DIGEST_LEN]; // leading bytes of the SHA-256 of the text
    BOOL_T used;
} MQC_REPLAY_ENTRY_S;

typedef struct {
    MQC_REPLAY_ENTRY_S ent[MQC_REPLAY_SLOTS];
    // Commands stamped at or before this time are refused: an entry still in
    // the window had to make room, and its repeat could no longer be told.
    TIME_T floor_t;
} MQC_REPLAY_S;

// TRUE when the command (its "t" and whole decoded text) is taken, and then
// remembered; FALSE with one log line when it is refused. Before the clock is
// synced (synced FALSE) every command is taken and nothing is remembered.
// The caller serialises calls on one table.
BOOL_T mqc_replay_take(MQC_REPLAY_S* tbl, TIME_T t, const CHAR_T* text, TIME_T now, BOOL_T synced);

// The window alone, for messages whose repeats are screened where they are
// handled (signalling): TRUE when t lies within the window of the synced
// clock, or the clock is not synced; FALSE with one log line. Nothing is
// remembered.
BOOL_T mqc_replay_in_window(TIME_T t, TIME_T now, BOOL_T synced);
