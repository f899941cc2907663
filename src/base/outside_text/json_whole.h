// A text read as exactly one JSON document: what follows a document (a
// second value, stray bytes, a NUL) is refused rather than ignored, so that
// what a check sees (a digest, a log line) is all that the reader acts on.
#pragma once

#include "base/types.h"

#include <cjson/cJSON.h>

#include <cstddef>

// The document that the len bytes of text are, with nothing before it but
// JSON whitespace and nothing at all after it; NULL otherwise (also for a NUL
// byte anywhere, or for no document). *begin, when given, gets the offset of
// the document's first byte. Release with cJSON_Delete.
cJSON* json_parse_whole(const CHAR_T* text, size_t len, size_t* begin);
