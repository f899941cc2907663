#include "base/outside_text/json_text.h"

BOOL_T json_text_has_escaped_nul(const CHAR_T* text)
{
    if (text == nullptr) {
        return FALSE;
    }
    bool in_string = false;
    for (const CHAR_T* p = text; *p != '\0'; ++p) {
        if (*p == '"') {
            in_string = !in_string;
        } else if (in_string && *p == '\\') {
            if (p[1] == '\0') {
                return FALSE;
            }
            ++p; // the escaped character; an escaped quote does not end the string
            if (*p == 'u' && p[1] == '0' && p[2] == '0' && p[3] == '0' && p[4] == '0') {
                return TRUE;
            }
        }
    }
    return FALSE;
}
