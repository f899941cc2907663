// The guard of a link without TLS against commands made of what crossed the
// wire. The codec is AES-128-ECB under an unkeyed CRC, so a listener can send
// again a command it captured, send back a document the device sent itself
// (the same plain text as a command, but for "protocol"), and move 16-byte
// cipher blocks between frames under the same key: a fresh frame's stamp
// block on an old command. The guard refuses, each with one log line:
// - a command whose stamp lies too far from the device's synced clock, or
//   that repeats one already taken within that window;
// - a command that, "protocol" left out, is a document the device sent on
//   the same link within the window (whatever its protocol or type says);
// - a command whose content ("protocol" and "t" left out) was taken or sent
//   before, and whose stamp the device first met in another document more
//   than CMD_GUARD_STAMP_AGE_S ago: an old command under a moved stamp.
// What it cannot tell from the cloud's own commands is in docs/security.md.
#pragma once

#include "base/types.h"

#include <mutex>

#define CMD_GUARD_WINDOW_S 600
#define CMD_GUARD_SLOTS 128
#define CMD_GUARD_DIGEST_LEN 16
// Documents the device sent within the window.
#define CMD_GUARD_SENT_SLOTS 512
// Contents of commands taken, and of documents sent, kept past the window.
#define CMD_GUARD_BODY_SLOTS 128
// One stamp for each second the window (and the age below) can hold.
#define CMD_GUARD_STAMP_SLOTS (2 * CMD_GUARD_WINDOW_S + 16)
// Two commands of one second come within about a second of each other (and
// of the device's own documents of that second): a known content under a
// stamp met longer ago than this is taken for a moved stamp block.
#define CMD_GUARD_STAMP_AGE_S 5

typedef struct {
    TIME_T t;
    BYTE_T digest[CMD_GUARD_DIGEST_LEN]; // leading bytes of the SHA-256 of the text
    BOOL_T used;
} CMD_GUARD_ENTRY_S;

typedef struct {
    TIME_T at;                           // the device's clock when it sent the document
    TIME_T t;                            // the document's own stamp
    BYTE_T digest[CMD_GUARD_DIGEST_LEN]; // of the document without "protocol"
    BOOL_T used;
} CMD_GUARD_SENT_S;

typedef struct {
    UINT_T last;                         // when last met, in the table's count of meetings
    BYTE_T digest[CMD_GUARD_DIGEST_LEN]; // of the document without "protocol" and "t"
    BOOL_T used;
} CMD_GUARD_BODY_S;

typedef struct {
    TIME_T t;     // 0: none
    TIME_T first; // the device's clock when a document with this stamp was first taken or sent
} CMD_GUARD_STAMP_S;

typedef struct {
    CMD_GUARD_ENTRY_S ent[CMD_GUARD_SLOTS];
    // Commands stamped at or before this time are refused: an entry still in
    // the window had to make room, and its repeat could no longer be told.
    TIME_T floor_t;
    CMD_GUARD_SENT_S sent[CMD_GUARD_SENT_SLOTS];
    // The same for documents sent: one still in the window made room, and a
    // command stamped at or before its stamp could be it sent back.
    TIME_T sent_floor_t;
    // Apart, so that the device's own documents never push out a command.
    CMD_GUARD_BODY_S taken_body[CMD_GUARD_BODY_SLOTS];
    CMD_GUARD_BODY_S sent_body[CMD_GUARD_BODY_SLOTS];
    UINT_T body_seq;
    CMD_GUARD_STAMP_S stamp[CMD_GUARD_STAMP_SLOTS]; // by stamp, modulo the size
    // The link's receive thread takes, its senders note, on threads of their own.
    std::mutex lock;
} CMD_GUARD_S;

// TRUE when the command (its "t" and whole decoded text) is taken, and then
// remembered; FALSE with one log line when it is refused. Before the clock is
// synced (synced FALSE) only a document the device sent itself is refused;
// every other command is taken and nothing is remembered.
BOOL_T cmd_guard_take(CMD_GUARD_S* tbl, TIME_T t, const CHAR_T* text, TIME_T now, BOOL_T synced);

// Remembers a document (a JSON text with its "t") that the device sends on
// the link: sent back, it is refused, and its stamp and content count as met.
// A text that is not one JSON object is ignored.
VOID_T cmd_guard_note_sent(CMD_GUARD_S* tbl, const CHAR_T* text, TIME_T now);

// For messages that keep out of the command table (signalling): FALSE with
// one log line when the text is a document the device sent itself; else its
// stamp t counts as met (when synced) and TRUE.
BOOL_T cmd_guard_not_own(CMD_GUARD_S* tbl, TIME_T t, const CHAR_T* text, TIME_T now, BOOL_T synced);

// The window alone, for messages whose repeats are screened where they are
// handled (signalling): TRUE when t lies within the window of the synced
// clock, or the clock is not synced; FALSE with one log line. Nothing is
// remembered.
BOOL_T cmd_guard_in_window(TIME_T t, TIME_T now, BOOL_T synced);

// Forgets everything (a link started afresh).
VOID_T cmd_guard_reset(CMD_GUARD_S* tbl);
