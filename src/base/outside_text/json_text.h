// Checks of a JSON text from outside made before it is parsed, for what the
// parsed tree no longer shows.
#pragma once

#include "base/types.h"

// TRUE when a string of text (a member name or a value) holds the escape
// \u0000: the parser ends the C string there, so "241\u0000" would read as
// "241". Such a text is refused.
BOOL_T json_text_has_escaped_nul(const CHAR_T* text);
