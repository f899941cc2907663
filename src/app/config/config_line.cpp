/*
 * Reads one line character by character, keeping at most max_chars and skipping the rest up to the
 * '\n'. A trailing '\r' is dropped only when the line was not cut.
 */
#include "app/config/config_line.h"

bool ConfigReadLine(FILE* f, std::string* line, size_t max_chars)
{
    line->clear();
    bool any = false;
    bool cut = false;
    int c = 0;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (line->size() < max_chars) {
            line->push_back(static_cast<char>(c));
        } else {
            cut = true;
        }
    }
    if (!cut && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return any;
}
