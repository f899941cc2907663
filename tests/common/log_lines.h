// The check that a device log holds only well-formed lines, one per record:
// each line begins with a record's stamp and labels, ends in "\r\n" or "\n",
// and holds well-formed UTF-8 without control characters (a tab aside). Two
// writers share the device's log in one line form: the log manager ("[MM-DD
// hh:mm:ss-- LABEL Level][file:line] ", or ":ms" for "--" when asked) and the
// connectivity library's own logger on standard error (LABEL "P2P", its
// source as src/path). Given the number
// of records written, the lines must be as many: a record that broke into two
// lines, or forged a line of its own, fails even when each piece looks like a
// line.
#pragma once

#include <regex>
#include <string>

namespace ravu_test
{

// The head of a record's line: "[MM-DD hh:mm:ss-- LABEL Level][file:line] ".
inline const std::regex& log_line_head()
{
    static const std::regex kHead(
        R"(^\[\d\d-\d\d \d\d:\d\d:\d\d(:\d{1,3}|--) [^ \]\[]+ (Err|Warn|Notice|Info|Debug|Trace)\]\[[^\]]+:\d+\] )");
    return kHead;
}

// The text of one record's line (what follows "[...][file:line] ", without
// its CR LF or LF) and its level; false for a line of another form.
inline bool log_line_text(std::string line, std::string* text, std::string* level = nullptr)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    std::smatch m;
    if (!std::regex_search(line, m, log_line_head())) {
        return false;
    }
    *text = m.suffix().str();
    if (level != nullptr) {
        *level = m[2].str();
    }
    return true;
}

// Whether the log holds a record's line whose text is exactly `text` (its
// level `level`, when one is given).
inline bool log_has_line(const std::string& log, const std::string& text, const std::string& level = "")
{
    size_t at = 0;
    while (at < log.size()) {
        size_t nl = log.find('\n', at);
        if (nl == std::string::npos) {
            nl = log.size();
        }
        std::string got;
        std::string got_level;
        if (log_line_text(log.substr(at, nl - at), &got, &got_level) && got == text &&
            (level.empty() || got_level == level)) {
            return true;
        }
        at = nl + 1;
    }
    return false;
}

// "" when the log passes, else what is wrong and the line it is in.
inline std::string log_lines_problem(const std::string& log, long records = -1)
{
    const std::regex& kHead = log_line_head();
    long lines = 0;
    size_t at = 0;
    while (at < log.size()) {
        const size_t nl = log.find('\n', at);
        if (nl == std::string::npos) {
            return "the log ends inside a line: " + log.substr(at, 200);
        }
        std::string line = log.substr(at, nl - at);
        at = nl + 1;
        ++lines;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string where = "line " + std::to_string(lines) + ": " + line.substr(0, 200);
        if (!std::regex_search(line, kHead)) {
            return "not a record's line, " + where;
        }
        for (size_t i = 0; i < line.size();) {
            const auto c = static_cast<unsigned char>(line[i]);
            size_t n = 1;
            unsigned lo = 0x80;
            unsigned hi = 0xBF;
            if (c < 0x80) {
                if ((c < 0x20 && c != '\t') || c == 0x7F) {
                    return "a control character " + std::to_string(c) + " in " + where;
                }
            } else if (c >= 0xC2 && c <= 0xDF) {
                n = 2;
            } else if (c >= 0xE0 && c <= 0xEF) {
                n = 3;
                lo = c == 0xE0 ? 0xA0 : 0x80;
                hi = c == 0xED ? 0x9F : 0xBF;
            } else if (c >= 0xF0 && c <= 0xF4) {
                n = 4;
                lo = c == 0xF0 ? 0x90 : 0x80;
                hi = c == 0xF4 ? 0x8F : 0xBF;
            } else {
                return "not UTF-8 in " + where;
            }
            if (i + n > line.size()) {
                return "not UTF-8 in " + where;
            }
            for (size_t k = 1; k < n; ++k) {
                const auto b = static_cast<unsigned char>(line[i + k]);
                if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
                    return "not UTF-8 in " + where;
                }
            }
            if (c == 0xC2 && static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
                return "a control character in " + where;
            }
            i += n;
        }
    }
    if (records >= 0 && lines != records) {
        return std::to_string(records) + " records made " + std::to_string(lines) + " lines";
    }
    return "";
}

} // namespace ravu_test
