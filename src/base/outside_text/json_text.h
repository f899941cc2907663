// Checks of a JSON text from outside made before it is parsed, for what the
// parsed tree no longer shows.
#pragma once

#include "base/types.h"

#include <cJSON.h>

#include <cstddef>

// TRUE when a string of text (a member name or a value) holds the escape
// \u0000: the parser ends the C string there, so "241\u0000" would read as
// "241". Such a text is refused.
BOOL_T json_text_has_escaped_nul(const CHAR_T* text);

// For a text whose members are judged one by one after the parse (a list of
// items, each refused alone): every escape \u0000 inside a string of the len
// bytes at text is rewritten in place to \uFFFF, a noncharacter, so that the
// parsed tree still shows where a NUL was. TRUE when any was rewritten.
BOOL_T json_text_mark_escaped_nul(CHAR_T* text, size_t len);
// TRUE when a name or text at or below item holds that mark (U+FFFF): an
// escaped NUL, or the noncharacter itself, which no sender has reason to use.
BOOL_T json_tree_has_nul_mark(const cJSON* item);
