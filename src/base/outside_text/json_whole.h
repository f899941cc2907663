// A text read as exactly one JSON document: what follows a document (a
// second value, stray bytes, a NUL) is refused rather than ignored, so that
// what a check sees (a digest, a log line) is all that the reader acts on.
// So is a member named twice in one object, at any depth: a check would read
// one, a handler perhaps the other.
#pragma once

#include "base/types.h"

#include <cjson/cJSON.h>

#include <cstddef>

// The document that the len bytes of text are, with nothing before it but
// JSON whitespace and nothing at all after it; NULL otherwise (also for a NUL
// byte anywhere, for no document, or for an object with two members whose
// names are the same as cJSON_GetObjectItem compares them: ASCII case
// ignored, up to a NUL). *begin, when given, gets the offset of
// the document's first byte. Release with cJSON_Delete.
cJSON* json_parse_whole(const CHAR_T* text, size_t len, size_t* begin);
// The same, and NULL also when a string of it holds the escape \u0000 (see
// json_text_has_escaped_nul): a check would read "241\u0000" as "241".
cJSON* json_parse_whole_no_nul(const CHAR_T* text, size_t len);
