/*
 * Looks up one key in one INI section by reading the file line by line, each line cut to 99
 * characters. Lines before the section header are skipped. Inside the section, lines starting with
 * '#' and lines without '=' are passed over, and the next '[' line ends the search with -1. The
 * first line whose key matches returns its trimmed value. The file is closed by the unique_ptr on
 * every return.
 */
#include "app/config/config_ini.h"

#include "app/config/config_line.h"
#include "base/log/log.h"
#include "platform/device_path.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace
{

constexpr size_t kMaxLineChars = 99;
constexpr std::string_view kBlanks = " \t\r\n\v\f";
// A key ends at the first of these characters, so the line "UUID = x" matches key "UUID":
// find_first_of gives 4, and the key part is "UUID".
constexpr std::string_view kKeyEnds = "=|^ \t";

std::string_view trim(std::string_view s)
{
    const size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) {
        return {};
    }
    const size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

INT_T GetProfileString(const CHAR_T* path, const CHAR_T* section, const CHAR_T* key, CHAR_T* value,
                       size_t value_size)
{
    if (path == nullptr || section == nullptr || key == nullptr || value == nullptr || value_size == 0) {
        return -1;
    }
    std::unique_ptr<FILE, FileCloser> f(plat_fopen(path, "r"));
    if (!f) {
        PR_RAW_ERR("openfile [%s] error [%s]", path, std::strerror(errno));
        return -1;
    }
    const std::string header = std::string("[") + section + "]";
    bool in_section = false;
    std::string raw;
    while (ConfigReadLine(f.get(), &raw, kMaxLineChars)) {
        const size_t start = raw.find_first_not_of(" \t\r\v\f");
        if (start == std::string::npos) {
            continue;
        }
        const std::string_view line = std::string_view(raw).substr(start);
        if (!in_section) {
            // This is a prefix match, so text after the ']' is allowed. "[Ravu2]" does not match
            // "[Ravu]" because their first six characters differ.
            in_section = line.compare(0, header.size(), header) == 0;
            continue;
        }
        if (line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            return -1;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        if (line.substr(0, line.find_first_of(kKeyEnds)) != key) {
            continue;
        }
        const std::string_view v = trim(line.substr(eq + 1));
        // value_size is at least 1, checked above, so value_size - 1 cannot wrap. The copy is cut
        // to fit and always terminated.
        const size_t n = v.size() < value_size - 1 ? v.size() : value_size - 1;
        v.copy(value, n);
        value[n] = '\0';
        return 0;
    }
    return -1;
}
