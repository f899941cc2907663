// Golden bytes kept in tests/golden/: what every build must write and read,
// byte for byte (the 32-bit ARM device and the x86-64 host alike). With
// RAVU_GOLDEN_UPDATE=1 a test writes what it produced as the new golden file
// instead of comparing; the change then shows in the diff for review.
#pragma once

#include "common/file_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ravu_test
{

// Bytes that tell their positions apart: byte i is i * step + seed (mod 256).
inline std::vector<uint8_t> pattern_bytes(size_t len, unsigned step, unsigned seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) {
        v[i] = static_cast<uint8_t>(i * step + seed);
    }
    return v;
}

// A little-endian length and then the bytes, so packet edges are pinned too.
inline void append_record(std::string& out, const void* data, size_t len)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    }
    out.append(static_cast<const char*>(data), len);
}

// The records of a golden file made by append_record, in order; a cut or
// overlong record fails the test and ends the list.
inline std::vector<std::string> split_records(const std::string& bytes)
{
    std::vector<std::string> records;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            ADD_FAILURE() << "record length cut at offset " << at;
            break;
        }
        size_t len = 0;
        for (int i = 0; i < 4; ++i) {
            len |= static_cast<size_t>(static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]))
                   << (8 * i);
        }
        at += 4;
        if (len > bytes.size() - at) {
            ADD_FAILURE() << "record of " << len << " bytes at offset " << at << " passes the end";
            break;
        }
        records.push_back(bytes.substr(at, len));
        at += len;
    }
    return records;
}

inline std::string golden_path(const std::string& name)
{
    return std::string(RAVU_SOURCE_DIR) + "/tests/golden/" + name;
}

inline bool golden_update()
{
    const char* v = std::getenv("RAVU_GOLDEN_UPDATE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// The golden file's bytes; a missing or empty golden file fails the test.
inline std::string golden_bytes(const std::string& name)
{
    const std::string bytes = read_file(golden_path(name));
    EXPECT_FALSE(bytes.empty()) << "golden file missing: tests/golden/" << name;
    return bytes;
}

// Offset of the first differing byte, or -1 when equal.
inline long first_difference(const std::string& a, const std::string& b)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return static_cast<long>(i);
        }
    }
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// Compares produced bytes with the golden file (or replaces it when updating).
inline void expect_golden(const std::string& name, const std::string& produced)
{
    if (golden_update()) {
        std::filesystem::create_directories(std::filesystem::path(golden_path(name)).parent_path());
        write_file(golden_path(name), produced);
        return;
    }
    const std::string golden = golden_bytes(name);
    EXPECT_EQ(first_difference(produced, golden), -1)
        << name << ": " << produced.size() << " bytes produced, " << golden.size() << " golden";
}

// Every regular file under `dir`, by its path relative to `dir`, with its bytes.
inline std::map<std::string, std::string> tree_files(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            files[fs::relative(it->path(), dir).generic_string()] = read_file(it->path().string());
        }
    }
    return files;
}

// Compares a whole folder the code wrote (names, tree and bytes) with the
// golden folder tests/golden/NAME; updating replaces that folder.
inline void expect_golden_tree(const std::string& name, const std::string& dir)
{
    namespace fs = std::filesystem;
    const std::map<std::string, std::string> produced = tree_files(dir);
    if (golden_update()) {
        fs::remove_all(golden_path(name));
        for (const auto& [rel, bytes] : produced) {
            const fs::path to = fs::path(golden_path(name)) / rel;
            fs::create_directories(to.parent_path());
            write_file(to.string(), bytes);
        }
        return;
    }
    const std::map<std::string, std::string> golden = tree_files(golden_path(name));
    EXPECT_FALSE(golden.empty()) << "golden folder missing: tests/golden/" << name;
    for (const auto& [rel, bytes] : golden) {
        const auto it = produced.find(rel);
        if (it == produced.end()) {
            ADD_FAILURE() << name << ": " << rel << " not written";
            continue;
        }
        EXPECT_EQ(first_difference(it->second, bytes), -1)
            << name << "/" << rel << ": " << it->second.size() << " bytes produced, " << bytes.size()
            << " golden";
    }
    for (const auto& entry : produced) {
        EXPECT_TRUE(golden.count(entry.first) != 0) << name << ": " << entry.first << " written, not golden";
    }
}

} // namespace ravu_test
