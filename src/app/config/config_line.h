// Line reading shared by the configuration files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Reads the next line of f into *line without its line end ("\n" or "\r\n").
// At most max_chars characters are kept; the rest of a longer line is skipped,
// never taken as the next line. False at end of file when nothing was read.
bool ConfigReadLine(FILE* f, std::string* line, size_t max_chars);
