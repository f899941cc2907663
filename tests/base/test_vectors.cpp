#include "test_vectors.h"

#include <cstdio>
#include <sstream>

namespace testvec
{

std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const uint8_t* data, size_t len)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

std::vector<std::vector<std::string>> python_vectors(const std::string& kind, unsigned seed, int count)
{
    const std::string cmd = std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR +
                            "/tests/base/crypto_vectors.py " + kind + " " + std::to_string(seed) + " " +
                            std::to_string(count);
    std::vector<std::vector<std::string>> rows;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return rows;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        text.append(buf, n);
    }
    if (pclose(p) != 0) {
        return {};
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string f;
        while (fields >> f) {
            row.push_back(f == "-" ? std::string() : f);
        }
        rows.push_back(row);
    }
    return rows;
}

} // namespace testvec
