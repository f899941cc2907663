#include "base/outside_text/json_text.h"

#include <cstring>

namespace
{

// U+FFFF in UTF-8, as the parser writes the escape \uFFFF.
constexpr const char kNulMark[] = "\xEF\xBF\xBF";

bool holds_mark(const char* s)
{
    return s != nullptr && std::strstr(s, kNulMark) != nullptr;
}

// Calls at(i) for each escape \u0000 inside a string of the len bytes at
// text, i the index of its 'u', until at returns false.
template <typename At> void each_escaped_nul(const CHAR_T* text, size_t len, At&& at)
{
    bool in_string = false;
    for (size_t i = 0; text != nullptr && i < len; ++i) {
        if (text[i] == '"') {
            in_string = !in_string;
        } else if (in_string && text[i] == '\\') {
            if (i + 1 >= len) {
                return;
            }
            ++i; // the escaped character; an escaped quote does not end the string
            if (text[i] == 'u' && i + 4 < len && std::memcmp(text + i + 1, "0000", 4) == 0 && !at(i)) {
                return;
            }
        }
    }
}

} // namespace

BOOL_T json_text_has_escaped_nul(const CHAR_T* text)
{
    bool found = false;
    if (text != nullptr) {
        each_escaped_nul(text, std::strlen(text), [&found](size_t) {
            found = true;
            return false;
        });
    }
    return found ? TRUE : FALSE;
}

BOOL_T json_text_mark_escaped_nul(CHAR_T* text, size_t len)
{
    bool marked = false;
    each_escaped_nul(text, len, [&](size_t u) {
        std::memcpy(text + u + 1, "FFFF", 4);
        marked = true;
        return true;
    });
    return marked ? TRUE : FALSE;
}

BOOL_T json_tree_has_nul_mark(const cJSON* item)
{
    if (item == nullptr) {
        return FALSE;
    }
    if (holds_mark(item->string) || (cJSON_IsString(item) && holds_mark(item->valuestring))) {
        return TRUE;
    }
    for (const cJSON* c = item->child; c != nullptr; c = c->next) {
        if (json_tree_has_nul_mark(c)) {
            return TRUE;
        }
    }
    return FALSE;
}
