// Values that are almost right, for the tables of checks that compare a
// credential, signature, digest or token: what a check that compares only
// part of the value lets through. The Python doubles make the same kinds
// (tools/cloudsim/near_miss.py).
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace ravu_test
{

struct NearMiss {
    const char* kind;
    std::string value;
};

// A character of the same kind as c (digit, lower or upper letter) but not c.
inline char near_miss_other(char c)
{
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
        return c == '9' ? '0' : static_cast<char>(c + 1);
    }
    if (std::islower(static_cast<unsigned char>(c)) != 0) {
        return c == 'z' ? 'a' : static_cast<char>(c + 1);
    }
    if (std::isupper(static_cast<unsigned char>(c)) != 0) {
        return c == 'Z' ? 'A' : static_cast<char>(c + 1);
    }
    return c == 'a' ? 'b' : 'a';
}

// Every near miss of a value that differs from it: the last character
// changed, cut by one, the first 8 characters, the first half, empty, one
// character longer and, where it has letters, the letters' case swapped.
inline std::vector<NearMiss> near_misses(const std::string& v)
{
    std::string last = v;
    if (!last.empty()) {
        last.back() = near_miss_other(last.back());
    }
    std::string swapped = v;
    for (char& c : swapped) {
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::islower(u) != 0 ? std::toupper(u) : std::tolower(u));
    }
    const std::vector<NearMiss> all = {
        {"last character changed", last},
        {"cut by one", v.substr(0, v.empty() ? 0 : v.size() - 1)},
        {"first 8 characters", v.substr(0, 8)},
        {"first half", v.substr(0, v.size() / 2)},
        {"empty", ""},
        {"one longer", v + (v.empty() ? 'x' : v.back())},
        {"case swapped", swapped},
    };
    std::vector<NearMiss> out;
    for (const NearMiss& m : all) {
        if (m.value != v) {
            out.push_back(m);
        }
    }
    return out;
}

} // namespace ravu_test
