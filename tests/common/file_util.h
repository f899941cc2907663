// Whole files in and out, for tests that hand data to tools or read their results.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ravu_test
{

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // In blocks: tests read whole media trees, one character at a time is slow.
    if (in && in.peek() != std::ifstream::traits_type::eof()) {
        out << in.rdbuf();
    }
    return out.str();
}

inline void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

} // namespace ravu_test
