#include "base/outside_text/json_whole.h"

#include "base/outside_text/json_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// A member name as the lookups compare it.
std::string folded(const char* name)
{
    std::string s(name != nullptr ? name : "");
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

bool names_twice(const cJSON* item)
{
    std::vector<std::string> names;
    for (const cJSON* c = item->child; c != nullptr; c = c->next) {
        if (cJSON_IsObject(item)) {
            names.push_back(folded(c->string));
        }
        if ((cJSON_IsObject(c) || cJSON_IsArray(c)) && names_twice(c)) {
            return true;
        }
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

} // namespace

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
    if (doc != nullptr && (end != text + len || names_twice(doc))) {
        cJSON_Delete(doc);
        return nullptr;
    }
    if (doc != nullptr && begin != nullptr) {
        *begin = at;
    }
    return doc;
}

cJSON* json_parse_whole_no_nul(const CHAR_T* text, size_t len)
{
    // A NUL byte within len ends the escape scan early; the whole read then refuses it.
    if (text == nullptr || json_text_has_escaped_nul(text)) {
        return nullptr;
    }
    return json_parse_whole(text, len, nullptr);
}
