#include "base/outside_text/json_whole.h"

#include <cstring>

cJSON* json_parse_whole(const CHAR_T* text, size_t len, size_t* begin)
{
    if (text == nullptr || len == 0 || std::memchr(text, '\0', len) != nullptr) {
        return nullptr;
    }
    size_t at = 0;
    while (at < len && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
    // A byte-order mark would be skipped by the reader: not whitespace, refused.
    if (at == len || static_cast<unsigned char>(text[at]) == 0xEF) {
        return nullptr;
    }
    const CHAR_T* end = nullptr;
    cJSON* doc = cJSON_ParseWithLengthOpts(text + at, len - at, &end, 0);
    if (doc != nullptr && end != text + len) {
        cJSON_Delete(doc);
        return nullptr;
    }
    if (doc != nullptr && begin != nullptr) {
        *begin = at;
    }
    return doc;
}
