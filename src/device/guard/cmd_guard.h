// The guard of a link without TLS against commands made of what crossed the
// wire. A listener holds every frame the device sent or took, and can make
// the device send more. Under the codec's signed form (format A) it can only
// send whole frames again; under the unsigned form (format B: AES-128-ECB
// under an unkeyed CRC) it can also move 16-byte cipher blocks between
// frames under the same key: a fresh frame's stamp block on an old command.
// The guard refuses, each with one log line:
// - a command without a stamp, or stamped at or below the floor kept in the
//   record store: the highest stamp taken on the link before this start, so
//   that nothing captured before a restart or a power cut acts again, the
//   clock synced or not;
// - a command that repeats one remembered, or whose stamp lies at or below
//   one that had to leave a full table;
// - once the clock is synced, a command whose stamp lies too far from it;
//   and a kept floor further ahead of the clock than the window (no stamp
//   could be taken there while synced) is brought back to
//   the highest stamp taken below it, so that one stamp far ahead closes
//   nothing once the clock syncs: what was taken stays refused (by that
//   floor, or by the window for the stamp far ahead); with that stamp not
//   known (two far ahead, a floor kept by an older build) to the clock plus
//   the window;
// - a command that is a document the device sent on the same link within the
//   window: the whole signed document under format A; under format B
//   "protocol" left out, whatever its protocol or type says;
// - under format B, a command whose content ("protocol" and "t" left out) was
//   taken or sent before, and whose stamp the device first met in another
//   document more than CMD_GUARD_STAMP_AGE_S ago: an old command under a
//   moved stamp.
// What it cannot tell from the cloud's own commands is in docs/security.md.
#pragma once

#include "base/types.h"

#include <atomic>
#include <mutex>

// As narrow as the owner needs (a cloud clock some seconds off, a command
// delayed by the broker): it is a stolen command's time once synced.
#define CMD_GUARD_WINDOW_S 120
// Commands and signalling taken within the window: a burst of offers with
// their candidates fits.
#define CMD_GUARD_SLOTS 512
#define CMD_GUARD_DIGEST_LEN 16
// Documents the device sent within the window.
#define CMD_GUARD_SENT_SLOTS 512
// Contents of commands taken, and of documents sent, kept past the window.
#define CMD_GUARD_BODY_SLOTS 128
// Records of the floor of each link in the store.
#define CMD_GUARD_RECORD_MQTT "guard_mqtt"
#define CMD_GUARD_RECORD_LAN "guard_lan"
#define CMD_GUARD_RECORD_LEN 16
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
    // Where the floor is kept ("": nowhere), and whether the link's frames
    // are signed: set by cmd_guard_init (the form is read before the lock is
    // taken, so a guard set again while its link runs is read whole).
    CHAR_T record[CMD_GUARD_RECORD_LEN + 1];
    std::atomic<BOOL_T> signed_frames;
    // Read from the store at init: commands stamped at or below it were
    // (or may have been) taken before this start.
    TIME_T kept_t;
    // The highest stamp taken since, as written to the store.
    TIME_T high_t;
    // The highest stamp taken below high_t, kept with it when known: once
    // synced, a floor far ahead comes back to it, not to the window's end.
    TIME_T below_t;
    BOOL_T below_known;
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

// Starts the link's table afresh: forgets what it remembered and loads the
// floor kept under record (NULL: none is kept). signed_frames: the link's
// frames carry the codec's signature (format A).
VOID_T cmd_guard_init(CMD_GUARD_S* tbl, const CHAR_T* record, BOOL_T signed_frames);

// TRUE when the command (its whole decoded text, whose stamp the guard reads
// with cmd_guard_stamp) is taken, and then remembered: a caller that drops it
// afterwards (the link held, a full queue, a policy) leaves it met, so that
// the same bytes later are a repeat. A stamp above the kept floor is written
// to the store before TRUE is returned. FALSE with one log line when refused.
// Before the clock is synced (synced FALSE) the window is not judged and
// nothing leaves the table by age.
BOOL_T cmd_guard_take(CMD_GUARD_S* tbl, const CHAR_T* text, TIME_T now, BOOL_T synced);

// Remembers a document (a JSON text with its "t") that the device sends on
// the link: sent back, it is refused, and its stamp and content count as met.
// A text that is not one JSON object is ignored.
VOID_T cmd_guard_note_sent(CMD_GUARD_S* tbl, const CHAR_T* text, TIME_T now);

// For messages that keep out of the command table (signalling): FALSE with
// one log line when the text is a document the device sent itself; else its
// stamp counts as met (when synced) and TRUE.
BOOL_T cmd_guard_not_own(CMD_GUARD_S* tbl, const CHAR_T* text, TIME_T now, BOOL_T synced);

// The window alone, for messages whose repeats are screened where they are
// handled (signalling): TRUE when t lies within the window of the synced
// clock, or the clock is not synced; FALSE with one log line. Nothing is
// remembered.
BOOL_T cmd_guard_in_window(TIME_T t, TIME_T now, BOOL_T synced);
