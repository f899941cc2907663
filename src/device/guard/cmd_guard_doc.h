// The forms of a document that the replay guard compares, each the digest
// of the document as the device reads it, printed again: spacing, escapes,
// number forms and the case of member names (looked up without regard to
// case) make no difference.
#pragma once

#include "device/guard/cmd_guard.h"

#include <array>
#include <cstddef>

using GuardDigest = std::array<BYTE_T, CMD_GUARD_DIGEST_LEN>;

struct GuardDoc {
    // What a document sent back would show. Signed frames: the whole
    // document. Unsigned: without "protocol", so that a document sent is the
    // same whatever protocol a copy of it names (its first cipher block moved).
    GuardDigest own;
    // Without "protocol" and "t": the content, whatever its stamp.
    GuardDigest body;
    TIME_T t; // its stamp (cmd_guard_stamp); 0 when it has none
};

// The leading bytes of the SHA-256 of len bytes of text.
GuardDigest cmd_guard_digest(const CHAR_T* text, size_t len);

// False when the text is not one JSON object alone.
bool cmd_guard_doc(const CHAR_T* text, bool signed_frames, GuardDoc* out);
